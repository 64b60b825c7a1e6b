// Any bytes as a table's "manifest.json": parsing returns an error or a manifest that is written to text
// which parses back equal, and whose lookups stay within its own lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quelmar/storage/manifest.h"

using namespace quelmar::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = TableManifestFile::from_json_text(quelmar::fuzz::as_text(data, size));
  if (!m) return 0;
  auto back = TableManifestFile::from_json_text(m->to_json_text());
  FUZZ_CHECK(back.is_ok());
  FUZZ_CHECK(back->to_json_text() == m->to_json_text());
  (void)m->next_generation();
  std::vector<uint64_t> probe = {0, 1, 1000};
  for (const auto& r : m->segment_id_ranges) probe.push_back(r.max_id);
  for (const std::string& s : m->segments_for_ids(probe)) {
    bool known = false;
    for (const auto& r : m->segment_id_ranges) known = known || r.file == s;
    for (const auto& name : m->segments) known = known || name == s;
    FUZZ_CHECK(known);
  }
  (void)next_segment_name(m->segments);
  return 0;
}
