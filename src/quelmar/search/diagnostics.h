// Diagnostics of the search pipeline: one line "quelmar: {text}" on standard error. A diagnostic never
// fails the operation that writes it.
#pragma once

#include <cstdio>
#include <string>

namespace quelmar::search {

inline void write_diagnostic(const std::string& text) { std::fprintf(stderr, "quelmar: %s\n", text.c_str()); }

}  // namespace quelmar::search
