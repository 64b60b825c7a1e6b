// Any bytes as a materialized view's "data.json", read from disk: loading returns an error or a view
// whose ids and scores pair up, and whose row count is the number of its ids.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "quelmar/persist/views.h"

using namespace quelmar::persist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& base = quelmar::fuzz::scratch_dir();
  quelmar::fuzz::put_file(view_path(base, "v"), quelmar::fuzz::as_text(data, size));
  auto v = load_view(base, "v");
  auto rows = load_view_row_count(base, "v");
  FUZZ_CHECK(v.is_ok() == rows.is_ok());
  if (!v) return 0;
  FUZZ_CHECK(v->ids.size() == v->scores.size());
  FUZZ_CHECK(*rows == v->ids.size());
  return 0;
}
