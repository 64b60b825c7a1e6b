/*
 * Checks the per-table settings kept in a table's manifest, and their defaults when no manifest
 * exists. Reads give defaults or errors, while setters need the table to exist, check their input
 * and record schema changes. The fixture's edit() makes sure the table exists on disk, then loads,
 * changes and saves its manifest, so tests can plant values the setters would refuse. Further
 * checks cover the text formatters for ALTER, DESCRIBE and CREATE TABLE and the ingest thread
 * count read from the environment.
 */
#include "quelmar/persist/table_settings.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/tables.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/parallelism.h"

namespace quelmar::persist {
namespace {

using core::ColumnType;
using core::ColumnTypeSpec;

// Builds a spec whose second member is left empty.
ColumnTypeSpec spec(ColumnType t) { return ColumnTypeSpec{t, std::nullopt}; }

class SettingsTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  void edit(const std::function<void(storage::TableManifestFile&)>& f) {
    ASSERT_TRUE(ensure_table_on_disk(db(), "t").is_ok());
    auto m = must_load_manifest(db(), "t");
    f(m);
    ASSERT_TRUE(save_manifest(db(), "t", m).is_ok());
  }
  TestDir dir_;
};

// With no manifest, reads give defaults, while a setter fails with "table t not found" and creates
// no manifest.
TEST_F(SettingsTest, DefaultsWithoutManifest) {
  EXPECT_EQ(*table_segment_workers(db(), "t"), util::machine_parallelism());
  EXPECT_EQ(*table_segment_count(db(), "t"), 4u);
  EXPECT_EQ(*table_index_mode(db(), "t"), storage::ManifestIndexMode::Merged);
  EXPECT_EQ(*table_query_mode(db(), "t"), storage::QueryMode::SegmentFanout);
  EXPECT_TRUE(table_column_types(db(), "t").empty());
  EXPECT_TRUE(table_column_types_ordered(db(), "t").empty());
  auto set = set_table_segment_workers(db(), "t", 3);
  ASSERT_FALSE(set.is_ok());
  EXPECT_EQ(set.message(), "table t not found");
  EXPECT_FALSE(has_manifest(db(), "t"));
}

TEST_F(SettingsTest, SegmentWorkersAndCounts) {
  // A stored 0 reads back as 1 worker, though the setter itself refuses 0.
  edit([](auto& m) { m.segment_workers = 0; });
  EXPECT_EQ(*table_segment_workers(db(), "t"), 1u);
  EXPECT_EQ(set_table_segment_workers(db(), "t", 0).message(), "segment_workers must be >= 1");
  ASSERT_TRUE(set_table_segment_workers(db(), "t", 6).is_ok());
  EXPECT_EQ(*table_segment_workers(db(), "t"), 6u);

  edit([](auto& m) {
    m.push_segment("a");
    m.push_segment("b");
  });
  // Two segments still report 4 and nine report 9, so 4 acts as a floor in these cases.
  EXPECT_EQ(*table_segment_count(db(), "t"), 4u);
  edit([](auto& m) {
    for (int i = 1; i <= 7; ++i) m.push_segment(storage::segment_file_name(i));
  });
  EXPECT_EQ(*table_segment_count(db(), "t"), 9u);
}

TEST_F(SettingsTest, ModesAndDamagedManifest) {
  ASSERT_TRUE(mark_table_segment_only(db(), "t").is_ok());  // starts a new manifest
  EXPECT_EQ(*table_index_mode(db(), "t"), storage::ManifestIndexMode::SegmentOnly);

  // A broken manifest makes mode, count and worker reads fail, but column types come back empty.
  write_text(manifest_path(db(), "t"), "{broken");
  EXPECT_FALSE(table_index_mode(db(), "t").is_ok());
  EXPECT_FALSE(table_segment_count(db(), "t").is_ok());
  EXPECT_FALSE(table_segment_workers(db(), "t").is_ok());
  EXPECT_TRUE(table_column_types(db(), "t").empty());  // column types answer "none" instead
}

TEST_F(SettingsTest, GraphBuildSetting) {
  using dense::hnsw::GraphBuild;
  // On a missing table the setter fails and the getter reports no setting rather than an error.
  EXPECT_EQ(set_table_graph_build(db(), "t", "exact").message(), "table t not found");
  EXPECT_EQ(*table_graph_build(db(), "t"), std::nullopt);
  edit([](auto&) {});
  EXPECT_EQ(*table_graph_build(db(), "t"), std::nullopt);
  // The key is only written once set, so manifests of tables without the setting keep their bytes.
  EXPECT_EQ(must_load_manifest(db(), "t").to_json_text().find("graph_build"), std::string::npos);
  // Values must match exactly: wrong case, extra text and unknown names are refused, and the
  // setting stays unset.
  for (const char* bad : {"", "Exact", "exact; drop", "hnsw"})
    EXPECT_EQ(set_table_graph_build(db(), "t", bad).message(), "graph_build must be 'exact' or 'diversified'");
  EXPECT_EQ(*table_graph_build(db(), "t"), std::nullopt);
  ASSERT_TRUE(set_table_graph_build(db(), "t", "exact").is_ok());
  EXPECT_EQ(*table_graph_build(db(), "t"), GraphBuild::kExact);
  EXPECT_EQ(must_load_manifest(db(), "t").graph_build, "exact");
  ASSERT_TRUE(set_table_graph_build(db(), "t", "diversified").is_ok());
  EXPECT_EQ(*table_graph_build(db(), "t"), GraphBuild::kDiversified);
  // A value written by someone else that names no build leaves the process default.
  edit([](auto& m) { m.graph_build = "fancy"; });
  EXPECT_EQ(*table_graph_build(db(), "t"), std::nullopt);
}

TEST_F(SettingsTest, ColumnTypesSetAndAlter) {
  ASSERT_TRUE(set_table_column_types(db(), "t", {}).is_ok());
  EXPECT_FALSE(has_manifest(db(), "t"));  // an empty list changes nothing

  ASSERT_TRUE(set_table_column_types(db(), "t", {{"price", spec(ColumnType::Int)},
                                                 {"tag", spec(ColumnType::Text)}})
                  .is_ok());
  // Names are lowercased: "Price" retypes the existing price column and keeps its place, and "NEW"
  // is appended as new.
  ASSERT_TRUE(alter_table_column_type(db(), "t", "Price", spec(ColumnType::Float)).is_ok());
  ASSERT_TRUE(alter_table_column_type(db(), "t", "NEW", spec(ColumnType::Bool)).is_ok());
  core::TypedColumns want = {{"price", spec(ColumnType::Float)},
                             {"tag", spec(ColumnType::Text)},
                             {"new", spec(ColumnType::Bool)}};
  EXPECT_EQ(table_column_types_ordered(db(), "t"), want);
  EXPECT_EQ(table_column_types(db(), "t").at("price"), spec(ColumnType::Float));
  // One set and two alters leave the schema at version 4.
  EXPECT_EQ(must_load_manifest(db(), "t").schema_version, 4u);
}

TEST(SettingsText, AlterMessageDescribeAndDdl) {
  const ColumnTypeSpec f = spec(ColumnType::Float);
  // The COMPACT hint is added only when the fourth argument is true and no note is given; a note
  // replaces it after a semicolon.
  EXPECT_EQ(format_alter_column_type_message("t", "price", f, false, std::nullopt), "ok: set column price type float on t");
  EXPECT_EQ(format_alter_column_type_message("t", "price", f, true, std::nullopt),
            "ok: set column price type float on t (run COMPACT TABLE t FULL to rewrite segments)");
  EXPECT_EQ(format_alter_column_type_message("t", "price", f, true, std::string("cast later")),
            "ok: set column price type float on t; cast later");

  // Absent segments and workers lines are left out, while vector_dim and indexes print "none".
  EXPECT_EQ(format_describe_table("docs", 12, std::nullopt, std::nullopt, std::nullopt, {}, {}),
            "table: docs\nrows: 12\nvector_dim: none\nindexes: none");
  EXPECT_EQ(format_describe_table("docs", 3, 384, 4, 2, {"bm25", "hnsw"}, {{"price", f}}),
            "table: docs\nrows: 3\nvector_dim: 384\nsegments: 4\nsegment_workers: 2\nindexes: bm25, hnsw\n"
            "column_types:\n  price float");

  // With no column types, the parenthesised column list is left out.
  EXPECT_EQ(format_create_table_ddl("docs", {}, "HYBRID"), "CREATE TABLE docs USING HYBRID");
  EXPECT_EQ(format_create_table_ddl("docs", {{"a", f}, {"b", spec(ColumnType::Int)}}, "TEXT"),
            "CREATE TABLE docs (a float, b int) USING TEXT");
}

TEST(SettingsEnv, IngestThreadCount) {
  const size_t machine = std::min<size_t>(util::machine_parallelism(), 32);
  struct Case {
    const char* value;
    size_t want;
  };
  // Unset, zero, negative, non-numeric or overflowing values fall back to machine parallelism
  // capped at 32. A leading + is accepted, and 100 is capped to 32.
  const Case cases[] = {{nullptr, machine}, {"3", 3},        {"+5", 5},      {"100", 32},
                        {"0", machine},          {"-1", machine}, {"x", machine}, {"99999999999999999999", machine}};
  for (const auto& c : cases) {
    ScopedEnv env("QUELMAR_INGEST_THREADS", c.value);
    EXPECT_EQ(ingest_thread_count(), c.want) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace quelmar::persist
