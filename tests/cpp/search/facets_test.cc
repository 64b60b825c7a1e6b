/*
 * Tests facet counting over a list of ids. Values are counted per requested column, and ids with
 * no document or no such column count as "_null". Values are ordered by count, ties by value, and
 * cut to the top N; the result also converts to provenance pairs.
 */
#include <gtest/gtest.h>

#include "quelmar/search/facets.h"

namespace quelmar::search {
namespace {

TEST(FacetsTest, CountsOrderAndTopN) {
  core::DocMetadataById docs;
  std::vector<core::DocId> ids;
  for (core::DocId i = 0; i < 40; ++i) {
    ids.push_back(i);
    if (i < 30) docs[i] = {{"v", "val" + std::to_string(i)}};
  }
  docs[3] = {{"v", "b"}, {"lang", "en"}};
  docs[4] = {{"v", "a"}, {"lang", "en"}};
  docs[5] = {{"v", "a"}, {"lang", "fr"}};
  docs[6] = {{"v", "b"}};
  // A limit of 20 keeps only the 20 most frequent values of "v".
  const auto r = count_facets_for_ids({"lang", "v", "ID"}, docs, ids, 20);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].column, "lang");
  EXPECT_EQ(r[0].values, (std::vector<FacetValue>{{"_null", 37}, {"en", 2}, {"fr", 1}}));
  ASSERT_EQ(r[1].values.size(), 20u);
  EXPECT_EQ(r[1].values[0], (FacetValue{"_null", 10}));  // ids 30..39 have no document
  EXPECT_EQ(r[1].values[1], (FacetValue{"a", 2}));
  EXPECT_EQ(r[1].values[2], (FacetValue{"b", 2}));
  EXPECT_EQ(r[1].values[3], (FacetValue{"val0", 1}));
  EXPECT_EQ(r[2].values[0], (FacetValue{"0", 1}));
  // A limit of 0 means no cap, so every distinct value is returned.
  EXPECT_EQ(count_facets_for_ids({"v"}, docs, ids, 0)[0].values.size(), 29u);  // 26 valN, a, b, _null

  const auto prov = facet_counts({r[0]});
  EXPECT_EQ(prov[0].first, "lang");
  EXPECT_EQ(prov[0].second[1], (std::pair<std::string, uint64_t>{"en", 2}));
}

}  // namespace
}  // namespace quelmar::search
