/*
 * Tests a weighted sparse index end to end: terms are interned to numbers, documents become
 * per-term posting lists, and `search` results are checked against `brute_sparse`, an exhaustive
 * scorer built from the same postings and `encode_query`. Snapshots are checked to rebuild an
 * equal index. They are also checked to encode to the LSP1 byte layout and decode back. The
 * decoder is fed truncated and corrupted bytes, and must reject or accept them without crashing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quelmar/sparse/lsp1_format.h"
#include "quelmar/sparse/sparse_weighted.h"
#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "test_dir.h"

namespace quelmar::sparse {
namespace {

// Exhaustive dot products, term contributions added in query order; with `prune`, long lists are cut
// to their 512 highest weights first.
core::CandidateSet brute_sparse(const SparseWeightedIndex& index, const core::SparseWeights& weights, size_t k,
                                bool prune) {
  // `encode_query` drops unknown terms and zero weights, keeps negative ones and orders entries by
  // term number, as the test's first block checks.
  SparseQuery q = index.encode_query(weights);
  std::vector<std::pair<const WeightedPostingList*, float>> terms;
  for (auto [num, w] : q) {
    auto it = index.postings().find(num);
    if (it != index.postings().end() && !it->second.empty()) terms.push_back({&it->second, w});
  }
  // Queries can carry more than 256 known terms (the random test sends up to 300), so only the 256
  // largest query weights are kept; the stable sort leaves equal weights in term-number order.
  if (terms.size() > 256) {
    std::stable_sort(terms.begin(), terms.end(), [](auto& a, auto& b) { return a.second > b.second; });
    terms.resize(256);
  }
  std::map<uint64_t, float> scores;
  for (auto& [list, w] : terms) {
    // The list is copied so that the pruning sort never reorders the index's own postings.
    WeightedPostingList l = *list;
    if (prune && l.size() > 512) {
      std::stable_sort(l.begin(), l.end(), [](auto& a, auto& b) {
        // Equal weights fall back to the smaller id, so the 512 kept postings are the same on
        // every run.
        return a.weight > b.weight || (a.weight == b.weight && a.doc_id < b.doc_id);
      });
      l.resize(512);
    }
    // Each document's sum is built in query-term order; the exact equality checks below depend on
    // this addition order.
    for (const auto& p : l) scores[p.doc_id] += w * p.weight;
  }
  core::CandidateSet all;
  // The map yields ids in ascending order, so candidates are pushed smallest id first before the
  // score sort.
  for (auto [id, s] : scores) all.push(id, s);
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

TEST(SparseWeightedTest, InterningIndexingAndQueries) {
  SparseWeightedIndex index;
  // The zero-weight term "zero" is never interned: the terms come out as only a, b and c.
  index.add_document(0, {{"b", 1.0f}, {"a", 0.5f}, {"zero", 0.0f}});
  // A document with no terms still counts toward `doc_count`.
  index.add_document(1, {});
  index.add_document(2, {{"c", 2.0f}, {"a", 0.25f}});
  EXPECT_EQ(index.doc_count(), 3u);
  // Numbers in order of first appearance (the map iterates in key order).
  EXPECT_EQ(index.interner().terms, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(index.postings().at(0), (WeightedPostingList{{0, 0.5f}, {2, 0.25f}}));
  // Number 3 would have been "zero", which was skipped.
  EXPECT_EQ(index.postings().count(3), 0u);
  // Interning into a copy leaves the index unchanged: a known term returns its number and a new
  // one gets the next free number.
  SparseInterner copy = index.interner();
  EXPECT_EQ(copy.intern("b"), 1u);
  EXPECT_EQ(copy.intern("new"), 3u);

  EXPECT_EQ(index.encode_query({{"a", 1.0f}, {"c", 0.0f}, {"zz", 3.0f}, {"b", -2.0f}}),
            (SparseQuery{{0, 1.0f}, {1, -2.0f}}));
  EXPECT_TRUE(index.search({{"zz", 1.0f}}, 10, false).empty());
  EXPECT_TRUE(index.search({{"a", 1.0f}}, 0, false).empty());
  EXPECT_TRUE(weighted_wand_topk(index.postings(), {}, 10, false).empty());
  // Doc 2 scores 2 * 0.25 + 1 * 2 = 2.5 and doc 0 scores 2 * 0.5 = 1.0, so doc 2 ranks first.
  auto r = index.search({{"a", 2.0f}, {"c", 1.0f}}, 10, false);
  EXPECT_EQ(r.ids, (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(r.scores, (std::vector<float>{0.0f + 2.0f * 0.25f + 1.0f * 2.0f, 1.0f}));
}

TEST(SparseWeightedTest, TiesNegativeWeightsAndSnapshots) {
  SparseWeightedIndex index;
  // Even ids score 2 on "t" and odd ids 1; "neg" runs from -1 for doc 0 down to -6 for doc 5.
  for (uint64_t id = 0; id < 6; ++id) index.add_document(id, {{"t", id % 2 ? 1.0f : 2.0f}, {"neg", -1.0f - id}});
  // Ties at the k-th score keep the smaller ids.
  EXPECT_EQ(index.search({{"t", 1.0f}}, 2, false).ids, (std::vector<uint64_t>{0, 2}));
  // Every weight negative: the bound is w * 0, and the search still ranks the documents.
  auto neg = index.search({{"neg", 1.0f}}, 3, false);
  EXPECT_EQ(neg, brute_sparse(index, {{"neg", 1.0f}}, 3, false));
  // The least negative scores -1, -2 and -3 belong to docs 0, 1 and 2.
  EXPECT_EQ(neg.ids, (std::vector<uint64_t>{0, 1, 2}));

  SparseSnapshot snap = index.snapshot();
  std::reverse(snap.postings[0].begin(), snap.postings[0].end());
  snap.interner.ids.clear();
  // The snapshot has a reversed posting list and an empty term-to-id map, yet it restores to the
  // same snapshot: the lists come back sorted and the map is rebuilt from `terms`.
  SparseWeightedIndex restored = SparseWeightedIndex::from_snapshot(snap);
  EXPECT_EQ(restored.snapshot(), index.snapshot());
  // Doc 0's terms iterate in key order, "neg" before "t", so "t" gets number 1.
  EXPECT_EQ(restored.encode_query({{"t", 1.0f}}), (SparseQuery{{1, 1.0f}}));
}

TEST(SparseWeightedTest, PruningKeepsTheHighestWeights) {
  SparseWeightedIndex index;
  // "long" has 1000 postings with weights falling with the id; "rare" lifts document 900.
  for (uint64_t id = 0; id < 1000; ++id) {
    core::SparseWeights w = {{"long", 1000.0f - static_cast<float>(id)}};
    if (id == 900 || id == 3) w["rare"] = 950.0f;
    index.add_document(id, w);
  }
  const core::SparseWeights q = {{"long", 1.0f}, {"rare", 1.0f}};
  const auto whole = index.search(q, 3, false);
  // Whole lists give doc 3 997 + 950 = 1947, doc 900 100 + 950 = 1050 and doc 0 1000. Pruning
  // keeps "long" postings 0 to 511 only, so doc 900 falls to 950 and loses to doc 1's 999. The
  // two-posting "rare" list is never cut.
  const auto pruned = index.search(q, 3, true);
  EXPECT_EQ(whole, brute_sparse(index, q, 3, false));
  EXPECT_EQ(pruned, brute_sparse(index, q, 3, true));
  EXPECT_EQ(whole.ids, (std::vector<uint64_t>{3, 900, 0}));
  EXPECT_EQ(pruned.ids, (std::vector<uint64_t>{3, 0, 1}));  // 900 fell out of the 512 kept postings
  EXPECT_EQ(whole.scores[1], 100.0f + 950.0f);
}

TEST(SparseWeightedTest, MatchesBruteForceOnRandomData) {
  // A fixed seed keeps the random data and queries the same on every run.
  std::mt19937 rng(8);
  SparseWeightedIndex index;
  for (uint64_t id = 0; id < 3000; ++id) {
    core::SparseWeights w;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // Squaring u skews term numbers toward 0, so low terms get long lists that pruning can cut.
      w["t" + std::to_string(static_cast<int>(u * u * 300))] = static_cast<float>(rng() % 1000) / 97.0f;
    }
    // Ids are multiples of 3, so ids are never contiguous.
    index.add_document(id * 3, w);
  }
  for (int qi = 0; qi < 300; ++qi) {
    core::SparseWeights q;
    // Every tenth query has up to 300 terms, which can reach the 256-term cap; the rest have 1 to
    // 4.
    const int n = 1 + static_cast<int>(rng() % (qi % 10 == 0 ? 300 : 4));
    for (int i = 0; i < n; ++i) q["t" + std::to_string(rng() % 320)] = static_cast<float>(rng() % 50) / 7.0f;
    const size_t k = 1 + rng() % 30;
    const bool prune = qi % 2;
    const auto got = index.search(q, k, prune);
    const auto want = brute_sparse(index, q, k, prune);
    // With at most two terms both sums agree exactly, since float addition is commutative. With
    // more, only sizes and scores within 1e-3 are compared, so a different addition order cannot
    // fail the test.
    if (index.encode_query(q).size() <= 2) {
      EXPECT_EQ(got, want);
    } else {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got.scores[i], want.scores[i], 1e-3f);
    }
  }
}

TEST(Lsp1Test, RoundTripAndLayout) {
  SparseWeightedIndex index;
  index.add_document(300, {{"x", 1.5f}, {"y", -2.0f}});
  index.add_document(1000, {{"x", 0.25f}});
  SparseSnapshot snap = index.snapshot();
  // "unused" gets number 2 and has no postings.
  snap.interner.intern("unused");  // a term without postings: a 4-byte section with count 0
  const std::string bytes = encode_lsp1(snap);
  EXPECT_EQ(bytes.substr(0, 5), "LSP1\x01");
  EXPECT_EQ(util::load_u32_le(bytes.data() + 8), 2u);
  EXPECT_EQ(util::load_u32_le(bytes.data() + 12), 3u);
  // Dictionary: 3 entries of 2 + 1 + 8 bytes and one of 2 + 6 + 8; "x" postings first: count 2, gap 300
  // as AC 02, weight, gap 700 as BC 05, weight.
  const size_t region = 16 + 11 + 11 + 16;
  EXPECT_EQ(bytes.substr(region, 7), std::string("\x02\x00\x00\x00\xAC\x02", 6) + bytes[region + 6]);
  // The weight 1.5 starts after the 4-byte count and the two gap bytes.
  EXPECT_EQ(util::load_f32_le(bytes.data() + region + 6), 1.5f);
  // The second gap follows the 4-byte weight, at offset 10.
  EXPECT_EQ(bytes.substr(region + 10, 2), "\xBC\x05");
  auto back = snapshot_from_lsp1(bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(back->interner.terms, snap.interner.terms);
  EXPECT_EQ(back->interner.ids.at("unused"), 2u);
  EXPECT_EQ(back->postings.count(2), 0u);  // count 0: no postings entry
  EXPECT_EQ(*back, snap);

  // Unsorted lists are written in id order.
  SparseSnapshot unsorted = snap;
  std::reverse(unsorted.postings[0].begin(), unsorted.postings[0].end());
  // Encoding sorts each list by id, so the reversed copy gives identical bytes.
  EXPECT_EQ(encode_lsp1(unsorted), bytes);

  TestDir dir;
  ASSERT_TRUE(write_lsp1_file(dir.path() + "/indexes/sparse.bin", snap).is_ok());
  EXPECT_EQ(*util::read_file(dir.path() + "/indexes/sparse.bin"), bytes);

  // Two terms cut to the same 65535 bytes decode to one term holding both lists.
  SparseWeightedIndex longs;
  // Both terms are 65536 bytes long and share their first 65535.
  const std::string a = std::string(65535, 'k') + "a", b = std::string(65535, 'k') + "b";
  longs.add_document(1, {{a, 1.0f}});
  longs.add_document(2, {{b, 2.0f}});
  auto cut = snapshot_from_lsp1(encode_lsp1(longs.snapshot()));
  ASSERT_TRUE(cut.is_ok());
  EXPECT_EQ(cut->interner.terms, (std::vector<std::string>{std::string(65535, 'k')}));
  // Each term's single posting lands in the one merged term, in id order.
  EXPECT_EQ(cut->postings.at(0), (WeightedPostingList{{1, 1.0f}, {2, 2.0f}}));
}

TEST(Lsp1Test, DecodeErrors) {
  // One term "ab" with one posting: header 16, dict 2 + 2 + 8 = 12, section 4 + 1 + 4.
  SparseWeightedIndex index;
  index.add_document(5, {{"ab", 1.0f}});
  const std::string good = encode_lsp1(index.snapshot());
  // The encoding is 16 + 12 + 9 = 37 bytes.
  ASSERT_EQ(good.size(), 16u + 12 + 9);
  auto patched = [&](size_t pos, std::string with) {
    std::string b = good;
    b.replace(pos, with.size(), with);
    return b;
  };
  // Copies `v`'s bytes in host order to build 4-byte fields for the cases.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // The posting section starts at 16 header bytes plus the 12-byte "ab" entry. The ten-byte case
  // below sets the u32 at 24 to 18 = 4 count + 10 gap + 4 weight bytes, so that field is the
  // section's length.
  const size_t sec = 28;
  struct Case {
    std::string bytes;
    std::string message;
  };
  // These hit the errors in turn: under 16 bytes, a wrong magic or version, a cut dictionary, a
  // bad UTF-8 term and bad section bounds. A count of 2 with one gap runs out of bytes. Eleven
  // varbyte bytes carry more than 64 bits. A 7-byte section leaves only 2 weight bytes after the
  // count and gap.
  const std::vector<Case> cases = {
      {good.substr(0, 15), "LSP1: file too small"},
      {patched(0, "LSP2"), "LSP1: bad magic"},
      {patched(4, "\x07"), "LSP1: unsupported version 7"},
      {good.substr(0, 16) + "\x02", "LSP1: truncated dict (len)"},
      {good.substr(0, 16 + 2 + 2 + 7), "LSP1: truncated dict (term)"},
      {patched(18, "a\xFF"), "LSP1: invalid utf8 term"},
      {patched(20, u32(1)), "LSP1: postings out of range"},
      {patched(24, u32(3)), "LSP1: postings count missing"},
      {patched(sec, u32(2)), "varbyte: unexpected end"},
      {good.substr(0, 24) + u32(15) + u32(1) + std::string(10, '\x80') + "\x01" + std::string(4, '\0'),
       "varbyte: overflow"},
      {patched(24, u32(7)).substr(0, sec + 7), "LSP1: postings weight missing"},
  };
  for (const auto& c : cases) {
    auto r = snapshot_from_lsp1(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // Ten bytes whose last has no high bit are a valid gap.
  const std::string ten = good.substr(0, 24) + u32(18) + u32(1) + std::string(9, '\x80') + "\x01" + u32(0);
  EXPECT_TRUE(snapshot_from_lsp1(ten).is_ok());

  // Every truncation and random corruption errors or decodes; none crashes.
  SparseWeightedIndex bigger;
  std::mt19937 rng(4);
  for (uint64_t id = 0; id < 200; ++id)
    bigger.add_document(id * 77, {{"t" + std::to_string(rng() % 20), 0.5f}, {"u", 1.0f}});
  const std::string full = encode_lsp1(bigger.snapshot());
  // Every strict prefix, including the empty string, must fail to decode.
  for (size_t len = 0; len < full.size(); ++len) EXPECT_FALSE(snapshot_from_lsp1(full.substr(0, len)).is_ok());
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string c = full;
    // One random byte is overwritten per trial; it may get its old value back.
    c[rng() % c.size()] = static_cast<char>(rng());
    auto r = snapshot_from_lsp1(c);
    if (r.is_ok()) {
      ++decoded;
      EXPECT_EQ(r->interner.terms.size(), r->interner.ids.size());
    }
  }
  // At least one corrupted copy must decode, so the size check above is actually run.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace quelmar::sparse
