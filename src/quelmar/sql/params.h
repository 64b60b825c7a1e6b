// Statement parameters: values an application passes beside the SQL text ("?" in order, or ":name"). Each
// value replaces its parameter as one literal token after lexing, so that a value can never become SQL.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelmar/sql/lexer.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

using ParamValue = std::variant<std::string, int64_t, double, bool>;

struct Params {
  std::vector<ParamValue> positional;                    // for "?", in order
  std::vector<std::pair<std::string, ParamValue>> named;  // for ":name"
  bool given = false;                                     // whether the caller passed values at all
};

// Replaces every Param token by the literal of its value. Errors: a parameter without a value (or
// values given without parameters), "?" mixed with ":name", an unknown or unused name, an integer
// outside the dialect's range.
util::Status bind_params(std::vector<Token>& tokens, const Params& params);

}  // namespace quelmar::sql
