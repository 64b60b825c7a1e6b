// Diagnostics: one line "quelmar: {text}" on standard error. A diagnostic never fails the operation that
// writes it.
#pragma once

#include <string>
#include <string_view>

namespace quelmar::util {

// `text` as valid UTF-8 on one line: bytes that are not UTF-8 (quoted from damaged files) become \xNN, as
// in the exceptions' text, and line breaks \n, so that log tools that decode stderr never fail on it.
std::string printable_line(std::string_view text);

// Writes "quelmar: " + printable_line(text) + "\n" to stderr in one write.
void write_diagnostic(std::string_view text);

}  // namespace quelmar::util
