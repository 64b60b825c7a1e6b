/*
 * Checks a user-given object name against a fixed set of rules. On rejection it builds a message
 * that shows the name in double quotes, with quotes, backslashes and control bytes escaped so the
 * exact rejected bytes are visible.
 */
#include "quelmar/sql/object_name.h"

#include <cstdio>
#include <string>

namespace quelmar::sql {
namespace {

// The name in double quotes with control bytes, quotes and backslashes escaped, so the message shows
// exactly what was rejected.
std::string quoted(std::string_view name) {
  // a"b is shown as "a\"b" and byte 0x01 as \x01. Bytes of 0x80 and above are copied unchanged.
  std::string out = "\"";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The checks run in order and the first problem found is the one reported. In "a/\x01", the slash
// is reported because the byte loop breaks at it. Non-ASCII bytes are accepted.
util::Status validate_object_name(std::string_view what, std::string_view name) {
  const char* problem = nullptr;
  if (name.empty()) {
    problem = "a name must not be empty";
  } else if (name == "." || name == "..") {
    problem = "a name must not be \".\" or \"..\"";
  } else {
    for (char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '/' || c == '\\') {
        problem = "a name must not contain \"/\" or \"\\\"";
        break;
      }
      if (c < 0x20 || c == 0x7F) {
        problem = "a name must not contain NUL or control characters";
        break;
      }
    }
  }
  if (problem == nullptr) return util::Status::ok();
  return util::err("invalid " + std::string(what) + " name " + quoted(name) + ": " + problem);
}

}  // namespace quelmar::sql
