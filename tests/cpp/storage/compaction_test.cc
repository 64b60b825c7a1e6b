/*
 * Checks segment compaction: how CompactPolicy is parsed and sizes map to tiers, how merge
 * candidates are chosen and scored from a table manifest, and full merge runs on real segment
 * files. The CompactionTest fixture writes segments through add_segment, which saves the manifest
 * after each one, so compact_table_segments loads from disk the same state the test built in
 * memory. Merge runs are checked for merged ids, new manifest entries, deleted sources, purged
 * tombstones and schema casts. Failing runs must leave both the manifest and the source files
 * untouched. The last test covers the batch helpers used while merging: id bounds, tombstone
 * filtering and casting to the canonical schema.
 */
#include "quelmar/storage/compaction.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quelmar/storage/compaction_arrow.h"
#include "quelmar/storage/segment.h"
#include "quelmar/storage/segment_arrow.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/files.h"
#include "scoped_env.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

// Builds segment metadata with only the fields that candidate picking reads. The default byte_size
// of 1000 lies far below the tier-0 midpoint, so size scores come out large.
SegmentMeta record(std::string file, uint8_t tier, uint64_t created_at, uint64_t byte_size = 1000) {
  SegmentMeta m;
  m.file = std::move(file);
  m.tier = tier;
  m.created_at = created_at;
  m.byte_size = byte_size;
  return m;
}

// Lists each record in a fresh manifest through push_segment_meta.
TableManifestFile manifest_of(const std::vector<SegmentMeta>& records) {
  TableManifestFile m;
  for (const auto& r : records) m.push_segment_meta(r);
  return m;
}

// Defaults: at most 8 segments, a merge once a tier holds 4 segments, a batch size of 65536 and no
// upper size bound for tier 3.
TEST(CompactPolicyTest, FromEnv) {
  CompactPolicy d = CompactPolicy::from_env();
  EXPECT_EQ(d.max_segments, 8u);
  EXPECT_EQ(d.tier_threshold, 4u);
  EXPECT_EQ(d.batch_size, 65536u);
  EXPECT_EQ(d.tier3_bytes, UINT64_MAX);
  {
    ScopedEnv a("QUELMAR_COMPACT_TIER_THRESHOLD", "2");
    // A leading plus sign is accepted.
    ScopedEnv b("QUELMAR_COMPACT_TIER0_BYTES", "+100");
    EXPECT_EQ(CompactPolicy::from_env().tier_threshold, 2u);
    EXPECT_EQ(CompactPolicy::from_env().tier0_bytes, 100u);
  }
  // Non-numeric, empty, negative, trailing-junk, overflowing and zero values are all rejected, and
  // the default is kept.
  for (const char* bad : {"two", "", "-1", "4x", "99999999999999999999", "0"}) {
    ScopedEnv a("QUELMAR_COMPACT_TIER_THRESHOLD", bad);
    ScopedEnv b("QUELMAR_COMPACT_BATCH_SIZE", bad);
    EXPECT_EQ(CompactPolicy::from_env().tier_threshold, 4u) << bad;
    EXPECT_EQ(CompactPolicy::from_env().batch_size, 65536u) << bad;
  }
  // Unlike the threshold and the batch size, max_segments accepts zero.
  ScopedEnv zero("QUELMAR_COMPACT_MAX_SEGMENTS", "0");
  EXPECT_EQ(CompactPolicy::from_env().max_segments, 0u);
  // Tier 0 ends just below 4194304 bytes, 4194304 starts tier 1, and 67108864 already falls in
  // tier 3.
  EXPECT_EQ(d.size_tier(4194303), 0);
  EXPECT_EQ(d.size_tier(4194304), 1);
  EXPECT_EQ(d.size_tier(67108864), 3);
}

// Creation times run from 100 down to 92, so s8 is the oldest, and groups are formed oldest first.
TEST(CompactPolicyTest, TriggerAndCandidates) {
  const CompactPolicy p;
  std::vector<SegmentMeta> three, four, nine;
  for (int i = 0; i < 9; ++i) {
    // Creation times out of manifest order: the candidates follow the times.
    auto r = record("s" + std::to_string(i), 0, static_cast<uint64_t>(100 - i));
    if (i < 3) three.push_back(r);
    if (i < 4) four.push_back(r);
    nine.push_back(r);
  }
  // Three tier-0 segments stay under the threshold of 4 and a fourth triggers compaction. One
  // segment alone never triggers.
  EXPECT_FALSE(should_compact_tiered(manifest_of(three), "", p));
  EXPECT_TRUE(should_compact_tiered(manifest_of(four), "", p));
  EXPECT_FALSE(should_compact_tiered(manifest_of({record("only", 0, 1)}), "", p));

  // Nine segments give two full groups of four, s8 to s5 and then s4 to s1; s0 is left for a later
  // run.
  auto cands = pick_merge_candidates(manifest_of(nine), "", p, CompactMode::Automatic);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].sources, (std::vector<std::string>{"s8", "s7", "s6", "s5"}));
  EXPECT_EQ(cands[1].sources, (std::vector<std::string>{"s4", "s3", "s2", "s1"}));
  EXPECT_EQ(cands[0].source_tier, 0);
  EXPECT_EQ(cands[0].target_tier, 1);
  // midpoint of tier 0 = 2097152; 2097152 / 1000 + 0 + 4.
  EXPECT_DOUBLE_EQ(cands[0].score, 2097152.0 / 1000.0 + 4.0);

  // Eight segments spread over tiers, no tier reaching four: the trigger holds through max segments,
  // mode 0 falls back to the three oldest, mode 1 merges nothing, mode 2 merges all.
  std::vector<SegmentMeta> spread;
  // Tiers cycle 0, 1, 2, 3, so each tier holds two segments.
  for (int i = 0; i < 8; ++i) spread.push_back(record("t" + std::to_string(i), static_cast<uint8_t>(i % 4), 50 + i));
  const TableManifestFile m = manifest_of(spread);
  // The trigger comes from the eight segments meeting the max_segments limit of 8.
  EXPECT_TRUE(should_compact_tiered(m, "", p));
  auto fallback = pick_merge_candidates(m, "", p, CompactMode::Automatic);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].sources, (std::vector<std::string>{"t0", "t1", "t2"}));
  // The fallback group takes the highest tier among its sources, 2 for t0 to t2, and targets the
  // tier above it.
  EXPECT_EQ(fallback[0].source_tier, 2);
  EXPECT_EQ(fallback[0].target_tier, 3);
  EXPECT_DOUBLE_EQ(fallback[0].score, 0.1);
  EXPECT_TRUE(pick_merge_candidates(m, "", p, CompactMode::Requested).empty());
  auto full = pick_merge_candidates(m, "", p, CompactMode::Full);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].sources.size(), 8u);
  EXPECT_EQ(full[0].target_tier, 3);

  // Scores: small size for the tier, deleted rows and a low tier all raise it.
  CompactPolicy two = p;
  two.tier_threshold = 2;
  std::vector<SegmentMeta> mixed = {record("a", 1, 1, 8000000), record("b", 1, 2, 8000000), record("c", 0, 3, 4000000),
                                    record("d", 0, 4, 4000000)};
  mixed[0].row_count = 10;
  mixed[0].deleted_count = 5;
  auto ranked = pick_merge_candidates(manifest_of(mixed), "", two, CompactMode::Requested);
  ASSERT_EQ(ranked.size(), 2u);
  const double tier1_mid = (4194304.0 + 16777216.0) / 2.0;
  EXPECT_EQ(ranked[0].sources, (std::vector<std::string>{"a", "b"}));
  // For a and b: 10485760 / 8000000 ≈ 1.311, deleted fractions 0.5 and 0 average 0.25, and adding
  // 3 gives ≈ 4.561. For c and d: 2097152 / 4000000 ≈ 0.524, plus 4 gives ≈ 4.524. So the
  // higher-tier pair ranks first.
  EXPECT_DOUBLE_EQ(ranked[0].score, (tier1_mid / 8000000.0 + tier1_mid / 8000000.0) / 2.0 + 0.25 + 3.0);
  EXPECT_EQ(ranked[1].sources, (std::vector<std::string>{"c", "d"}));
  EXPECT_DOUBLE_EQ(ranked[1].score, 2097152.0 / 4000000.0 + 4.0);
}

// Each test gets its own directory; table "t" keeps its segments in segments_dir and its manifest
// at manifest_path.
class CompactionTest : public ::testing::Test {
 protected:
  std::string segments_dir() const { return TableManifestFile::segments_dir(dir_.path(), "t"); }
  std::string manifest_path() const { return TableManifestFile::path_for_table(dir_.path(), "t"); }

  // Writes a segment with the given ids and lists it in the manifest.
  void add_segment(TableManifestFile& m, const std::vector<uint64_t>& ids, uint8_t tier = 0,
                   const core::TypedColumns& types = {}, const Metadata& metadata = {}) {
    // next_segment_name picks the next sequential file name after those already listed.
    const std::string name = next_segment_name(m.segments);
    std::vector<ColumnarDoc> docs;
    for (uint64_t id : ids) docs.push_back(ColumnarDoc{id, "doc " + std::to_string(id), metadata, std::nullopt});
    ASSERT_TRUE(write_segment_with_compression(util::join_path(segments_dir(), name), docs, m.compression, types).is_ok());
    SegmentMeta meta;
    meta.file = name;
    meta.min_id = *std::min_element(ids.begin(), ids.end());
    meta.max_id = *std::max_element(ids.begin(), ids.end());
    meta.tier = tier;
    // created_at follows insertion order, so earlier segments count as older when candidates are
    // grouped.
    meta.created_at = m.segment_meta.size() + 1;
    // byte_size is measured from the written file, and it decides the segment's size tier.
    meta.byte_size = segment_size(segments_dir(), name);
    meta.row_count = ids.size();
    meta.generation = m.next_generation();
    m.push_segment_meta(meta);
    // Saving after each segment lets compaction, which loads the manifest from disk, see the full
    // list.
    ASSERT_TRUE(m.save(manifest_path()).is_ok());
  }

  // Reads a segment back and returns its ids in file order.
  std::vector<uint64_t> ids_of(const std::string& segment) const {
    auto docs = read_segment(util::join_path(segments_dir(), segment));
    EXPECT_TRUE(docs.is_ok()) << docs.message();
    std::vector<uint64_t> out;
    for (const auto& d : *docs) out.push_back(d.id);
    return out;
  }

  // Both ends are inclusive: range(0, 9) yields ten ids.
  static std::vector<uint64_t> range(uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> v;
    for (uint64_t i = lo; i <= hi; ++i) v.push_back(i);
    return v;
  }

  TestDir dir_;
};

// Without a manifest a run succeeds with zero merges. Three tier-0 segments then stay below the
// default threshold of 4.
TEST_F(CompactionTest, NoManifestOrNothingToDo) {
  auto r = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->merges, 0u);
  TableManifestFile m;
  add_segment(m, {1, 2});
  add_segment(m, {3});
  add_segment(m, {4});
  auto none = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Automatic);
  ASSERT_TRUE(none.is_ok());
  EXPECT_EQ(none->merges, 0u);
  EXPECT_EQ(none->segments_before, 3u);
  EXPECT_EQ(none->segments_after, 3u);
}

// Four tier-0 segments, seg_00001 to seg_00004, reach the threshold and merge into one. The new
// file takes the next name and generation 5.
TEST_F(CompactionTest, FourTierZeroSegmentsMergeIntoOne) {
  TableManifestFile m;
  m.compression = core::CompressionConfig{true, 0};
  for (uint64_t s = 0; s < 4; ++s) add_segment(m, range(s * 10, s * 10 + 9));
  auto r = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Automatic);
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->merges, 1u);
  EXPECT_EQ(r->segments_before, 4u);
  EXPECT_EQ(r->segments_after, 1u);
  EXPECT_EQ(r->removed.size(), 4u);
  EXPECT_EQ(r->added, std::vector<std::string>{"seg_00005.parquet"});
  EXPECT_EQ(r->added_with_tiers[0].second, 1);

  auto after = TableManifestFile::load(manifest_path());
  ASSERT_TRUE(after.is_ok());
  ASSERT_EQ(after->segment_meta.size(), 1u);
  const SegmentMeta& merged = after->segment_meta[0];
  EXPECT_EQ(merged.file, "seg_00005.parquet");
  EXPECT_EQ(merged.min_id, 0u);
  EXPECT_EQ(merged.max_id, 39u);
  EXPECT_EQ(merged.row_count, 40u);
  EXPECT_EQ(merged.generation, 5u);
  EXPECT_GE(merged.tier, 1);
  EXPECT_EQ(merged.byte_size, segment_size(segments_dir(), merged.file));
  // segment_id_ranges is rebuilt from the merged segment's bounds.
  EXPECT_EQ(after->segment_id_ranges, (std::vector<SegmentIdRange>{{"seg_00005.parquet", 0, 39}}));
  EXPECT_EQ(ids_of("seg_00005.parquet"), range(0, 39));
  // The source files are deleted once the manifest lists the merged segment.
  for (const auto& gone : r->removed) EXPECT_FALSE(util::path_exists(util::join_path(segments_dir(), gone)));
}

// Tombstone 500 matches no row, so it survives. Rows 5 and 150 are dropped, leaving 198 of 200.
TEST_F(CompactionTest, TombstonedRowsAreDroppedAndLeaveTheFile) {
  TableManifestFile m;
  add_segment(m, range(1, 100));
  add_segment(m, range(101, 200));
  ASSERT_TRUE(save_tombstones(dir_.path(), "t", {5, 150, 500}).is_ok());
  auto r = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_TRUE(r.is_ok()) << r.message();
  auto after = *TableManifestFile::load(manifest_path());
  ASSERT_EQ(after.segment_meta.size(), 1u);
  EXPECT_EQ(after.segment_meta[0].row_count, 198u);
  EXPECT_EQ(after.segment_meta[0].min_id, 1u);
  EXPECT_EQ(after.segment_meta[0].max_id, 200u);
  // Full mode targets tier 3. deleted_count is 0 because dropped rows are never written.
  EXPECT_EQ(after.segment_meta[0].tier, 3);
  EXPECT_EQ(after.segment_meta[0].deleted_count, 0u);
  const auto ids = ids_of(after.segments[0]);
  EXPECT_EQ(ids.size(), 198u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5u) + std::count(ids.begin(), ids.end(), 150u), 0);
  EXPECT_EQ(load_tombstones(dir_.path(), "t"), (TombstoneSet{500}));

  // When every tombstone is purged the file goes away.
  add_segment(after, range(201, 210));
  // save_tombstones replaces the whole set with {205}; merging drops row 205, so no tombstone
  // remains.
  ASSERT_TRUE(save_tombstones(dir_.path(), "t", {205}).is_ok());
  ASSERT_TRUE(compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full).is_ok());
  EXPECT_FALSE(util::path_exists(tombstones_path(dir_.path(), "t")));
}

TEST_F(CompactionTest, OnlyTheTombstonesOfDroppedRowsArePurged) {
  // The two tier-0 segments merge; the tier-1 segment between them in id order stays. Its deleted row 15
  // lies inside the merge's id span but was not dropped by it: the tombstone must stay.
  TableManifestFile m;
  add_segment(m, range(0, 9));
  add_segment(m, range(10, 19), /*tier=*/1);
  add_segment(m, range(20, 29));
  ASSERT_TRUE(save_tombstones(dir_.path(), "t", {5, 15, 25}).is_ok());
  // Threshold 2 lets the two tier-0 segments form a pair; Requested mode merges tier candidates
  // without the oldest-three fallback.
  CompactPolicy pairs;
  pairs.tier_threshold = 2;
  auto r = compact_table_segments(dir_.path(), "t", pairs, CompactMode::Requested);
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->removed, (std::vector<std::string>{"seg_00001.parquet", "seg_00003.parquet"}));
  EXPECT_EQ(load_tombstones(dir_.path(), "t"), (TombstoneSet{15}));
  const auto ids = ids_of(r->added[0]);
  // 20 source rows minus ids 5 and 25.
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5u) + std::count(ids.begin(), ids.end(), 25u), 0);
}

TEST_F(CompactionTest, InterleavedAndDuplicateIdsComeOutSorted) {
  TableManifestFile m;
  add_segment(m, range(1, 10));
  add_segment(m, range(5, 15));  // ids 5..10 are in both sources
  CompactPolicy small_batches;
  // A batch size of 3 splits each source into many batches, so the merge must keep order across
  // batch boundaries.
  small_batches.batch_size = 3;
  auto r = compact_table_segments(dir_.path(), "t", small_batches, CompactMode::Full);
  ASSERT_TRUE(r.is_ok()) << r.message();
  const auto ids = ids_of(r->added[0]);
  // Duplicates are kept: 10 and 11 ids give 21.
  EXPECT_EQ(ids.size(), 21u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 15u);

  // A bulk-loaded source whose explicit ids are out of order still merges completely.
  TableManifestFile m2;
  add_segment(m2, {10, 11, 4});
  add_segment(m2, {1, 2, 3});
  auto r2 = compact_table_segments(dir_.path(), "t", small_batches, CompactMode::Full);
  ASSERT_TRUE(r2.is_ok()) << r2.message();
  auto ids2 = ids_of(r2->added[0]);
  // Only completeness is checked here, so the ids are sorted before comparing.
  std::sort(ids2.begin(), ids2.end());
  EXPECT_EQ(ids2, (std::vector<uint64_t>{1, 2, 3, 4, 10, 11}));
}

TEST_F(CompactionTest, FullCompactionCastsToCurrentSchema) {
  TableManifestFile m;
  // Both segments store year as text; the manifest's type for year then changes to Int before
  // compaction.
  const core::TypedColumns as_text = {{"year", core::ColumnTypeSpec{core::ColumnType::Text, std::nullopt}}};
  add_segment(m, {1, 2}, 0, as_text, {{"year", "2020"}});
  add_segment(m, {3}, 0, as_text, {{"year", "1999"}});
  m.set_column_types({{"year", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}});
  ASSERT_TRUE(m.save(manifest_path()).is_ok());
  auto r = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_TRUE(r.is_ok()) << r.message();
  auto reader = open_parquet(util::join_path(segments_dir(), r->added[0]));
  ASSERT_TRUE(reader.is_ok());
  std::shared_ptr<arrow::Schema> schema;
  ASSERT_TRUE((*reader)->GetSchema(&schema).ok());
  // The merged file stores year as a 64-bit integer column.
  EXPECT_EQ(schema->GetFieldByName("year")->type()->id(), arrow::Type::INT64);
  auto docs = read_segment(util::join_path(segments_dir(), r->added[0]));
  ASSERT_TRUE(docs.is_ok());
  // Reading back turns the integer into text in metadata; index 2 holds id 3.
  EXPECT_EQ((*docs)[2].metadata.at("year"), "1999");
}

TEST_F(CompactionTest, FailedRunLeavesManifestAndSources) {
  TableManifestFile m;
  add_segment(m, {1, 2});  // legacy layout: no "year" column
  add_segment(m, {3, 4});
  m.set_column_types({{"year", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}});
  ASSERT_TRUE(m.save(manifest_path()).is_ok());
  // The raw manifest bytes are kept to show that a failed run rewrites nothing.
  const std::string before = *util::read_file(manifest_path());

  auto r = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message(), "merge: source batch missing column 'year'");
  EXPECT_EQ(*util::read_file(manifest_path()), before);
  // Both sources still hold their two rows.
  for (const auto& s : m.segments) EXPECT_EQ(ids_of(s).size(), 2u);

  // A missing source stops the run before anything is written.
  ASSERT_TRUE(util::remove_file(util::join_path(segments_dir(), m.segments[1])).is_ok());
  // Column types are cleared so that this run fails only on the missing file.
  m.set_column_types({});
  ASSERT_TRUE(m.save(manifest_path()).is_ok());
  auto missing = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.message(), "missing segment file seg_00002.parquet");
  EXPECT_EQ(TableManifestFile::load(manifest_path())->segments.size(), 2u);

  // A damaged source fails the merge instead of being left out.
  ASSERT_TRUE(util::replace_file(util::join_path(segments_dir(), m.segments[1]), "garbage", "tmp").is_ok());
  EXPECT_FALSE(compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full).is_ok());
  EXPECT_EQ(TableManifestFile::load(manifest_path())->segments, m.segments);

  // So does one bit flipped inside a page: the page checksum names the file and its row group, and the
  // damage is never rewritten into a merged segment that would carry it as good data.
  const std::string second = util::join_path(segments_dir(), m.segments[1]);
  // The source is rewritten as a valid segment, so the flipped bit below is the only damage.
  ASSERT_TRUE(write_segment_with_compression(second, {ColumnarDoc{3, "doc 3", {}, std::nullopt},
                                                      ColumnarDoc{4, "doc 4", {}, std::nullopt}},
                                             std::nullopt, {})
                  .is_ok());
  std::string bytes = *util::read_file(second);
  // find locates the text "doc 4" in the raw file bytes; XOR with 1 flips its lowest bit.
  bytes[bytes.find("doc 4")] ^= 0x01;
  ASSERT_TRUE(util::replace_file(second, bytes, "tmp").is_ok());
  auto flipped = compact_table_segments(dir_.path(), "t", CompactPolicy{}, CompactMode::Full);
  ASSERT_FALSE(flipped.is_ok());
  // rfind at position 0 checks that the message starts with the segment path and row group.
  EXPECT_EQ(flipped.message().rfind("segment " + second + " row group 0: ", 0), 0u) << flipped.message();
  EXPECT_EQ(TableManifestFile::load(manifest_path())->segments, m.segments);
  // The damaged source is left exactly as it was written.
  EXPECT_EQ(util::read_file(second).value(), bytes);
}

TEST_F(CompactionTest, SecondMergeNamesFollowTheFirst) {
  TableManifestFile m;
  CompactPolicy p;
  // Threshold 2 pairs the four tier-0 segments oldest first: seg_00001 with seg_00002 into
  // seg_00005, and seg_00003 with seg_00004 into seg_00006, which holds ids 10 to 19.
  p.tier_threshold = 2;
  for (uint64_t s = 0; s < 4; ++s) add_segment(m, range(s * 5, s * 5 + 4));
  auto r = compact_table_segments(dir_.path(), "t", p, CompactMode::Automatic);
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->merges, 2u);
  EXPECT_EQ(r->added, (std::vector<std::string>{"seg_00005.parquet", "seg_00006.parquet"}));
  auto after = *TableManifestFile::load(manifest_path());
  EXPECT_EQ(after.segment_meta[0].generation, 5u);
  EXPECT_EQ(after.segment_meta[1].generation, 6u);
  EXPECT_EQ(ids_of("seg_00006.parquet"), range(10, 19));
}

TEST(CompactionBatchTest, CastFilterAndBounds) {
  auto schema = table_doc_schema({});
  std::vector<ColumnarDoc> docs = {{3, "a", {}, std::nullopt}, {1, "b", {}, std::nullopt}, {7, "c", {}, std::nullopt}};
  auto batch = *docs_to_batch(schema, {}, docs);
  // The bounds scan all rows: ids arrive as 3, 1, 7 and still give 1 and 7.
  EXPECT_EQ(batch_min_id(*batch), 1u);
  EXPECT_EQ(batch_max_id(*batch), 7u);
  // An empty result means no row was removed: the tombstone set was empty or matched no row.
  EXPECT_FALSE(filter_batch_by_deleted(batch, {})->has_value());
  EXPECT_FALSE(filter_batch_by_deleted(batch, {2, 4})->has_value());
  // Deleting 1 and 7 leaves only id 3, whose text is "a".
  auto filtered = filter_batch_by_deleted(batch, {1, 7});
  ASSERT_TRUE(filtered.is_ok() && filtered->has_value());
  EXPECT_EQ((**filtered)->num_rows(), 1);
  EXPECT_EQ((*batch_to_docs(***filtered, {}))[0].text, "a");

  // The columns are selected in reverse, and the cast must restore the schema's column order.
  auto reordered = batch->SelectColumns({3, 2, 1, 0});
  auto canonical = cast_batch_to_canonical(*reordered, schema);
  ASSERT_TRUE(canonical.is_ok()) << canonical.message();
  EXPECT_TRUE((*canonical)->schema()->Equals(*schema));
  auto typed_schema = table_doc_schema({{"n", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}});
  // Builds a three-row text column "n" and inserts it at position 2. Casting to the Int schema
  // then fails, with an error that names the column.
  auto with_text_n = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("n", arrow::utf8())}), 3,
      {*arrow::MakeArrayFromScalar(arrow::StringScalar("not a number"), 3)});
  auto merged = *batch->AddColumn(2, arrow::field("n", arrow::utf8()), with_text_n->column(0));
  auto bad = cast_batch_to_canonical(merged, typed_schema);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.message().rfind("merge: cast column 'n': ", 0), 0u) << bad.message();
}

}  // namespace
}  // namespace quelmar::storage
