/*
 * Writes a message to stderr as a single line. printable_line escapes line feeds and carriage
 * returns, and shows each byte of invalid UTF-8 as \x followed by two hex digits.
 */
#include "quelmar/util/diagnostics.h"

#include <cstdio>

#include "quelmar/util/utf8_validate.h"

namespace quelmar::util {

std::string printable_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto bad = validate_utf8(text);
    // The valid prefix is copied with only CR and LF escaped.
    const size_t good = bad ? bad->valid_up_to : text.size();
    for (const char c : text.substr(0, good)) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out.push_back(c);
    }
    if (!bad) break;
    // One byte at a time: the rest of a bad sequence may start a good one.
    static constexpr char kHex[] = "0123456789abcdef";
    // Only the first bad byte is escaped before validation resumes after it; for example, byte 255
    // becomes "\xff".
    const auto byte = static_cast<unsigned char>(text[good]);
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
    text.remove_prefix(good + 1);
  }
  return out;
}

void write_diagnostic(std::string_view text) {
  const std::string line = "quelmar: " + printable_line(text) + "\n";
  // The whole line goes to stderr in a single fwrite call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quelmar::util
