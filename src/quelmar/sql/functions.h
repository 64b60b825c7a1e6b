// The scalar functions of the dialect and the argument counts each accepts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::sql {

struct FunctionSignature {
  std::string_view name;
  size_t min_args;
  std::optional<size_t> max_args;  // none: any number from min_args up
};

// The signature of a lower-case function name; null for an unknown function.
const FunctionSignature* find_function(std::string_view name);

// "unknown function {}" or "function {} expects {} argument(s), got {}"; none when the call is valid.
std::optional<std::string> check_function_call(std::string_view name, size_t arg_count);

}  // namespace quelmar::sql
