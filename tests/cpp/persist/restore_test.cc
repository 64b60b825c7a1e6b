// Restoring a merged table's in-memory indexes from its sidecar files at load, and rebuilding (and
// saving) what is missing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/tables.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/qbm3_format.h"

namespace quelmar::persist {
namespace {

constexpr int kDocs = 40;  // enough for the table graph (32) and for four partition graphs (8 each)

// Deterministic 4-component vectors: the first runs from -3 to 3 by i % 7, the second from 0 to 2
// by i % 5, and the last, i / 40, differs for each of the 40 ids, so no two vectors coincide.
std::vector<float> vector_of(int i) {
  return {static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5) * 0.5f, 1.0f, static_cast<float>(i) / 40.0f};
}

// Returns 0 when stat fails. An unchanged inode across a reload shows the file was not replaced by
// a new one.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<core::IngestDoc> docs;
    for (int i = 0; i < kDocs; ++i) {
      // Texts alternate "odd" and "even". Every third document, 14 of the 40, gets one
      // learned-sparse term chosen by i % 4 with weight 0.5 + i / 100; for example, i = 9 gives
      // term1 at 0.59.
      core::IngestDoc d = ingest("doc number" + std::to_string(i) + (i % 2 ? " odd" : " even"), vector_of(i));
      if (i % 3 == 0) d.sparse = {{"term" + std::to_string(i % 4), 0.5f + static_cast<float>(i) / 100.0f}};
      docs.push_back(std::move(d));
    }
    // All 40 documents go in one add, so the table's graphs and sidecars are built over a single
    // commit.
    ASSERT_TRUE(add_and_flush(db(), "t", original_, std::move(docs), core::IngestFlags{.skip_compaction = true}).is_ok());
  }
  const std::string& db() const { return dir_.path(); }
  std::unique_ptr<index::CorpusStore> reopen() {
    auto corpus = std::make_unique<index::CorpusStore>();
    auto n = load_table(db(), "t", *corpus, 4, nullptr);
    EXPECT_TRUE(n.is_ok()) << n.message();
    // Every reopen must load all 40 rows, whichever index files a test removed.
    EXPECT_EQ(n.is_ok() ? *n : 0, static_cast<uint64_t>(kDocs));
    return corpus;
  }
  void expect_same_vector_answers(const index::CorpusStore& reopened) {
    // The query points are stored vectors (ids 0, 7 and 19). Ids and scores of the top 5 must
    // match exactly, so rebuilt graphs must answer like the originals.
    for (int q : {0, 7, 19}) {
      const auto query = vector_of(q);
      auto a = original_.vector_search("t", query, 5), b = reopened.vector_search("t", query, 5);
      EXPECT_EQ(a.ids, b.ids) << q;
      EXPECT_EQ(a.scores, b.scores) << q;
    }
  }
  TestDir dir_;
  index::CorpusStore original_;
};

TEST_F(RestoreTest, GraphsAndSparseIndexComeBackFromTheirFiles) {
  // Checks the table graph, the DiskANN graph, the vector file, the sparse file and partition
  // graphs 0 and 3 exist before the reload.
  for (const auto& p : {table_hnsw_bin_path(db(), "t"), table_diskann_bin_path(db(), "t"),
                        table_vectors_bin_path(db(), "t"), sparse_table_bin_path(db(), "t"),
                        segment_hnsw_shard_path(db(), "t", 0), segment_hnsw_shard_path(db(), "t", 3)})
    ASSERT_TRUE(util::path_exists(p)) << p;
  const ino_t hnsw_inode = inode(table_hnsw_bin_path(db(), "t"));

  auto reopened = reopen();
  const index::TableCorpus* a = original_.table("t");
  const index::TableCorpus* b = reopened->table("t");
  ASSERT_TRUE(b->table_hnsw().has_value());
  EXPECT_EQ(*b->table_hnsw(), *a->table_hnsw());
  EXPECT_EQ(*b->diskann_graph(), *a->diskann_graph());
  EXPECT_EQ(b->segment_hnsw(), a->segment_hnsw());
  EXPECT_EQ(inode(table_hnsw_bin_path(db(), "t")), hnsw_inode);  // read, not rewritten
  expect_same_vector_answers(*reopened);

  // Learned-sparse weights are not stored in segments: only "sparse.bin" brings them back.
  const core::SparseWeights query = {{"term1", 1.0f}, {"term2", 2.0f}};
  // Mixes a term carried by many documents (term1) with another (term2) at twice its weight, in
  // SPLADE mode.
  auto s1 = a->sparse_search(query, 5, index::SparseMode::kSplade);
  auto s2 = b->sparse_search(query, 5, index::SparseMode::kSplade);
  EXPECT_FALSE(s1.empty());
  EXPECT_EQ(s1.ids, s2.ids);
  EXPECT_EQ(s1.scores, s2.scores);
}

TEST_F(RestoreTest, MissingTableGraphIsRebuiltBesidePartitionGraphs) {
  // Only the table graph is removed; the partition graphs stay and must still be loaded beside the
  // rebuilt one.
  ASSERT_TRUE(util::remove_file(table_hnsw_bin_path(db(), "t")).is_ok());
  auto reopened = reopen();
  EXPECT_TRUE(reopened->table("t")->table_hnsw().has_value());
  EXPECT_TRUE(util::path_exists(table_hnsw_bin_path(db(), "t")));
  EXPECT_FALSE(reopened->table("t")->segment_hnsw().empty());
  expect_same_vector_answers(*reopened);
}

TEST_F(RestoreTest, MissingGraphFilesAreRebuiltAndSaved) {
  // All four partition shards go, along with both graph files; the vector file stays, and the
  // rebuild works from it.
  for (uint32_t s = 0; s < 4; ++s) ASSERT_TRUE(util::remove_file(segment_hnsw_shard_path(db(), "t", s)).is_ok());
  for (const auto& p : {table_hnsw_bin_path(db(), "t"), table_diskann_bin_path(db(), "t")})
    ASSERT_TRUE(util::remove_file(p).is_ok());
  auto reopened = reopen();
  EXPECT_TRUE(reopened->table("t")->table_hnsw().has_value());
  EXPECT_TRUE(reopened->table("t")->diskann_graph().has_value());  // from "vectors.bin"
  for (const auto& p : {table_hnsw_bin_path(db(), "t"), table_diskann_bin_path(db(), "t"),
                        segment_hnsw_shard_path(db(), "t", 0)})
    EXPECT_TRUE(util::path_exists(p)) << p;
  expect_same_vector_answers(*reopened);
}

TEST_F(RestoreTest, DamagedGraphFileIsRebuilt) {
  // The file exists but its content is not a valid graph; the reload must rebuild it and write
  // over it.
  write_text(table_hnsw_bin_path(db(), "t"), "QHM1 but not a graph");
  auto reopened = reopen();
  EXPECT_TRUE(reopened->table("t")->table_hnsw().has_value());
  EXPECT_NE(*util::read_file(table_hnsw_bin_path(db(), "t")), "QHM1 but not a graph");
  expect_same_vector_answers(*reopened);
}

TEST(RestoreTurboQuant, SegmentsWithCodedVectorsAreInstalled) {
  TestDir dir;
  index::CorpusStore original;
  const core::IngestFlags flags{.skip_compaction = true};
  {
    // The codec variable is set only for the first add, so only the segment holding ids 0 and 1
    // stores coded vectors, and the second add's segment does not.
    ScopedEnv codec("QUELMAR_VECTOR_CODEC", "turboquant_ip");
    ASSERT_TRUE(add_and_flush(dir.path(), "t", original, {ingest("a", vector_of(1)), ingest("b", vector_of(2))}, flags)
                    .is_ok());
  }
  ASSERT_TRUE(add_and_flush(dir.path(), "t", original, {ingest("c", vector_of(3))}, flags).is_ok());
  index::CorpusStore reopened;
  ASSERT_TRUE(load_table(dir.path(), "t", reopened, 4, nullptr).is_ok());
  const auto& segments = reopened.table("t")->turboquant_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].ids, (std::vector<uint64_t>{0, 1}));
  // ip_mode follows from the codec the variable named when the segment was written.
  EXPECT_TRUE(segments[0].ip_mode);
}

TEST(RestoreBm25, TableFileThenRebuildFromMemoryWithoutSegments) {
  TestDir dir;
  ASSERT_TRUE(ensure_table_on_disk(dir.path(), "t").is_ok());  // no segments
  index::CorpusStore corpus;
  corpus.insert_stored("t", 0, ingest("red apple"), 4);
  corpus.insert_stored("t", 1, ingest("green apple"), 4);
  // With no segments there are no merged segment sidecars to restore, so restore_bm25_index must
  // rely on the table file or on memory.
  EXPECT_FALSE(load_merged_segment_bm25_sidecars(dir.path(), "t")->has_value());

  // "bm25.bin" is taken as it is.
  const auto saved = sparse::Bm25Snapshot::from_documents(
      std::vector<std::pair<uint64_t, std::string>>{{9, "only"}}, [](const auto& d) { return d.first; },
      [](const auto& d) -> std::string_view { return d.second; });
  ASSERT_TRUE(sparse::write_qbm3_file(bm25_table_bin_path(dir.path(), "t"), saved).is_ok());
  ASSERT_TRUE(restore_bm25_index(dir.path(), "t", corpus, 4, nullptr).is_ok());
  EXPECT_EQ(sparse::bm25_search(corpus.table("t")->bm25(), "only", 5).ids, (std::vector<uint64_t>{9}));

  // Without it, the index is rebuilt from the documents in memory and saved.
  ASSERT_TRUE(util::remove_file(bm25_table_bin_path(dir.path(), "t")).is_ok());
  ASSERT_TRUE(restore_bm25_index(dir.path(), "t", corpus, 4, nullptr).is_ok());
  // Both in-memory documents contain "apple", so the rebuilt index returns ids 0 and 1.
  EXPECT_EQ(sparse::bm25_search(corpus.table("t")->bm25(), "apple", 5).ids, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(util::path_exists(bm25_table_bin_path(dir.path(), "t")));
  // The rebuild saves only the table-wide file and writes no per-segment sidecars.
  EXPECT_TRUE(list_segment_bm25_bins(dir.path(), "t")->empty());
  EXPECT_FALSE(*table_has_segment_bm25_sidecars(dir.path(), "t"));
}

}  // namespace
}  // namespace quelmar::persist
