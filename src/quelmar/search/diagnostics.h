// Diagnostics of the search pipeline: one line "quelmar: {text}" on standard error. A diagnostic never
// fails the operation that writes it.
#pragma once

#include <string>

#include "quelmar/util/diagnostics.h"

namespace quelmar::search {

inline void write_diagnostic(const std::string& text) { util::write_diagnostic(text); }

}  // namespace quelmar::search
