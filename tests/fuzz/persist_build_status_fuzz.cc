// Any bytes as "build_status.json" and as "build_manifest.json": each reader returns an error or a value
// that is written to JSON which reads back equal.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/util/json.h"

using namespace quelmar::persist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = quelmar::util::parse_json(quelmar::fuzz::as_text(data, size));
  if (!j) return 0;
  if (auto s = index_build_status_from_json(*j)) {
    auto back = index_build_status_from_json(*quelmar::util::parse_json(quelmar::util::dump_pretty(to_json(*s))));
    FUZZ_CHECK(back.is_ok() && *back == *s);
  }
  if (auto m = index_build_manifest_from_json(*j)) {
    for (const auto& r : m->segments) FUZZ_CHECK(m->find(r.segment) != nullptr);
    auto back = index_build_manifest_from_json(*quelmar::util::parse_json(quelmar::util::dump_pretty(to_json(*m))));
    FUZZ_CHECK(back.is_ok() && *back == *m);
  }
  return 0;
}
