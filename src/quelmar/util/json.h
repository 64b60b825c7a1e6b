// JSON through nlohmann's ordered_json: keys keep their insertion order; pretty output is two-space.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::util {

using Json = nlohmann::ordered_json;

// Parses text; syntax errors come back as the reader's message, never as an exception.
Result<Json> parse_json(std::string_view text);

// Two-space indentation, as every JSON file of the database is written.
std::string dump_pretty(const Json& j);
// One line, as log lines are written.
std::string dump_compact(const Json& j);

// The JSON number of a 32-bit float: the shortest decimal that reads back as the same float.
Json json_f32(float value);

}  // namespace quelmar::util
