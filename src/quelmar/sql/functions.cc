#include "quelmar/sql/functions.h"

namespace quelmar::sql {
namespace {

// Each entry is a name, a minimum and an optional maximum. An empty maximum ({}) means no upper
// bound, as for concat and coalesce.
constexpr FunctionSignature kFunctions[] = {
    {"lower", 1, 1},       {"upper", 1, 1},     {"length", 1, 1},  {"trim", 1, 1},
    {"substr", 2, 3},      {"concat", 1, {}},   {"coalesce", 1, {}}, {"abs", 1, 1},
    {"round", 1, 2},       {"floor", 1, 1},     {"ceil", 1, 1},    {"mod", 2, 2},
    {"now", 0, 0},         {"date_trunc", 2, 2}, {"extract", 2, 2}, {"age", 1, 1},
    {"nullif", 2, 2},      {"ifnull", 2, 2},
};

}  // namespace

const FunctionSignature* find_function(std::string_view name) {
  // The search is linear and the match exact and case-sensitive, so "LOWER" is not found.
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<std::string> check_function_call(std::string_view name, size_t arg_count) {
  const FunctionSignature* f = find_function(name);
  if (f == nullptr) return "unknown function " + std::string(name);
  // Returns nullopt for an accepted count, otherwise the message built below.
  if (arg_count >= f->min_args && (!f->max_args || arg_count <= *f->max_args)) return std::nullopt;
  std::string expected;
  if (!f->max_args) {
    // For example, concat with 0 arguments gives "expects at least 1".
    expected = "at least " + std::to_string(f->min_args);
  } else if (*f->max_args == f->min_args) {
    expected = std::to_string(f->min_args);
  } else {
    // For example, substr with 1 argument gives "function substr expects 2..3 argument(s), got 1".
    expected = std::to_string(f->min_args) + ".." + std::to_string(*f->max_args);
  }
  return "function " + std::string(name) + " expects " + expected + " argument(s), got " +
         std::to_string(arg_count);
}

}  // namespace quelmar::sql
