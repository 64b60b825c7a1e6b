// "Did you mean": the known name nearest to a misspelt one, for errors about names that do not exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::util {

// The candidate with the fewest single-character edits from `name` (ties: the first), when it is close
// enough to be a likely typo: at most 2 edits, and at most half the length of the longer name.
std::optional<std::string> closest_name(std::string_view name, const std::vector<std::string>& candidates);

// " (did you mean 'x'?)" for the closest candidate, else "".
std::string did_you_mean(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace quelmar::util
