// Typed reading of parsed JSON with the reader's error messages ("missing field `name`", ...), for the
// stored JSON files whose keys are all required.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::util::json_read {

// "a string", "an object", "integer `5`", ... as the reader names a JSON value it did not expect.
std::string describe(const Json& j);
Error invalid_type(const Json& j, std::string_view expected);

Status expect_object(const Json& j, std::string_view expected);
Status expect_array(const Json& j, std::string_view expected);

// The member `key` of an object, or "missing field `key`".
Result<const Json*> field(const Json& j, std::string_view key);

Result<std::string> as_string(const Json& j);
Result<bool> as_bool(const Json& j);
Result<uint64_t> as_unsigned(const Json& j, uint64_t max, std::string_view type_name);
Result<int64_t> as_signed(const Json& j);
Result<double> as_number(const Json& j);

// A unit variant spelled by one of `names`; its index is the enum value.
template <typename E, size_t N>
Result<E> as_variant(const Json& j, const std::array<std::string_view, N>& names) {
  if (!j.is_string()) return invalid_type(j, "a variant name");
  const auto& s = j.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  std::string expected;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) expected += (i + 1 == N) ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return err("unknown variant `" + s + "`, expected " + (N == 1 ? "" : "one of ") + expected);
}

}  // namespace quelmar::util::json_read
