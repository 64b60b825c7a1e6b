/*
 * Covers TableManifestFile, the JSON file that lists a table's segments, together with the helpers
 * for segment names, tiers and sidecar paths. When SegmentMeta records exist, save rebuilds the
 * segments and segment_id_ranges lists from them. Older manifests that carry only those lists get
 * records built on load, but only in memory. Saving writes a ".tmp" staging file first, so a
 * failed save leaves the previous manifest in place. The schema version written depends on whether
 * records and column types are present.
 */
#include "quelmar/storage/manifest.h"

#include <gtest/gtest.h>

#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

// Sets only the name, id range and generation; every other SegmentMeta field keeps its default.
SegmentMeta meta(std::string file, uint64_t min_id, uint64_t max_id, uint32_t generation = 0) {
  SegmentMeta m;
  m.file = std::move(file);
  m.min_id = min_id;
  m.max_id = max_id;
  m.generation = generation;
  return m;
}

// Parses the text save would write, so a test can inspect the output without touching disk.
util::Json saved_json(const TableManifestFile& m) { return *util::parse_json(m.to_json_text()); }

TEST(ManifestTest, NewTableManifestHasAllNineKeysInOrder) {
  TableManifestFile m;
  // A default manifest writes nine keys in a fixed order: null for unset settings, "merged" and
  // "segment_fanout" as the default modes, and empty arrays. tokenizer appears only once it is
  // set, as the next test shows.
  EXPECT_EQ(m.to_json_text(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"segments\": [],\n"
            "  \"segment_workers\": null,\n"
            "  \"compression\": null,\n"
            "  \"index_mode\": \"merged\",\n"
            "  \"segment_id_ranges\": [],\n"
            "  \"query_mode\": \"segment_fanout\",\n"
            "  \"segment_meta\": [],\n"
            "  \"column_types\": []\n"
            "}");
}

TEST(ManifestTest, FullRoundTripKeepsEveryField) {
  TestDir dir;
  const std::string path = TableManifestFile::path_for_table(dir.path(), "t");
  TableManifestFile m;
  m.segment_workers = 3;
  m.compression = core::CompressionConfig{true, 4096};
  m.index_mode = ManifestIndexMode::SegmentOnly;
  m.query_mode = QueryMode::Routed;
  m.tokenizer = sparse::TokenizerKind::kUnicode;
  SegmentMeta a = meta("seg_00001.parquet", 0, 9, 1);
  a.tier = 2;
  a.created_at = 1700000000;
  a.byte_size = 12345;
  a.row_count = 10;
  a.deleted_count = 1;
  m.push_segment_meta(a);
  m.set_column_types({{"year", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}},
                      {"emb", core::ColumnTypeSpec{core::ColumnType::Vector, 384}}});
  ASSERT_TRUE(m.save(path).is_ok());
  EXPECT_FALSE(util::path_exists(path + ".tmp"));

  auto back = TableManifestFile::load(path);
  ASSERT_TRUE(back.is_ok()) << back.message();
  // Column types are set, so the file says 4 although m still holds 1. The version is copied
  // across so that every other field can be compared in one check.
  EXPECT_EQ(back->schema_version, 4u);
  back->schema_version = m.schema_version;
  EXPECT_EQ(*back, m);
  const util::Json j = saved_json(m);
  // A column type is written as a [name, type] pair, with a vector's dimension after a colon.
  EXPECT_EQ(j["column_types"][1], util::Json::array({"emb", "vector:384"}));
  EXPECT_EQ(j["tokenizer"], "unicode");
  // Each record is written with all nine of its fields in this order.
  EXPECT_EQ(j["segment_meta"][0].dump(),
            R"({"file":"seg_00001.parquet","min_id":0,"max_id":9,"tier":2,"generation":1,"created_at":1700000000,)"
            R"("byte_size":12345,"row_count":10,"deleted_count":1})");
}

TEST(ManifestTest, SchemaVersionRules) {
  // Records but no column types: 2, whatever was loaded.
  auto v7 = TableManifestFile::from_json_text(
      R"({"schema_version": 7, "segments": ["a"], "segment_meta": [{"file": "a", "min_id": 1, "max_id": 2}]})");
  ASSERT_TRUE(v7.is_ok()) << v7.message();
  EXPECT_EQ(saved_json(*v7)["schema_version"], 2);

  // No records: version and both lists stay exactly as they were.
  TableManifestFile old;
  old.schema_version = 3;
  old.segments = {"x.parquet", "y.parquet"};
  old.segment_id_ranges = {{"y.parquet", 5, 6}};
  // old has listed segments but no records. Save therefore keeps the lists as set, even a ranges
  // list shorter than the segment list.
  const util::Json j = saved_json(old);
  EXPECT_EQ(j["schema_version"], 3);
  EXPECT_EQ(j["segments"], util::Json::array({"x.parquet", "y.parquet"}));
  EXPECT_EQ(j["segment_id_ranges"].size(), 1u);

  // Column types: at least 4, and stays 4 across a reload.
  TableManifestFile typed;
  typed.push_segment_meta(meta("seg_00001.parquet", 0, 1));
  typed.set_column_types({{"a", core::ColumnTypeSpec{}}});
  auto reread = TableManifestFile::from_json_text(typed.to_json_text());
  ASSERT_TRUE(reread.is_ok());
  // Reloading text that says 4 keeps 4, since the column types are still there.
  EXPECT_EQ(reread->schema_version, 4u);
  EXPECT_EQ(saved_json(*reread)["schema_version"], 4);
  TableManifestFile big;
  big.schema_version = 9;
  big.set_column_types({{"a", core::ColumnTypeSpec{}}});
  // A version above 4 is kept. The rule only raises the version to 4 and never lowers it.
  EXPECT_EQ(saved_json(big)["schema_version"], 9);
}

TEST(ManifestTest, SaveRebuildsListsFromRecords) {
  TableManifestFile m;
  m.segments = {"stale.parquet"};
  m.segment_id_ranges = {{"stale.parquet", 1, 1}};
  m.segment_meta = {meta("b.parquet", 10, 20), meta("a.parquet", 1, 9)};
  const util::Json j = saved_json(m);
  // With records present, the lists are rebuilt from them in record order, b before a with no
  // sorting. The stale names are dropped.
  EXPECT_EQ(j["segments"], util::Json::array({"b.parquet", "a.parquet"}));
  EXPECT_EQ(j["segment_id_ranges"][1].dump(), R"({"file":"a.parquet","min_id":1,"max_id":9})");
}

TEST(ManifestTest, LoadDefaultsTaggedModesAndUnknownKeys) {
  // Modes load from either a plain string or an object whose single key names the variant. An
  // unknown key such as "future" is ignored, and missing optional fields take their defaults.
  auto m = TableManifestFile::from_json_text(
      R"({"schema_version": 1, "segments": [], "future": {"x": 1},
          "index_mode": {"segment_only": null}, "query_mode": {"routed": null}})");
  ASSERT_TRUE(m.is_ok()) << m.message();
  EXPECT_EQ(m->index_mode, ManifestIndexMode::SegmentOnly);
  EXPECT_EQ(m->query_mode, QueryMode::Routed);
  EXPECT_FALSE(m->segment_workers.has_value());
  EXPECT_FALSE(m->compression.has_value());
  EXPECT_TRUE(m->segment_meta.empty());
  EXPECT_TRUE(m->column_types.empty());

  auto plain = TableManifestFile::from_json_text(
      R"({"schema_version": 1, "segments": [], "segment_workers": null, "index_mode": "segment_only",
          "query_mode": "routed", "segment_meta": [{"file": "s", "min_id": 3, "max_id": 4}]})");
  ASSERT_TRUE(plain.is_ok()) << plain.message();
  EXPECT_EQ(plain->index_mode, ManifestIndexMode::SegmentOnly);
  // Record fields not given, such as tier, generation and sizes, default to zero, matching
  // meta("s", 3, 4).
  EXPECT_EQ(plain->segment_meta[0], meta("s", 3, 4));
}

TEST(ManifestTest, LoadRejectsMalformedManifests) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Required fields are schema_version and segments, plus file, min_id and max_id inside each
  // record. Numbers outside their field's width are rejected with the range in the message:
  // 0..4294967295 for the version, 0..255 for tier.
  const Case cases[] = {
      {R"({"segments": []})", "missing field `schema_version`"},
      {R"({"schema_version": 1})", "missing field `segments`"},
      {R"({"schema_version": 1, "segments": [], "segment_meta": [{"file": "a", "min_id": 1}]})",
       "missing field `max_id`"},
      {R"({"schema_version": 1, "segments": [], "segment_meta": [{"min_id": 1, "max_id": 1}]})",
       "missing field `file`"},
      {R"({"schema_version": 1, "segments": [], "index_mode": "fast"})", "unknown variant `fast`"},
      {R"({"schema_version": 1, "segments": [], "query_mode": "merged"})", "unknown variant `merged`"},
      {R"({"schema_version": -1, "segments": []})", "expected a whole number from 0 to 4294967295"},
      {R"({"schema_version": 4294967296, "segments": []})", "expected a whole number from 0 to 4294967295"},
      {R"({"schema_version": 1, "segments": [], "segment_meta": [{"file": "a", "min_id": 1, "max_id": 1,
          "tier": 256}]})", "expected a whole number from 0 to 255"},
      {R"({"schema_version": 1, "segments": [3]})", "invalid type"},
      {R"({"schema_version": 1, "segments": [], "column_types": [["a"]]})", "invalid length"},
      {R"({"schema_version": 1, "segments": [], "tokenizer": "icu"})", "unknown tokenizer \"icu\""},
      {R"({"schema_version": 1, "segments": [], "tokenizer": 1})", "invalid type"},
      {R"([1, 2])", "invalid type"},
      {R"({"schema_version": 1, "segments": [)", "parse error"},
      {"", "parse error"},
  };
  for (const Case& c : cases) {
    auto m = TableManifestFile::from_json_text(c.text);
    ASSERT_FALSE(m.is_ok()) << c.text;
    EXPECT_NE(m.message().find(c.message_part), std::string::npos) << c.text << " -> " << m.message();
  }
  // A missing file reports the operating system's error text.
  auto missing = TableManifestFile::load("/nonexistent/dir/manifest.json");
  ASSERT_FALSE(missing.is_ok());
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos);
}

TEST(ManifestTest, LoadMigratesOlderForm) {
  TestDir dir;
  const std::string path = TableManifestFile::path_for_table(dir.path(), "t");
  const std::string segs = TableManifestFile::segments_dir(dir.path(), "t");
  // Gives the first segment a 5-byte file on disk; the second segment has no file.
  ASSERT_TRUE(util::replace_file(util::join_path(segs, "seg_00001.parquet"), "12345", "tmp").is_ok());
  ASSERT_TRUE(util::replace_file(path,
                                 R"({"schema_version": 1, "segments": ["seg_00001.parquet", "seg_00002.parquet"],
                                     "segment_id_ranges": [{"file": "seg_00001.parquet", "min_id": 1, "max_id": 5}]})",
                                 "tmp")
                  .is_ok());
  auto m = TableManifestFile::load(path);
  ASSERT_TRUE(m.is_ok()) << m.message();
  // Both listed segments get records. The first takes its ids from its range and its byte_size and
  // a nonzero created_at from the file. The second, with no range and no file, stays at zero.
  ASSERT_EQ(m->segment_meta.size(), 2u);
  EXPECT_EQ(m->segment_meta[0].min_id, 1u);
  EXPECT_EQ(m->segment_meta[0].max_id, 5u);
  EXPECT_EQ(m->segment_meta[0].byte_size, 5u);
  EXPECT_GT(m->segment_meta[0].created_at, 0u);
  EXPECT_EQ(m->segment_meta[1].min_id, 0u);
  EXPECT_EQ(m->segment_meta[1].byte_size, 0u);
  for (const SegmentMeta& s : m->segment_meta) {
    EXPECT_EQ(s.tier, 0);
    EXPECT_EQ(s.generation, 0u);
  }
  EXPECT_EQ(m->next_generation(), 1u);
  // The migrated form reaches the file only with a later save.
  EXPECT_EQ(util::parse_json(*util::read_file(path))->value("segment_meta", util::Json::array()).size(), 0u);
}

TEST(ManifestTest, FailedSaveLeavesPreviousManifest) {
  TestDir dir;
  const std::string path = TableManifestFile::path_for_table(dir.path(), "t");
  TableManifestFile first;
  first.push_segment_meta(meta("seg_00001.parquet", 0, 4));
  ASSERT_TRUE(first.save(path).is_ok());
  const std::string before = *util::read_file(path);

  // The staging name is taken by a directory, so the write fails before the rename.
  ASSERT_TRUE(util::create_dir_all(path + ".tmp").is_ok());
  TableManifestFile second = first;
  second.push_segment_meta(meta("seg_00002.parquet", 5, 9));
  auto st = second.save(path);
  ASSERT_FALSE(st.is_ok());
  // The error comes from writing the staging name. The manifest file stays byte for byte as before
  // and still loads as the first save.
  EXPECT_NE(st.message().find("Is a directory"), std::string::npos) << st.message();
  EXPECT_EQ(*util::read_file(path), before);
  EXPECT_EQ(TableManifestFile::load(path)->segment_meta, first.segment_meta);

  // A stale staging file is simply overwritten by the next save.
  ASSERT_TRUE(util::remove_dir_all(path + ".tmp").is_ok());
  ASSERT_TRUE(util::replace_file(path + ".tmp", "garbage", "x", false).is_ok());
  ASSERT_TRUE(second.save(path).is_ok());
  EXPECT_EQ(TableManifestFile::load(path)->segments.size(), 2u);
}

TEST(ManifestTest, SegmentListOperations) {
  TableManifestFile m;
  m.push_segment("a.parquet");
  // Pushing a name already listed does nothing. A name pushed on its own gets a record with ids
  // 0..0.
  m.push_segment("a.parquet");
  EXPECT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segment_meta.size(), 1u);
  EXPECT_EQ(m.segment_meta[0], meta("a.parquet", 0, 0));

  m.push_segment_meta(meta("b.parquet", 10, 20, 3));
  m.push_segment_meta(meta("b.parquet", 11, 21, 4));  // replaces
  ASSERT_EQ(m.segment_meta.size(), 2u);
  EXPECT_EQ(m.segment_meta[1].generation, 4u);
  // Only b has a range: push_segment added a record for a but no range, while push_segment_meta
  // adds or replaces both.
  ASSERT_EQ(m.segment_id_ranges.size(), 1u);
  EXPECT_EQ(m.segment_id_ranges[0], (SegmentIdRange{"b.parquet", 11, 21}));
  EXPECT_EQ(m.next_generation(), 5u);

  m.record_segment_id_range("a.parquet", 1, 2);
  // record_segment_id_range updates a's record and also adds a range for a, which brings the range
  // count to 3 after zzz.
  EXPECT_EQ(m.segment_meta[0].max_id, 2u);
  m.record_segment_id_range("zzz.parquet", 7, 8);  // range only, never a record
  EXPECT_EQ(m.segment_meta.size(), 2u);
  EXPECT_EQ(m.segment_id_ranges.size(), 3u);

  // Removing a drops its name, record and range, leaving the b and zzz ranges with b first.
  m.remove_segment("a.parquet");
  EXPECT_EQ(m.segments, std::vector<std::string>{"b.parquet"});
  EXPECT_EQ(m.segment_meta.size(), 1u);
  EXPECT_EQ(m.segment_id_ranges.size(), 2u);
  EXPECT_EQ(m.segment_id_ranges[0].file, "b.parquet");
}

TEST(ManifestTest, SegmentsForIds) {
  TableManifestFile m;
  m.segments = {"seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet"};
  EXPECT_EQ(m.segments_for_ids({5}), m.segments);  // no ranges
  m.segment_id_ranges = {{"seg_00001.parquet", 1, 5}, {"seg_00002.parquet", 5, 9}, {"seg_00003.parquet", 10, 12}};
  // Each asked id, in order, adds the segments whose inclusive range holds it, without repeats. Id
  // 5 lies in both of the first two ranges.
  EXPECT_EQ(m.segments_for_ids({5}), (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
  // 11 gives seg 3 first; then 2 and 3 both give seg 1, which appears once.
  EXPECT_EQ(m.segments_for_ids({11, 2, 3}), (std::vector<std::string>{"seg_00003.parquet", "seg_00001.parquet"}));
  // An id that no range covers, like the empty set below, gives every segment.
  EXPECT_EQ(m.segments_for_ids({100}), m.segments);
  EXPECT_EQ(m.segments_for_ids({}), m.segments);
}

TEST(ManifestTest, TiersAndNames) {
  // The tier is 0 below 4 MiB, 1 below 16 MiB, 2 below 64 MiB and 3 from there, each step a factor
  // of four.
  EXPECT_EQ(SegmentMeta::tier_for_bytes(0), 0);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(4194303), 0);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(4194304), 1);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(16777215), 1);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(16777216), 2);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(67108863), 2);
  EXPECT_EQ(SegmentMeta::tier_for_bytes(67108864), 3);

  // The next name is one past the highest number among names of the form seg_<n>.parquet, padded
  // to at least five digits.
  EXPECT_EQ(next_segment_name({}), "seg_00001.parquet");
  EXPECT_EQ(next_segment_name({"seg_00003.parquet", "seg_00007.parquet"}), "seg_00008.parquet");
  // Names whose number is empty, negative, under another extension or beyond an unsigned 32-bit
  // value are ignored, while a leading plus sign is accepted.
  EXPECT_EQ(next_segment_name({"extra.parquet", "seg_.parquet", "seg_-1.parquet", "seg_00002.bin"}),
            "seg_00001.parquet");
  EXPECT_EQ(next_segment_name({"seg_+41.parquet"}), "seg_00042.parquet");
  EXPECT_EQ(next_segment_name({"seg_99999.parquet"}), "seg_100000.parquet");
  EXPECT_EQ(next_segment_name({"seg_4294967296.parquet"}), "seg_00001.parquet");  // not a u32
  EXPECT_EQ(segment_file_name(1), "seg_00001.parquet");
  EXPECT_EQ(hnsw_shard_file_name(3), "shard_03.hnsw.bin");
  EXPECT_EQ(segment_stem("seg_00001.parquet"), "seg_00001");
  EXPECT_EQ(segment_stem("odd.name"), "odd.name");
  EXPECT_EQ(segment_sidecar_path("/db", "t", "seg_00002.parquet", kSegmentBm25Suffix),
            "/db/t/indexes/seg_00002.bm25.bin");

  SegmentManager sm = SegmentManager::create();
  EXPECT_EQ(sm.segment_count(), 4u);
  EXPECT_EQ(sm.next_id, 4u);
}

}  // namespace
}  // namespace quelmar::storage
