// Full Unicode case mapping of UTF-8 text (one character may become several, and a capital sigma at the
// end of a word lowers to the final form). Bytes that are not valid UTF-8 are copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quelmar::exec {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quelmar::exec
