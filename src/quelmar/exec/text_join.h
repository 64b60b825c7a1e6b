// Joining names for messages and plan lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelmar::exec {

inline std::string join_strings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quelmar::exec
