/*
 * Checks the index sidecar files kept beside each table segment: which ones a table reports,
 * reading vectors back from the quantized files, and rebuilding missing files while recording
 * progress. The fixture's bulk segments are flushed with every ingest flag set, which leaves them
 * without sidecars, so a rebuild has something to write. read_build_manifest supplies the
 * per-segment records a rebuild leaves behind. TurboQuant settings come from two environment
 * variables, which shape both a flush and a rebuild and are also checked on their own.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/sidecar_rebuild.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/storage/layout.h"

namespace quelmar::persist {
namespace {

const core::IngestFlags kBulk = core::IngestFlags::all_set();

class SidecarsTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  // Two bulk segments (no sidecars): ids 0..1 with vectors, id 2 without.
  void bulk_segments() {
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(0, "alpha", std::vector<float>{1, 0}),
                                                  columnar(1, "beta", std::vector<float>{0, 1})},
                                      0, kBulk)
                    .is_ok());
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(2, "gamma")}, 2, kBulk).is_ok());
  }
  std::vector<SegmentBuildRecord> records() { return read_build_manifest(db(), "t").segments; }
  TestDir dir_;
};

// The listing depends only on which files exist. Placeholder files written in any order are
// reported in a fixed order: bm25, diskann, segment_bm25, segment_vectors, segment_hnsw.
TEST_F(SidecarsTest, IndexListingFollowsTheFiles) {
  EXPECT_TRUE(table_index_sidecars(db(), "t")->empty());
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(0, "a")}, 0, {}).is_ok());
  EXPECT_EQ(*table_index_sidecars(db(), "t"), (std::vector<std::string>{"segment_bm25"}));
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(1, "b", std::vector<float>{1})}, 1, {}).is_ok());
  EXPECT_EQ(*table_index_sidecars(db(), "t"), (std::vector<std::string>{"segment_bm25", "segment_vectors"}));
  EXPECT_TRUE(*table_has_quant_sidecars(db(), "t"));
  EXPECT_FALSE(*table_has_turboquant_sidecars(db(), "t"));
  write_text(bm25_table_bin_path(db(), "t"), "x");
  write_text(table_diskann_bin_path(db(), "t"), "x");
  write_text(segment_hnsw_shard_path(db(), "t", 3), "x");
  EXPECT_EQ(*table_index_sidecars(db(), "t"),
            (std::vector<std::string>{"bm25", "diskann", "segment_bm25", "segment_vectors", "segment_hnsw"}));
  EXPECT_TRUE(table_has_diskann_sidecar(db(), "t"));
  EXPECT_TRUE(table_has_segment_hnsw_sidecars(db(), "t"));
  // The shard number is zero-padded to two digits.
  EXPECT_EQ(util::file_name(segment_hnsw_shard_path(db(), "t", 3)), "shard_03.hnsw.bin");
}

TEST_F(SidecarsTest, VectorsForIdsFromTheQuantizedFiles) {
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(0, "a", std::vector<float>{0.5f, -1}), columnar(1, "b")}, 0, {})
                  .is_ok());
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(2, "c", std::vector<float>{2, 4})}, 2, {}).is_ok());
  // Only ids with stored vectors come back, keyed by id: 1 has no vector and 99 does not exist.
  // Values are approximate because they are read from quantized files.
  auto got = load_vectors_for_ids(db(), "t", {2, 0, 1, 99});
  ASSERT_TRUE(got.is_ok()) << got.message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ(got->at(0).size(), 2u);
  EXPECT_NEAR(got->at(0)[0], 0.5f, 0.01f);
  EXPECT_NEAR(got->at(2)[1], 4.0f, 0.02f);
  // A damaged file is written again from its segment.
  write_text(segment_quant_bin_path(db(), "t", "seg_00002.parquet"), "junk");
  got = load_vectors_for_ids(db(), "t", {2});
  ASSERT_TRUE(got.is_ok()) << got.message();
  EXPECT_NEAR(got->at(2)[1], 4.0f, 0.02f);
  EXPECT_NE(*util::read_file(segment_quant_bin_path(db(), "t", "seg_00002.parquet")), "junk");
}

TEST_F(SidecarsTest, RebuildWritesMissingFilesAndRecordsProgress) {
  bulk_segments();
  // Dense-only rebuild: the second flag set, the first and last clear.
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", false, true, false, false).is_ok());
  // Dense only: vector files for the segment with vectors, no BM25, sparse_done false everywhere.
  EXPECT_TRUE(util::path_exists(segment_vectors_bin_path(db(), "t", "seg_00001.parquet")));
  EXPECT_TRUE(util::path_exists(segment_quant_bin_path(db(), "t", "seg_00001.parquet")));
  EXPECT_FALSE(util::path_exists(segment_vectors_bin_path(db(), "t", "seg_00002.parquet")));
  EXPECT_FALSE(util::path_exists(segment_bm25_bin_path(db(), "t", "seg_00001.parquet")));
  for (const auto& r : records()) EXPECT_FALSE(r.sparse_done) << r.segment;
  EXPECT_EQ(records().size(), 2u);
  // The last flag was clear here, so no build status was written.
  EXPECT_FALSE(read_index_build_status(db(), "t").has_value());  // no progress asked

  // The first flag brings the BM25 files, and with the last flag set a Ready status is recorded.
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", true, false, true, true).is_ok());
  for (const auto& r : records()) EXPECT_TRUE(r.sparse_done) << r.segment;
  EXPECT_TRUE(util::path_exists(segment_bm25_lex_path(db(), "t", "seg_00002.parquet")));
  auto status = read_index_build_status(db(), "t");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, IndexBuildState::Ready);

  // Incremental over unchanged segments: nothing is rewritten, every segment still reported done.
  const std::string bm25 = segment_bm25_bin_path(db(), "t", "seg_00001.parquet");
  struct stat st_before {};
  // The inode is recorded so a file replaced by the rebuild would show up as changed.
  ASSERT_EQ(::stat(bm25.c_str(), &st_before), 0);
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", true, false, true, false).is_ok());
  struct stat st_after {};
  ASSERT_EQ(::stat(bm25.c_str(), &st_after), 0);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);  // replaced files get a new inode
  EXPECT_EQ(records().size(), 2u);
  for (const auto& r : records()) EXPECT_TRUE(r.sparse_done);

  // A vector file is never rewritten by a rebuild.
  write_text(segment_vectors_bin_path(db(), "t", "seg_00001.parquet"), "kept");
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", true, true, false, false).is_ok());
  EXPECT_EQ(*util::read_file(segment_vectors_bin_path(db(), "t", "seg_00001.parquet")), "kept");
}

TEST_F(SidecarsTest, RebuildErrorLeavesTheBuildManifest) {
  bulk_segments();
  write_text(segment_path(db(), "t", "seg_00002.parquet"), "not parquet");
  // The unreadable parquet makes the rebuild fail, and the build manifest is left without records.
  EXPECT_FALSE(rebuild_segment_sidecars_with_progress(db(), "t", true, true, false, false).is_ok());
  EXPECT_TRUE(records().empty());
  // The last flag is set, but nothing else is asked, so no status is written.
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", false, false, false, true).is_ok());  // nothing asked
  EXPECT_FALSE(read_index_build_status(db(), "t").has_value());
}

TEST_F(SidecarsTest, TurboQuantSidecarsWhenConfigured) {
  const std::vector<storage::ColumnarDoc> docs = {columnar(0, "a", std::vector<float>{1, 0, 0}),
                                                  columnar(1, "b", std::vector<float>{0, 1, 0})};
  {
    // The first segment is flushed under the codec with 7 bits; the second, below, is flushed
    // without it and gets no TurboQuant file.
    ScopedEnv codec("QUELMAR_VECTOR_CODEC", "turboquant_mse");
    ScopedEnv bits("QUELMAR_TURBOQUANT_BITS", "7");
    ASSERT_TRUE(flush_batch_with_opts(db(), "t", docs, 0, {}).is_ok());
  }
  ASSERT_TRUE(flush_batch_with_opts(db(), "t", {columnar(2, "c", std::vector<float>{0, 0, 1})}, 2, {}).is_ok());
  EXPECT_TRUE(*table_has_turboquant_sidecars(db(), "t"));
  EXPECT_FALSE(util::path_exists(segment_turboquant_bin_path(db(), "t", "seg_00002.parquet")));
  auto snaps = load_turboquant_sidecars(db(), "t");
  ASSERT_TRUE(snaps.is_ok()) << snaps.message();
  ASSERT_EQ(snaps->size(), 1u);
  // The 7 requested bits were stored as 4.
  EXPECT_EQ((*snaps)[0].mse_bits, 4u);
  EXPECT_EQ((*snaps)[0].ids, (std::vector<uint64_t>{0, 1}));

  // A rebuild under the setting writes the missing file of the other segment, with the clamped bits.
  ScopedEnv codec("QUELMAR_VECTOR_CODEC", "turboquant_mse");
  ScopedEnv bits("QUELMAR_TURBOQUANT_BITS", "1");
  // This rebuild writes only the missing second file, with 1 bit raised to 2.
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(db(), "t", false, true, false, false).is_ok());
  snaps = load_turboquant_sidecars(db(), "t");
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].mse_bits, 4u);  // existing vector files are never rewritten
  EXPECT_EQ((*snaps)[1].mse_bits, 2u);
}

TEST(TurboQuantConfig, FromTheEnvironment) {
  struct Case {
    const char* codec;
    const char* bits;
    std::optional<TurboQuantConfig> want;
  };
  // The codec must be exactly turboquant_ip or turboquant_mse. The ip codec gives 3 bits, and mse
  // bits map 7 to 4, 1 to 2 and "+2" to 2, while 256 and "x" give 3.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"turboquant", nullptr, std::nullopt},
      {"TURBOQUANT_IP", nullptr, std::nullopt},
      {"turboquant_ip", nullptr, TurboQuantConfig{true, 3}},
      {"turboquant_mse", "7", TurboQuantConfig{false, 4}},
      {"turboquant_mse", "1", TurboQuantConfig{false, 2}},
      {"turboquant_mse", "+2", TurboQuantConfig{false, 2}},
      {"turboquant_mse", "256", TurboQuantConfig{false, 3}},
      {"turboquant_mse", "x", TurboQuantConfig{false, 3}},
  };
  for (const auto& c : cases) {
    ScopedEnv codec("QUELMAR_VECTOR_CODEC", c.codec);
    ScopedEnv bits("QUELMAR_TURBOQUANT_BITS", c.bits);
    EXPECT_EQ(turboquant_config(), c.want) << (c.codec ? c.codec : "-") << " " << (c.bits ? c.bits : "-");
  }
}

}  // namespace
}  // namespace quelmar::persist
