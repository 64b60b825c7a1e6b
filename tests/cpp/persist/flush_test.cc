/*
 * Tests the flush path. A batch becomes a numbered Parquet segment and a `segment_meta` record in
 * the manifest. It also gets a BM25 sidecar with a lexicon, plus vector sidecars when the
 * embeddings share one length. An ordinary flush checkpoints and retires the log. The bulk flags
 * skip the sidecars and leave the flush records in the log without a checkpoint. Further cases
 * cover `add_and_flush` from a corpus, record ranges for explicit ids, and a rejected table name.
 */
#include "quelmar/persist/table_flush.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/tables.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/wal.h"

namespace quelmar::persist {
namespace {

using detail::FlushStep;

class FlushTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  // A listing that fails, such as for a missing directory, yields an empty list, so "no directory"
  // and "no files" compare the same.
  std::vector<std::string> index_files() {
    auto names = util::list_dir(storage::indexes_dir(db(), "t"));
    return names.is_ok() ? *names : std::vector<std::string>{};
  }
  TestDir dir_;
};

TEST_F(FlushTest, FirstSegmentRecordAndFiles) {
  // The batch's first-id argument, 10, matches the explicit ids 10..12, and the first segment of a
  // table is seg_00001.
  auto name = flush_batch_with_opts(db(), "t", {columnar(10, "a b"), columnar(11, "b c"), columnar(12, "c d")}, 10, {});
  ASSERT_TRUE(name.is_ok()) << name.message();
  EXPECT_EQ(*name, "seg_00001.parquet");
  auto m = must_load_manifest(db(), "t");
  ASSERT_EQ(m.segment_meta.size(), 1u);
  const auto& meta = m.segment_meta[0];
  EXPECT_EQ(meta.file, "seg_00001.parquet");
  EXPECT_EQ(meta.min_id, 10u);
  EXPECT_EQ(meta.max_id, 12u);
  EXPECT_EQ(meta.row_count, 3u);
  // Generation counts flushes per table: 1 here and 2 for the next segment.
  EXPECT_EQ(meta.generation, 1u);
  EXPECT_EQ(meta.deleted_count, 0u);
  EXPECT_GT(meta.byte_size, 0u);
  EXPECT_GT(meta.created_at, 0u);
  // Without embeddings only the BM25 sidecar and its lexicon are written.
  EXPECT_EQ(index_files(), (std::vector<std::string>{"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin"}));
  // The checkpoint retired the flush log.
  EXPECT_FALSE(util::path_exists(storage::flush_log_path(db(), "t")));
  EXPECT_TRUE(util::path_exists(storage::checkpoint_path(db(), "t")));
  // The segment must round-trip the docs exactly and in their original order.
  EXPECT_EQ(*storage::read_segment(segment_path(db(), "t", *name)),
            (std::vector<storage::ColumnarDoc>{columnar(10, "a b"), columnar(11, "b c"), columnar(12, "c d")}));

  EXPECT_EQ(*flush_batch_with_opts(db(), "t", {columnar(13, "e")}, 13, {}), "seg_00002.parquet");
  EXPECT_EQ(must_load_manifest(db(), "t").segment_meta[1].generation, 2u);
  // An ordinary flush rejects an empty batch, whereas the bulk disk-only flush returns 0 for one.
  EXPECT_EQ(flush_batch_with_opts(db(), "t", {}, 14, {}).message(), "flush_batch: empty docs");
}

TEST_F(FlushTest, VectorSidecarsFollowTheEmbeddings) {
  // Doc 1 has no embedding, yet the vector files are still written because docs 0 and 2 share
  // length 2.
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(0, "a", std::vector<float>{1, 2}), columnar(1, "b"),
                                                columnar(2, "c", std::vector<float>{3, 4})},
                                    0, {})
                  .is_ok());
  EXPECT_EQ(index_files(), (std::vector<std::string>{"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin",
                                                     "seg_00001.vectors.bin", "seg_00001.vectors.q.bin"}));
  // Embeddings of different lengths: no vector files, and the flush still succeeds.
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(3, "d", std::vector<float>{1, 2}),
                                                columnar(4, "e", std::vector<float>{1, 2, 3})},
                                    3, {})
                  .is_ok());
  EXPECT_FALSE(util::path_exists(segment_vectors_bin_path(db(), "t", "seg_00002.parquet")));
  EXPECT_FALSE(util::path_exists(segment_quant_bin_path(db(), "t", "seg_00002.parquet")));
}

TEST_F(FlushTest, BulkFlagsSkipSidecarsAndDeferTheCheckpoint) {
  const auto bulk = core::IngestFlags::all_set();
  // With first id 5, "x" and "y" get ids 5 and 6. The empty batch below writes no segment, so the
  // log holds only two records, each holding a segment name, a first id and a count.
  auto n = flush_ingest_batch_disk_only(db(), "t", 5, {ingest("x", std::vector<float>{1}), ingest("y")}, bulk);
  ASSERT_TRUE(n.is_ok()) << n.message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*flush_ingest_batch_disk_only(db(), "t", 7, {ingest("z")}, bulk), 1u);
  EXPECT_EQ(*flush_ingest_batch_disk_only(db(), "t", 8, {}, bulk), 0u);
  EXPECT_TRUE(index_files().empty());  // no BM25, no vector sidecars
  auto log = storage::read_flushes(db(), "t");
  ASSERT_TRUE(log.is_ok());
  EXPECT_EQ(*log, (std::vector<storage::WalFlushRecord>{{"seg_00001.parquet", 5, 2}, {"seg_00002.parquet", 7, 1}}));
  // The bulk flags defer the checkpoint, so no checkpoint file exists yet.
  EXPECT_FALSE(util::path_exists(storage::checkpoint_path(db(), "t")));
  auto docs = storage::read_segment(segment_path(db(), "t", "seg_00001.parquet"));
  ASSERT_TRUE(docs.is_ok());
  EXPECT_EQ((*docs)[1].id, 6u);
  EXPECT_EQ((*docs)[0].embedding, (std::vector<float>{1}));
}

TEST_F(FlushTest, FlushNewDocsTakesTheCorpusDocsSinceTheFirstNewId) {
  index::CorpusStore corpus;
  core::IngestFlags no_compaction;
  no_compaction.skip_compaction = true;
  ASSERT_TRUE(add_and_flush(db(), "t", corpus, {ingest("one"), ingest("two")}, no_compaction).is_ok());
  // `add_and_flush` numbers docs from 0, so "three" gets id 2 and the second segment spans 2..2.
  ASSERT_TRUE(add_and_flush(db(), "t", corpus, {ingest("three")}, no_compaction).is_ok());
  auto m = must_load_manifest(db(), "t");
  ASSERT_EQ(m.segment_meta.size(), 2u);
  EXPECT_EQ(m.segment_meta[1].min_id, 2u);
  EXPECT_EQ(m.segment_meta[1].max_id, 2u);
  EXPECT_TRUE(util::path_exists(bm25_table_bin_path(db(), "t")));  // table-wide files saved

  core::IngestFlags disk_only = no_compaction;
  disk_only.disk_only = true;
  ASSERT_TRUE(util::remove_file(bm25_table_bin_path(db(), "t")).is_ok());
  // With `disk_only` set, the deleted table-wide BM25 file is not written again.
  ASSERT_TRUE(add_and_flush(db(), "t", corpus, {ingest("four")}, disk_only).is_ok());
  EXPECT_FALSE(util::path_exists(bm25_table_bin_path(db(), "t")));
}

TEST_F(FlushTest, ExplicitIdsOutsideTheBatchRangeKeepTheirRecordRange) {
  // A bulk batch may carry ids of its own; the record must cover the ids actually written.
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(10, "a"), columnar(11, "b"), columnar(4, "c")}, 0,
                                    core::IngestFlags::all_set())
                  .is_ok());
  auto m = must_load_manifest(db(), "t");
  EXPECT_EQ(m.segment_meta[0].min_id, 4u);
  EXPECT_EQ(m.segment_meta[0].max_id, 11u);
}

TEST_F(FlushTest, InvalidTableNameTouchesNothing) {
  // A name that climbs out of the database directory is rejected before anything is created beside
  // it.
  EXPECT_FALSE(flush_batch_with_opts(db(), "../escape", {columnar(0, "a")}, 0, {}).is_ok());
  EXPECT_FALSE(util::path_exists(util::join_path(util::parent_dir(db()), "escape")));
}

}  // namespace
}  // namespace quelmar::persist
