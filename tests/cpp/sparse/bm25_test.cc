#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bm25_reference.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/top_k_heap.h"

namespace quelmar::sparse {
namespace {

using testing::brute_bm25;
using testing::random_corpus;
using testing::snapshot_of;

TEST(Bm25IndexTest, AddDocumentCountsTermsLengthsAndRepeats) {
  Bm25Index index;
  index.add_document(7, "");
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.doc_lengths().at(7), 0u);
  EXPECT_EQ(index.avg_doc_len(), 0.0f);
  EXPECT_TRUE(index.postings().empty());

  index.add_document(1, "ABC abc");
  EXPECT_EQ(index.postings().at("abc"), (PostingList{{1, 2}}));
  EXPECT_EQ(index.doc_lengths().at(1), 2u);
  EXPECT_EQ(index.doc_freqs().at("abc"), 1u);
  EXPECT_EQ(index.avg_doc_len(), 1.0f);

  // The same id again counts twice and keeps the second length.
  index.add_document(1, "abc x y");
  EXPECT_EQ(index.doc_count(), 3u);
  EXPECT_EQ(index.total_len(), 5u);
  EXPECT_EQ(index.doc_lengths().at(1), 3u);
  EXPECT_EQ(index.postings().at("abc"), (PostingList{{1, 2}, {1, 1}}));
  EXPECT_EQ(index.doc_freqs().at("abc"), 2u);
  EXPECT_EQ(index.avg_doc_len(), 5.0f / 3.0f);

  // A snapshot of stored documents indexes them in the given order.
  std::vector<std::pair<core::DocId, core::StoredDoc>> stored(3);
  stored[0] = {7, {}};
  stored[1] = {1, {}};
  stored[1].second.text = "ABC abc";
  stored[2] = {1, {}};
  stored[2].second.text = "abc x y";
  EXPECT_EQ(Bm25Snapshot::from_documents(stored), index.snapshot());

  // Restoring from a snapshot recomputes the total from the lengths (here 0 + 3).
  Bm25Index restored = Bm25Index::from_snapshot(index.snapshot());
  EXPECT_EQ(restored.total_len(), 3u);
  EXPECT_EQ(restored.doc_count(), 3u);
  EXPECT_EQ(restored.avg_doc_len(), index.avg_doc_len());
  EXPECT_EQ(restored.snapshot(), index.snapshot());
}

TEST(Bm25IndexTest, TheIndexKindSplitsDocumentsAndQueriesAlike) {
  const std::string tokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";  // 東京
  Bm25Index unicode(TokenizerKind::kUnicode);
  unicode.add_document(1, "Stra\xC3\x9F" "e " + tokyo + "\xE9\x83\xBD");  // Straße 東京都
  unicode.add_document(2, "plain words");
  EXPECT_EQ(unicode.doc_lengths().at(1), 3u);  // strasse, 東京, 京都
  EXPECT_EQ(bm25_search(unicode, tokyo, 5).ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(bm25_search(unicode, "STRASSE", 5).ids, (std::vector<uint64_t>{1}));
  // A snapshot carries no kind: the one searching it names it, as a restore does.
  const Bm25Snapshot snap = unicode.take_snapshot();
  EXPECT_EQ(unicode.kind(), TokenizerKind::kUnicode);
  EXPECT_EQ(bm25_search(snap, tokyo, 5, kBm25K1, kBm25B, TokenizerKind::kUnicode).ids, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(bm25_search(snap, tokyo, 5).empty());
  EXPECT_EQ(bm25_search(Bm25Index::from_snapshot(snap, TokenizerKind::kUnicode), tokyo, 5).ids,
            (std::vector<uint64_t>{1}));

  Bm25Index ascii;
  ascii.add_document(1, "Stra\xC3\x9F" "e " + tokyo);
  EXPECT_EQ(ascii.doc_lengths().at(1), 2u);  // "stra", "e"
  EXPECT_TRUE(bm25_search(ascii, tokyo, 5).empty());
}

// The builder keeps its own term table; it must agree with the index on every count, for both tokenizers,
// past several growths of the table (thousands of distinct terms), with repeated ids and empty texts.
TEST(Bm25BuilderTest, AgreesWithTheIndex) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (uint64_t i = 0; i < 600; ++i) {
    std::string text = "Common WORDS common ";
    for (uint64_t k = 0; k < 1 + i % 7; ++k) text += "t" + std::to_string((i * 7919 + k * 31) % 5000) + " ";
    if (i % 50 == 0) text += "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD Stra\xC3\x9F" "e ";
    docs.emplace_back(i % 97 == 5 ? 3 : i, i % 113 == 0 ? "" : text);
  }
  for (const TokenizerKind kind : {TokenizerKind::kAscii, TokenizerKind::kUnicode}) {
    Bm25Index index(kind);
    Bm25Builder builder(kind);
    for (const auto& [id, text] : docs) {
      index.add_document(id, text);
      builder.add(id, text);
    }
    const Bm25Snapshot built = std::move(builder).finish();
    EXPECT_GT(built.postings.size(), 2000u);
    EXPECT_EQ(built, index.take_snapshot());
  }
  EXPECT_EQ(Bm25Builder().finish(), Bm25Index().snapshot());
}

TEST(Bm25SnapshotTest, MergeAppendsPostingsAndRecountsOverlaps) {
  Bm25Builder a;
  a.add(1, "x y");
  a.add(2, "x");
  Bm25Snapshot s = std::move(a).finish();
  Bm25Builder b;
  b.add(2, "x x x z");  // id 2 again: its length is replaced, doc_count still adds
  Bm25Snapshot t = std::move(b).finish();
  s.merge(std::move(t));
  EXPECT_EQ(s.postings.at("x"), (PostingList{{1, 1}, {2, 1}, {2, 3}}));
  EXPECT_EQ(s.postings.at("z"), (PostingList{{2, 1}}));
  EXPECT_EQ(s.doc_freqs.at("x"), 3u);
  EXPECT_EQ(s.doc_lengths.at(2), 4u);
  EXPECT_EQ(s.doc_count, 3u);
  EXPECT_EQ(s.avg_doc_len, 6.0f / 3.0f);  // lengths 2 + 4, documents 3

  Bm25Snapshot empty;
  empty.merge(Bm25Snapshot{});
  EXPECT_EQ(empty.avg_doc_len, 0.0f);
}

TEST(Bm25SnapshotTest, TreeAndInternedMergesAgree) {
  EXPECT_FALSE(Bm25Snapshot::merge_snapshots_tree({}).has_value());
  EXPECT_FALSE(Bm25Snapshot::merge_snapshots_interned({}).has_value());

  const auto docs = random_corpus(11, 300, 60, 12);
  Bm25Snapshot one = snapshot_of(docs);
  // A single snapshot comes back unchanged, also when its doc_freqs disagree with its postings.
  one.doc_freqs["ghost"] = 5;
  one.avg_doc_len = 123.0f;
  EXPECT_EQ(*Bm25Snapshot::merge_snapshots_tree({one}), one);
  EXPECT_EQ(*Bm25Snapshot::merge_snapshots_interned({one}), one);

  for (size_t parts : {2u, 3u, 7u, 8u, 13u}) {
    std::vector<Bm25Snapshot> pieces;
    for (size_t p = 0; p < parts; ++p) {
      std::vector<testing::Doc> part;
      for (size_t i = p; i < docs.size(); i += parts) part.push_back(docs[i]);
      pieces.push_back(snapshot_of(part));
    }
    // A term that only occurs in doc_freqs: the tree merge keeps it, the interner drops it.
    pieces[0].doc_freqs["ghost"] = 1;
    auto tree = Bm25Snapshot::merge_snapshots_tree(pieces);
    auto interned = Bm25Snapshot::merge_snapshots_interned(pieces);
    ASSERT_TRUE(tree && interned);
    EXPECT_EQ(tree->doc_freqs.count("ghost"), 1u);
    EXPECT_EQ(interned->doc_freqs.count("ghost"), 0u);
    tree->doc_freqs.erase("ghost");
    EXPECT_EQ(tree->doc_count, docs.size());
    EXPECT_EQ(*tree, *interned) << parts;

    // Per term, postings follow the order of the pieces.
    Bm25Snapshot seq = pieces[0];
    for (size_t p = 1; p < parts; ++p) seq.merge(pieces[p]);
    seq.doc_freqs.erase("ghost");
    EXPECT_EQ(seq, *interned);
  }
}

TEST(Bm25SnapshotTest, InternerChoiceFollowsTheEnvironment) {
  ::unsetenv("QUELMAR_BM25_INTERNER");
  EXPECT_FALSE(use_interned_merge(7));
  EXPECT_TRUE(use_interned_merge(8));
  struct Case {
    const char* value;
    bool interned;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"TrUe", true}, Case{"0", false},
                        Case{"yes", false}, Case{"", false}, Case{" true", false}}) {
    ::setenv("QUELMAR_BM25_INTERNER", c.value, 1);
    EXPECT_EQ(use_interned_merge(2), c.interned) << c.value;
    EXPECT_EQ(use_interned_merge(20), c.interned) << c.value;
  }
  ::unsetenv("QUELMAR_BM25_INTERNER");
}

TEST(TopKHeapTest, KeepsTheBestAndPrefersSmallerIdsOnTies) {
  TopKHeap heap(2);
  EXPECT_EQ(heap.threshold(), -std::numeric_limits<float>::infinity());
  heap.offer(5, 1.0f);
  EXPECT_FALSE(heap.full());
  heap.offer(9, 2.0f);
  EXPECT_EQ(heap.threshold(), 1.0f);
  EXPECT_FALSE(heap.offer(7, 1.0f));  // equal score, larger id than the top
  EXPECT_TRUE(heap.offer(3, 1.0f));   // equal score, smaller id displaces the top
  EXPECT_EQ(heap.top().id, 3u);
  EXPECT_TRUE(heap.offer(4, 3.0f));
  auto c = heap_entries_to_candidates(std::move(heap).take());
  EXPECT_EQ(c.ids, (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(c.scores, (std::vector<float>{3.0f, 2.0f}));
  TopKHeap none(0);
  EXPECT_FALSE(none.offer(1, 1.0f));
}

TEST(Bm25SearchTest, EmptyResults) {
  Bm25Builder b;
  b.add(1, "alpha beta");
  const Bm25Snapshot s = std::move(b).finish();
  EXPECT_TRUE(bm25_search(s, "alpha", 0).empty());
  EXPECT_TRUE(bm25_search(s, " ,;- ", 10).empty());
  EXPECT_TRUE(bm25_search(s, "gamma delta", 10).empty());
  EXPECT_EQ(bm25_search(s, "gamma ALPHA", 10).ids, (std::vector<uint64_t>{1}));
}

TEST(Bm25SearchTest, DegenerateStatisticsAndMissingLengths) {
  Bm25Snapshot s;
  s.postings["t"] = {{4, 2}, {8, 1}};
  s.doc_freqs["t"] = 1;
  s.doc_lengths[8] = 5;  // id 4 has no length: scored with length 0
  s.doc_count = 0;       // searched as N = 1
  s.avg_doc_len = 0.0f;  // searched as L = 1
  const float idf = std::log(((1.0f - 1.0f) + 0.5f) / (1.0f + 0.5f) + 1.0f);
  auto expect = [&](float dl, float tf) {
    const float norm = 1.2f * ((1.0f - 0.75f) + 0.75f * dl / 1.0f);
    return 0.0f + idf * ((1.2f + 1.0f) * tf) / (norm + tf);
  };
  auto c = bm25_search(s, "t", 10);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.ids, (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(c.scores[0], expect(0, 2));
  EXPECT_EQ(c.scores[1], expect(5, 1));

  // A NaN average counts as 1 too; a missing doc_freqs entry counts as df 0.
  s.avg_doc_len = std::numeric_limits<float>::quiet_NaN();
  s.doc_freqs.clear();
  const float idf0 = std::log(((1.0f - 0.0f) + 0.5f) / (0.0f + 0.5f) + 1.0f);
  c = bm25_search(s, "t t", 1);
  ASSERT_EQ(c.size(), 1u);
  const float norm = 1.2f * ((1.0f - 0.75f) + 0.0f);
  EXPECT_EQ(c.scores[0], 0.0f + (idf0 * 2.0f) * ((1.2f + 1.0f) * 2.0f) / (norm + 2.0f));
}

TEST(Bm25SearchTest, UnsortedListsAreSearchedSorted) {
  Bm25Snapshot s;
  s.postings["t"] = {{9, 1}, {2, 1}, {5, 3}};
  s.postings["u"] = {{5, 1}};
  s.doc_freqs = {{"t", 3}, {"u", 1}};
  s.doc_lengths = {{2, 1}, {5, 4}, {9, 1}};
  s.doc_count = 3;
  s.avg_doc_len = 2.0f;
  const auto got = bm25_search(s, "t u", 10);
  EXPECT_EQ(got, brute_bm25(s, "t u", 10));
  EXPECT_EQ(got.ids.front(), 5u);
}

TEST(Bm25SearchTest, EqualScoresComeSmallerIdFirstAndTiesAtKKeepSmallerIds) {
  Bm25Builder b;
  for (uint64_t id : {40, 10, 30, 20}) b.add(id, "same words here");
  b.add(50, "other");
  const Bm25Snapshot s = std::move(b).finish();
  auto c = bm25_search(s, "same", 3);
  EXPECT_EQ(c.ids, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(c.scores[0], c.scores[2]);
}

TEST(Bm25SearchTest, OnlyTheThirtyTwoHighestIdfTermsTakePart) {
  // Term qK occurs in K + 1 documents, so its idf falls with K. The query holds 40 of them.
  Bm25Builder b;
  std::string query;
  for (int k = 0; k < 40; ++k) {
    query += "q" + std::to_string(k) + " ";
    for (int j = 0; j <= k; ++j) b.add(static_cast<uint64_t>(k * 100 + j), "q" + std::to_string(k) + " pad");
  }
  const Bm25Snapshot s = std::move(b).finish();
  const auto c = bm25_search(s, query, 10000);
  EXPECT_EQ(c, brute_bm25(s, query, 10000));
  std::set<uint64_t> terms_hit;
  for (uint64_t id : c.ids) terms_hit.insert(id / 100);
  EXPECT_EQ(terms_hit.size(), 32u);
  EXPECT_EQ(*terms_hit.rbegin(), 31u);  // q32..q39 (most frequent) left out
}

// The pruned search agrees with exhaustive scoring: bit for bit where term scores are added in an order
// that cannot matter (one or two terms), and to rounding otherwise.
TEST(Bm25SearchTest, MatchesBruteForceOnRandomCorpus) {
  const auto docs = random_corpus(3, 3000, 400, 40);
  const Bm25Snapshot s = snapshot_of(docs);
  std::mt19937 rng(5);
  int checked = 0;
  for (int q = 0; q < 300; ++q) {
    const size_t nterms = 1 + rng() % (q % 4 == 0 ? 40 : 6);
    std::string query;
    for (size_t i = 0; i < nterms; ++i) query += "w" + std::to_string(rng() % 420) + " ";
    const size_t k = 1 + rng() % 40;
    const float k1 = q % 3 == 0 ? 0.9f : kBm25K1;
    const float bb = q % 3 == 0 ? 0.4f : kBm25B;
    const auto got = bm25_search(s, query, k, k1, bb);
    const auto want = brute_bm25(s, query, k, k1, bb);
    std::set<std::string> distinct;
    for (const auto& t : tokenize(query))
      if (s.postings.count(t)) distinct.insert(t);
    if (distinct.size() <= 2) {
      EXPECT_EQ(got, want) << query;
    } else {
      ASSERT_EQ(got.size(), want.size()) << query;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got.scores[i], want.scores[i], 1e-5f) << query;
    }
    EXPECT_EQ(got, testing::literal_wand_bm25(s, query, k, k1, bb)) << query;
    checked += !want.empty();
  }
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace quelmar::sparse
