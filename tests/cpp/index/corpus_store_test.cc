/*
 * Tests CorpusStore and the TableCorpus it holds per table name: how ids and segments are
 * assigned, which indexes each ingest path feeds, how reads answer for absent tables, and how
 * filters, chain neighbours, query expansion and per-segment BM25 read the stored documents.
 * Documents go in through add_documents(table, docs, segment count, flags), which assigns ids, or
 * through insert_stored(table, id, doc, segment count), which takes an explicit id. Each test then
 * checks reads against hand-traced results or, for rankings and neighbours, against a direct
 * sparse::bm25_search or a naive edge scan.
 */
#include "quelmar/index/corpus_store.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quelmar/sparse/bm25_search.h"

namespace quelmar::index {
namespace {

using core::CandidateSet;
using core::IngestDoc;
using core::IngestFlags;

// Only text and metadata are set; embedding and sparse weights keep their defaults, so these
// documents reach neither the vector nor the learned sparse index.
IngestDoc text_doc(std::string text, core::Metadata meta = {}) {
  IngestDoc d;
  d.text = std::move(text);
  d.metadata = std::move(meta);
  return d;
}

// Every text shares the token "doc", so all n documents become BM25 hits for it.
std::vector<IngestDoc> numbered_docs(size_t n) {
  std::vector<IngestDoc> docs;
  for (size_t i = 0; i < n; ++i) docs.push_back(text_doc("doc " + std::to_string(i)));
  return docs;
}

// Keeps the order of the input, so tests can compare both the set and the order of returned ids.
std::vector<DocId> ids_of(const std::vector<IdDoc>& docs) {
  std::vector<DocId> ids;
  for (const auto& d : docs) ids.push_back(d.first);
  return ids;
}

TEST(CorpusStore, IdsStartAtZeroAndContinueAcrossBatchesAndLoads) {
  CorpusStore store;
  EXPECT_EQ(store.next_id("t"), 0u);
  // add_documents returns how many documents it added; the third argument is the segment count.
  EXPECT_EQ(store.add_documents("t", numbered_docs(3), 4, {}), 3u);
  EXPECT_EQ(store.add_documents("t", numbered_docs(2), 4, {}), 2u);
  EXPECT_EQ(ids_of(store.all_documents("t")), (std::vector<DocId>{0, 1, 2, 3, 4}));
  EXPECT_EQ(store.next_id("t"), 5u);

  // A table loaded from disk continues after its largest id, whatever the load order.
  store.insert_stored("loaded", 41, text_doc("x"), 4);
  // Inserting a smaller id afterwards leaves the counter at largest id plus one, 41 + 1 = 42.
  store.insert_stored("loaded", 7, text_doc("y"), 4);
  EXPECT_EQ(store.next_id("loaded"), 42u);
  store.add_documents("loaded", numbered_docs(1), 4, {});
  // all_documents lists ids ascending even though 41 was inserted before 7.
  EXPECT_EQ(ids_of(store.all_documents("loaded")), (std::vector<DocId>{7, 41, 42}));

  // insert_stored touches no index, but the first embedding still fixes the vector dim.
  EXPECT_EQ(store.table("loaded")->bm25().doc_count(), 1u);
  EXPECT_FALSE(store.vector_dim("loaded"));
  // The first embedding has three values, which fixes the dimension at 3; the two-value embedding
  // that follows does not change it.
  store.insert_stored("loaded", 3, IngestDoc{"v", std::vector<float>{1, 2, 3}, {}, {}}, 4);
  store.insert_stored("loaded", 2, IngestDoc{"w", std::vector<float>{1, 2}, {}, {}}, 4);
  EXPECT_EQ(store.vector_dim("loaded"), 3u);
  // Ids 3 and 2 are below the largest id 42, so the counter stays at 43.
  EXPECT_EQ(store.next_id("loaded"), 43u);
  // add_documents linked 42 to the id just before it, 41, in both directions; none of the
  // insert_stored calls added edges.
  EXPECT_EQ(store.table("loaded")->chain_edges(), (std::vector<std::pair<DocId, DocId>>{{41, 42}, {42, 41}}));
}

TEST(CorpusStore, SegmentIsIdModuloSegmentCount) {
  CorpusStore store;
  store.add_documents("t", numbered_docs(6), 4, {});
  store.add_documents("t", numbered_docs(2), 0, {});  // a zero count acts as one segment
  store.insert_stored("t", 13, text_doc("z"), 3);
  std::vector<uint32_t> segments;
  for (const auto& [id, doc] : store.all_documents("t")) segments.push_back(doc.segment);
  // Trace: ids 0..5 with 4 segments give 0,1,2,3,0,1; ids 6 and 7 with count 0 give 0,0; id 13
  // with 3 segments gives 13 % 3 = 1.
  EXPECT_EQ(segments, (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 0, 0, 1}));
}

TEST(CorpusStore, IngestFlagsSkipIndexes) {
  CorpusStore store;
  IngestFlags flags;
  flags.skip_bm25 = true;
  flags.skip_chain_edges = true;
  // Skip flags only withhold indexing; the documents themselves are still stored, as the size
  // check shows.
  store.add_documents("t", numbered_docs(3), 1, flags);
  const TableCorpus& t = *store.table("t");
  EXPECT_EQ(t.docs().size(), 3u);
  EXPECT_EQ(t.bm25().doc_count(), 0u);
  EXPECT_TRUE(t.chain_edges().empty());

  // A later batch with default flags indexes only its own documents; the first three are not
  // back-filled, so BM25 counts 2.
  store.add_documents("t", numbered_docs(2), 1, {});
  EXPECT_EQ(t.bm25().doc_count(), 2u);
  // Id 3's edges link back to 2 even though 2 itself was inserted without edges.
  EXPECT_EQ(t.chain_edges(), (std::vector<std::pair<DocId, DocId>>{{2, 3}, {3, 2}, {3, 4}, {4, 3}}));
}

TEST(CorpusStore, LearnedSparseWeightsAreIndexedUnlessSkipped) {
  CorpusStore store;
  // Four copies of the same text; only the sparse maps set below differ, with docs[1] left empty.
  std::vector<IngestDoc> docs(4, text_doc("t"));
  docs[0].sparse = {{"cat", 0.5f}, {"dog", 0.0f}};
  docs[2].sparse = {{"dog", 2.0f}};
  docs[3].sparse = {{"cat", 1.5f}};
  IngestFlags skip;
  skip.skip_sparse = true;
  store.add_documents("t", docs, 1, {});
  store.add_documents("skipped", docs, 1, skip);
  const TableCorpus& t = *store.table("t");
  // Documents with an empty map are not added at all.
  EXPECT_EQ(t.sparse_index().doc_count(), 3u);
  // With query weight 1.0 the scores equal the stored "cat" weights, highest first: id 3 at 1.5,
  // then id 0 at 0.5.
  EXPECT_EQ(t.sparse_search({{"cat", 1.0f}}, 10, SparseMode::kSplade), (CandidateSet{{3, 0}, {1.5f, 0.5f}}));
  // skip_sparse leaves the index without postings even though the documents carry sparse maps.
  EXPECT_TRUE(store.table("skipped")->sparse_index().postings().empty());

  // Rebuilding from the stored documents' sparse maps gives the same snapshot as indexing them at
  // ingest.
  store.rebuild_sparse("skipped");
  EXPECT_EQ(store.sparse_snapshot("skipped"), store.sparse_snapshot("t"));
  // Restoring a snapshot under a new name creates that table with the index but no documents.
  store.restore_sparse("restored", *store.sparse_snapshot("t"));
  // Doc 0's zero "dog" weight yields no hit, so only id 2 is returned.
  EXPECT_EQ(store.table("restored")->sparse_search({{"dog", 1.0f}}, 10, SparseMode::kSeismic),
            (CandidateSet{{2}, {2.0f}}));
  // sparse_snapshot returns an empty optional for a table that does not exist.
  EXPECT_FALSE(store.sparse_snapshot("missing"));
}

TEST(CorpusStore, MissingTablesGiveEmptyAnswers) {
  CorpusStore store;
  EXPECT_EQ(store.table("none"), nullptr);
  EXPECT_FALSE(store.vector_dim("none"));
  EXPECT_TRUE(store.all_documents("none").empty());
  EXPECT_TRUE(store.documents_by_ids("none", {0}).empty());
  EXPECT_FALSE(store.doc_metadata_value("none", 0, "f"));
  EXPECT_FALSE(store.any_doc_metadata_eq("none", "f", "v"));
  EXPECT_FALSE(store.bm25_snapshot("none"));
  // With no table, the query comes back exactly as given, case and punctuation included.
  EXPECT_EQ(store.expand_query_terms("none", "Some QUERY!"), "Some QUERY!");
  EXPECT_EQ(store.table("none"), nullptr);  // none of the reads created it

  // Unlike the reads above, rebuild_bm25 creates the table when it is absent.
  store.rebuild_bm25("created");
  EXPECT_NE(store.table("created"), nullptr);
  store.ensure_table("t");
  store.add_documents("t", numbered_docs(2), 1, {});
  store.ensure_table("t");  // an existing table is kept as is
  EXPECT_EQ(store.next_id("t"), 2u);
  // Removing a table also drops its id counter, so a later table of the same name starts again at
  // 0.
  store.remove_table("t");
  EXPECT_EQ(store.table("t"), nullptr);
  EXPECT_EQ(store.next_id("t"), 0u);
}

TEST(CorpusStore, DocumentReads) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  // Metadata "n" alternates "0" and "1"; with two segments, even ids fall in segment 0.
  for (int i = 0; i < 5; ++i) docs.push_back(text_doc("t" + std::to_string(i), {{"n", std::to_string(i % 2)}}));
  store.add_documents("t", std::move(docs), 2, {});

  // The start id is inclusive: documents 3 and 4.
  EXPECT_EQ(ids_of(store.docs_with_ids_since("t", 3)), (std::vector<DocId>{3, 4}));
  EXPECT_EQ(ids_of(store.docs_with_ids_since("t", 9)), std::vector<DocId>{});
  // Results follow the request order, skip the unknown id 99 and repeat the duplicate 4.
  const auto picked = store.documents_by_ids("t", {4, 99, 0, 4});
  EXPECT_EQ(ids_of(picked), (std::vector<DocId>{4, 0, 4}));
  EXPECT_EQ(picked[0].second.text, "t4");
  // Segment is 4 % 2 = 0.
  EXPECT_EQ(picked[0].second.segment, 0u);

  EXPECT_EQ(store.doc_metadata_value("t", 3, "n"), "1");
  EXPECT_FALSE(store.doc_metadata_value("t", 3, "m"));
  EXPECT_FALSE(store.doc_metadata_value("t", 30, "n"));
  EXPECT_TRUE(store.any_doc_metadata_eq("t", "n", "1"));
  EXPECT_FALSE(store.any_doc_metadata_eq("t", "n", "2"));
  // Values compare exactly; a trailing space does not match "1".
  EXPECT_FALSE(store.any_doc_metadata_eq("t", "n", "1 "));
}

TEST(TableCorpus, MetadataFilterMatchesBytesAndStopsAtLimit) {
  CorpusStore store;
  store.add_documents("t",
                      {text_doc("a", {{"lang", "en"}}), text_doc("b", {{"lang", "EN"}}), text_doc("c", {{"lang", "en"}}),
                       text_doc("d", {{"other", "en"}}), text_doc("e", {{"lang", "en"}})},
                      1, {});
  const TableCorpus& t = *store.table("t");
  // Matches are returned in id order with score 1.0 each; "EN" differs in case and "d" lacks the
  // field, so ids 1 and 3 are left out.
  EXPECT_EQ(t.metadata_filter("lang", "en", 10), (CandidateSet{{0, 2, 4}, {1.0f, 1.0f, 1.0f}}));
  // The limit stops the scan after the first two matches.
  EXPECT_EQ(t.metadata_filter("lang", "en", 2).ids, (std::vector<DocId>{0, 2}));
  EXPECT_TRUE(t.metadata_filter("lang", "en", 0).empty());
  // A prefix of the value is no match.
  EXPECT_TRUE(t.metadata_filter("lang", "e", 10).empty());
}

TEST(TableCorpus, NeighborsWalkTheChain) {
  CorpusStore store;
  // With one segment, add_documents chains ids 0-1-...-9 through the id-1 edges.
  store.add_documents("t", numbered_docs(10), 1, {});
  const TableCorpus& t = *store.table("t");
  // Each neighbour scores 0.4 whatever its distance.
  EXPECT_EQ(t.neighbors(5, 1), (CandidateSet{{4, 6}, {0.4f, 0.4f}}));
  // From the chain's end only one side exists, so depth 2 reaches 1 and 2.
  EXPECT_EQ(t.neighbors(0, 2), (CandidateSet{{1, 2}, {0.4f, 0.4f}}));
  // Breadth-first order: both depth-1 neighbours, lower id first, before the depth-2 ones.
  EXPECT_EQ(t.neighbors(5, 2).ids, (std::vector<DocId>{4, 6, 3, 7}));
  // A depth past the chain's end stops at id 0 and never lists the start id.
  EXPECT_EQ(t.neighbors(9, 100).ids, (std::vector<DocId>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(t.neighbors(5, 0).empty());
  // An id with no document gives no neighbours.
  EXPECT_TRUE(t.neighbors(50, 3).empty());
}

// The breadth-first walk exactly as stated: scan the whole edge list for every frontier node.
CandidateSet naive_neighbors(const std::vector<std::pair<DocId, DocId>>& edges, DocId id, uint32_t depth) {
  CandidateSet out;
  // The start id is marked visited up front so it is never emitted.
  std::set<DocId> visited{id};
  std::vector<DocId> frontier{id};
  for (uint32_t level = 0; level < depth; ++level) {
    std::vector<DocId> next;
    for (DocId node : frontier) {
      for (const auto& [a, b] : edges) {
        if (a != node && b != node) continue;
        const DocId other = a == node ? b : a;
        // insert reports false for an id already seen, so each id is emitted once, at the first
        // level that reaches it.
        if (visited.insert(other).second) {
          out.push(other, 0.4f);
          next.push_back(other);
        }
      }
    }
    // Stops early once a level adds nothing, since later levels would scan an empty frontier.
    if (next.empty()) break;
    frontier = next;
  }
  return out;
}

TEST(TableCorpus, NeighborsEqualTheEdgeListScanWithGapsInTheChain) {
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    CorpusStore store;
    // Batches with and without chain edges, and a load from disk in between, leave gaps in the chain.
    for (int batch = 0; batch < 6; ++batch) {
      IngestFlags flags;
      flags.skip_chain_edges = rng() % 3 == 0;
      store.add_documents("t", numbered_docs(1 + rng() % 4), 2, flags);
      // The explicit id can jump up to two past the counter, leaving ids with no document and a
      // document with no edges.
      if (rng() % 4 == 0) store.insert_stored("t", store.next_id("t") + rng() % 3, text_doc("x"), 2);
    }
    const TableCorpus& t = *store.table("t");
    const auto edges = t.chain_edges();
    // The range is inclusive so it also covers an id with no document.
    for (DocId id = 0; id <= t.next_id(); ++id)
      for (uint32_t depth : {0u, 1u, 2u, 5u}) ASSERT_EQ(t.neighbors(id, depth), naive_neighbors(edges, id, depth));
  }
}

TEST(TableCorpus, ExpandQueryTermsAddsLongWordsOfTheBestHits) {
  CorpusStore store;
  store.add_documents("t",
                      {text_doc("fast databases are fast"), text_doc("slow storage systems"),
                       text_doc("fast fast fast Indexes"), text_doc("unrelated words entirely")},
                      1, {});
  // The two hits for "fast" add their words of four bytes or more that the query does not hold yet.
  EXPECT_EQ(store.expand_query_terms("t", "Fast"), "fast indexes databases");
  // With no hit, the query is returned as given.
  EXPECT_EQ(store.expand_query_terms("t", "nothing matches"), "nothing matches");
  // A query with no word tokens yields an empty string rather than the raw text.
  EXPECT_EQ(store.expand_query_terms("t", "!!"), "");
}

TEST(TableCorpus, ExpandQueryTermsReadsOnlyTheThreeBestHits) {
  CorpusStore store;
  store.add_documents("t",
                      {text_doc("key alpha"), text_doc("key key beta"), text_doc("key key key gamma"),
                       text_doc("key key key key delta")},
                      1, {});
  // The three top BM25 hits for "key" in rank order.
  const auto hits = sparse::bm25_search(store.table("t")->bm25(), "key", 3);
  std::string expected = "key";
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  // Ids 0..3 match the order of the texts, so the id indexes the word each hit adds.
  for (DocId id : hits.ids) expected += std::string(" ") + words[id];
  EXPECT_EQ(store.expand_query_terms("t", "key"), expected);
  // Four documents contain "key"; only three are read, so the lowest-ranked one adds no word.
  EXPECT_EQ(hits.size(), 3u);
}

TEST(TableCorpus, SegmentBm25KeepsTheSegmentsHitsInRankOrder) {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  // Different lengths give different scores; every fourth document lacks the term.
  for (int i = 0; i < 12; ++i) {
    // Ids 3, 7 and 11 hold "pear" only and are never hits for "apple".
    std::string text = i % 4 == 3 ? "pear" : "apple";
    for (int w = 0; w < i % 5; ++w) text += " filler";
    docs.push_back(text_doc(text));
  }
  // With three segments, each id's segment is id % 3.
  store.add_documents("t", std::move(docs), 3, {});
  const TableCorpus& t = *store.table("t");
  // A limit of 100 covers every hit, giving the full table ranking.
  const CandidateSet all = sparse::bm25_search(t.bm25(), "apple", 100);
  for (uint32_t seg = 0; seg < 3; ++seg) {
    CandidateSet expected;
    for (size_t i = 0; i < all.size(); ++i)
      if (all.ids[i] % 3 == seg) expected.push(all.ids[i], all.scores[i]);
    EXPECT_EQ(t.segment_bm25("apple", seg, 100), expected);
    // A limit of 2 keeps the segment's top two.
    EXPECT_EQ(t.segment_bm25("apple", seg, 2), expected.slice_range(0, 2));
  }
  // Segment 5 is past the count of 3 and holds no documents.
  EXPECT_TRUE(t.segment_bm25("apple", 5, 10).empty());
  EXPECT_TRUE(t.segment_bm25("apple", 0, 0).empty());
}

TEST(TableCorpus, RebuildAndRestoreBm25) {
  CorpusStore store;
  IngestFlags skip;
  skip.skip_bm25 = true;
  store.add_documents("a", numbered_docs(4), 2, {});
  store.add_documents("b", numbered_docs(4), 2, skip);
  // Rebuilding from the stored texts gives the same snapshot as indexing at ingest.
  store.rebuild_bm25("b");
  EXPECT_EQ(store.bm25_snapshot("b"), store.bm25_snapshot("a"));

  store.restore_bm25("c", *store.bm25_snapshot("a"));
  EXPECT_EQ(store.bm25_snapshot("c"), store.bm25_snapshot("a"));
  // The restored table holds the index but no documents.
  EXPECT_TRUE(store.table("c")->docs().empty());
}

}  // namespace
}  // namespace quelmar::index
