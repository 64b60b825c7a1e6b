#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quelmar/util/huge_pages.h"

namespace quelmar::util {
namespace {

// The advice is free to do nothing, but whatever it does must leave every byte as it was: inside the
// range, around it, for unaligned and tiny ranges alike.
TEST(HugePages, AdviceNeverChangesContents) {
  std::vector<uint32_t> data(9u << 18);  // 9 MiB
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint32_t>(i * 2654435761u);
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  const size_t total = data.size() * sizeof(uint32_t);
  struct Range {
    size_t offset, length;
  };
  for (const Range r : {Range{0, total}, Range{1, total - 3}, Range{4096 + 7, 5u << 20}, Range{100, 100},
                        Range{0, 0}}) {
    advise_huge_pages(bytes + r.offset, r.length);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(data[i], static_cast<uint32_t>(i * 2654435761u)) << "range at " << r.offset << ", word " << i;
  }
  advise_huge_pages(nullptr, total);
}

}  // namespace
}  // namespace quelmar::util
