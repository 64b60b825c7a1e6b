/*
 * Turns kind and range mismatches in parsed JSON into the reader's error text. describe names the
 * value found and expected_words names what was wanted, and invalid_type joins them as "invalid
 * type: {found}, expected {wanted}". Callers chain field and then an as_* reader, returning the
 * first error.
 */
#include "quelmar/util/json_read.h"

namespace quelmar::util::json_read {

namespace {

// What a reader expected, in words: "struct TableManifest" is "a TableManifest object", "u32" "a whole
// number from 0 to 4294967295", "a sequence" "a list".
std::string expected_words(std::string_view expected) {
  if (expected.starts_with("struct ")) return "a " + std::string(expected.substr(7)) + " object";
  if (expected == "a sequence") return "a list";
  if (expected == "u8") return "a whole number from 0 to 255";
  if (expected == "u16") return "a whole number from 0 to 65535";
  if (expected == "u32") return "a whole number from 0 to 4294967295";
  if (expected == "u64") return "a whole number from 0 to 18446744073709551615";
  if (expected == "i64") return "a whole number";
  if (expected == "f32" || expected == "f64") return "a number";
  return std::string(expected);
}

}  // namespace

// Strings and floats go through dump, so strings keep their JSON quotes: 5 gives integer `5`, and
// "x" gives string "x".
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

Error invalid_type(const Json& j, std::string_view expected) {
  return Error{"invalid type: " + describe(j) + ", expected " + expected_words(expected)};
}

Status expect_object(const Json& j, std::string_view expected) {
  if (!j.is_object()) return invalid_type(j, expected);
  return Status::ok();
}

Status expect_array(const Json& j, std::string_view expected) {
  if (!j.is_array()) return invalid_type(j, expected);
  return Status::ok();
}

// find on a non-object returns end(), so a non-object also reports the key as missing; the pointer
// refers into j.
Result<const Json*> field(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end()) return err("missing field `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> as_string(const Json& j) {
  if (!j.is_string()) return invalid_type(j, "a string");
  return j.get<std::string>();
}

Result<bool> as_bool(const Json& j) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  return j.get<bool>();
}

// The parser stores non-negative integers as unsigned, so a signed integer here is negative: -1
// for "u32" gives "invalid value: integer `-1`, expected a whole number from 0 to 4294967295". A
// float such as 1.0 falls through to invalid type.
Result<uint64_t> as_unsigned(const Json& j, uint64_t max, std::string_view type_name) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > max) return err("invalid value: integer `" + std::to_string(v) + "`, expected " + expected_words(type_name));
    return v;
  }
  if (j.is_number_integer()) {
    return err("invalid value: integer `" + std::to_string(j.get<int64_t>()) + "`, expected " + expected_words(type_name));
  }
  return invalid_type(j, type_name);
}

Result<int64_t> as_signed(const Json& j) {
  // is_number_integer is true for unsigned values too, hence the second test; 9223372036854775808
  // and above are refused.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX))
      return err("invalid value: integer `" + std::to_string(v) + "`, expected " + expected_words("i64"));
    return static_cast<int64_t>(v);
  }
  return invalid_type(j, "i64");
}

Result<double> as_number(const Json& j) {
  // Integers are accepted and converted, so 3 reads as 3.0.
  if (j.is_number()) return j.get<double>();
  return invalid_type(j, "f64");
}

}  // namespace quelmar::util::json_read
