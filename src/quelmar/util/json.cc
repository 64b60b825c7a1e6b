#include "quelmar/util/json.h"

#include <charconv>
#include <cmath>

namespace quelmar::util {

Result<Json> parse_json(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Re-parse with exceptions only to obtain the reader's message for the failure.
    try {
      Json reparsed = Json::parse(text);
      (void)reparsed;
    } catch (const Json::exception& e) {
      return err(e.what());
    }
    return err("invalid JSON");
  }
  return j;
}

std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // The shortest float spelling, widened to the double with that exact decimal value.
  double widened = 0;
  std::from_chars(buf, res.ptr, widened);
  return Json(widened);
}

}  // namespace quelmar::util
