/*
 * Tests CandidateSet's slicing, reordering, id removal, score sort and JSON round-trip. Each
 * result is compared with a set built by make, which pairs ids with scores by position.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quelmar/core/candidate_set.h"

namespace quelmar::core {
namespace {

CandidateSet make(std::vector<DocId> ids, std::vector<float> scores) { return CandidateSet{std::move(ids), std::move(scores)}; }

TEST(CandidateSetTest, SliceReorderRemove) {
  const auto c = make({1, 2, 3}, {0.3f, 0.2f, 0.1f});
  // A start past the end gives an empty set, and an end past the size is clamped to it.
  EXPECT_TRUE(c.slice_range(5, 10).empty());
  EXPECT_EQ(c.slice_range(1, 10), make({2, 3}, {0.2f, 0.1f}));
  EXPECT_EQ(c.slice_range(0, 0), make({}, {}));

  auto r = c;
  // Entries are taken by index: index 7 is out of range and dropped, and the repeated index 2
  // appears twice.
  r.reorder({2, 0, 7, 2});
  EXPECT_EQ(r, make({3, 1, 3}, {0.1f, 0.3f, 0.1f}));

  auto d = c;
  // Ids that are absent, or an empty list, leave the set unchanged.
  d.remove_ids({9, 10});
  EXPECT_EQ(d, c);
  d.remove_ids({});
  EXPECT_EQ(d, c);
  d.remove_ids({2});
  EXPECT_EQ(d, make({1, 3}, {0.3f, 0.1f}));
}

TEST(CandidateSetTest, SortByScoreTiesById) {
  auto c = make({9, 3, 1}, {0.5f, 0.7f, 0.5f});
  // Descending, 0.7 comes first and the two 0.5 entries are ordered by smaller id. Ascending then
  // gives 1, 9 and then 3.
  c.sort_by_score(true);
  EXPECT_EQ(c.ids, (std::vector<DocId>{3, 1, 9}));
  c.sort_by_score(false);
  EXPECT_EQ(c.ids, (std::vector<DocId>{1, 9, 3}));

  auto mismatched = make({5, 4, 3}, {1.0f, 2.0f});
  // Three ids with two scores are expected to sort only the paired entries, dropping id 3.
  mismatched.sort_by_score(true);
  EXPECT_EQ(mismatched, make({4, 5}, {2.0f, 1.0f}));
}

TEST(CandidateSetTest, LongSortsMatchTheShortRuleAndSurviveNaN) {
  // Above 20 entries the merge sort runs; the order must be the same total order as the short path.
  CandidateSet c;
  // The scores (i*37)%11 take only eleven values, so the id tie-break decides most adjacent pairs.
  for (DocId i = 0; i < 200; ++i) c.push(199 - i, static_cast<float>((i * 37) % 11));
  c.sort_by_score(true);
  for (size_t i = 1; i < c.size(); ++i) {
    ASSERT_TRUE(c.scores[i - 1] > c.scores[i] || (c.scores[i - 1] == c.scores[i] && c.ids[i - 1] < c.ids[i])) << i;
  }
  CandidateSet n;
  for (DocId i = 0; i < 64; ++i) n.push(64 - i, i % 3 == 0 ? NAN : static_cast<float>(i));
  n.sort_by_score(true);
  // With NaN scores the sort is only expected to keep every entry; no order is checked.
  EXPECT_EQ(n.size(), 64u);
}

TEST(CandidateSetTest, JsonForm) {
  const auto c = make({7, 2}, {0.5f, 0.1f});
  EXPECT_EQ(util::dump_compact(to_json(c)), R"({"ids":[7,2],"scores":[0.5,0.1]})");
  EXPECT_EQ(*candidate_set_from_json(to_json(c)), c);
}

}  // namespace
}  // namespace quelmar::core
