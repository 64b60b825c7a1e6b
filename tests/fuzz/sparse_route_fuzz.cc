// Any bytes as a QBRT route file: opening returns an error or a view whose lookups never read outside
// the bytes and return sorted, distinct segment lists. Terms are looked up by the names the file holds
// (found by walking its entries as the writer laid them out) and by a few that it may not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quelmar/sparse/route.h"
#include "quelmar/util/le_bytes.h"

using namespace quelmar::sparse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = quelmar::fuzz::as_text(data, size);
  auto view = Bm25RouteView::open(bytes);
  if (!view) return 0;
  std::vector<std::string> names = {"", "a", "zz", "\xff"};
  size_t pos = 12;
  for (int i = 0; i < 16 && size - pos >= 2; ++i) {
    const uint16_t len = quelmar::util::load_u16_le(data + pos);
    if (size - pos - 2 < len) break;
    names.emplace_back(bytes.substr(pos + 2, len));
    pos += 2 + size_t{len};
    if (size - pos < 4) break;
    const uint64_t count = quelmar::util::load_u32_le(data + pos);
    if ((size - pos - 4) / 4 < count) break;
    pos += 4 + 4 * count;
  }
  for (const auto& n : names) {
    const auto found = view->find_term(n);
    if (found) FUZZ_CHECK(found->size() <= size / 4);
  }
  const auto segments = view->segments_for_query(names);
  FUZZ_CHECK(std::adjacent_find(segments.begin(), segments.end(),
                                [](uint32_t a, uint32_t b) { return a >= b; }) == segments.end());
  for (const auto& n : names)
    if (const auto found = view->find_term(n))
      for (uint32_t s : *found) FUZZ_CHECK(std::binary_search(segments.begin(), segments.end(), s));
  return 0;
}
