/*
 * Tests the catalog file that save_catalog writes into a directory and load_catalog reads back,
 * and the text-level pair catalog_to_json_text and catalog_from_json_text. Tables come from
 * parsing and binding SQL through bound, sometimes with a hand-built TableManifest registered on
 * top, and loaded manifests are compared with the originals by equality. Saving stages its text in
 * catalog.json.tmp, so the tests check that no staging file remains after a save and that a stale
 * one does not block the next save. Reading errors are compared word for word.
 */
#include <gtest/gtest.h>

#include "quelmar/sql/binder.h"
#include "quelmar/sql/catalog_store.h"
#include "quelmar/sql/parser.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::sql {
namespace {

// The exact text that one bound CREATE TABLE docs (title text) must produce, compared byte for
// byte, so indentation and key order matter. With no USING clause the mode is Hybrid, and
// vector_dim is written as null rather than left out.
constexpr const char* kDocsEntry = R"([
  {
    "name": "docs",
    "schema": {
      "columns": [
        {
          "name": "title",
          "kind": "Text",
          "column_type": "text"
        }
      ]
    },
    "index_mode": "Hybrid",
    "vector_dim": null,
    "sparse_enabled": true,
    "graph_enabled": false,
    "compression": {
      "enabled": false,
      "block_size": 0
    },
    "segments": []
  }
])";

// Parses and binds sql with a fresh Binder and returns it so the caller can use its catalog; a
// parse or bind failure is only a non-fatal expectation, so the test carries on.
Binder bound(const std::string& sql) {
  Binder b;
  auto stmts = parse(sql);
  EXPECT_TRUE(stmts.is_ok());
  EXPECT_TRUE(b.bind(*stmts).is_ok());
  return b;
}

TEST(CatalogStoreTest, FileTextOfACreatedTable) {
  Binder b = bound("CREATE TABLE docs (title text)");
  EXPECT_EQ(catalog_to_json_text(b.catalog()), kDocsEntry);
  EXPECT_EQ(catalog_to_json_text(Catalog{}), "[]");
}

TEST(CatalogStoreTest, RoundTripThroughTheDirectory) {
  TestDir dir;
  // A directory with no catalog file loads as an empty catalog, not as an error.
  auto empty = load_catalog(dir.path());
  ASSERT_TRUE(empty.is_ok()) << empty.message();
  EXPECT_EQ(empty->size(), 0u);

  // The extra manifest carries values this SQL does not produce: the largest uint32 segment id, a
  // set vector_dim and compression turned on, so the round trip covers them too.
  Binder b = bound("CREATE TABLE docs (title text, v vector(3)) USING vector; CREATE TABLE ns.g (e graph) USING text");
  TableManifest extra;
  extra.name = "stored";
  extra.vector_dim = 384;
  extra.segments = {0, 1, 4294967295u};
  extra.compression = core::CompressionConfig{true, 4096};
  extra.schema.columns.push_back(core::ColumnDef{"edges", core::ColumnKind::Graph, core::ColumnType::Text});
  b.catalog().register_table(extra);

  ASSERT_TRUE(save_catalog(dir.path(), b.catalog()));
  EXPECT_FALSE(util::path_exists(util::join_path(dir.path(), "catalog.json.tmp")));
  auto loaded = load_catalog(dir.path());
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  ASSERT_EQ(loaded->size(), 3u);
  // Every field of every table must survive, because equality on the whole manifest fails if the
  // writer or reader drops or changes any of them.
  for (const TableManifest* m : b.catalog().iter_tables()) {
    const TableManifest* got = loaded->get(m->name);
    ASSERT_NE(got, nullptr) << m->name;
    EXPECT_EQ(*got, *m);
  }

  // A later save replaces the file; a stale staging file left by a failed save is overwritten.
  ASSERT_TRUE(util::replace_file(util::join_path(dir.path(), "catalog.json.tmp"), "garbage", "x", false));
  // The new catalog holds only docs, so the three-table file saved before is replaced whole rather
  // than merged.
  ASSERT_TRUE(save_catalog(dir.path(), bound("CREATE TABLE docs (title text)").catalog()));
  auto text = util::read_file(util::join_path(dir.path(), "catalog.json"));
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(*text, kDocsEntry);
}

// Builds one manifest object with no columns, mode Text and segments [2]; extra_keys is spliced in
// after index_mode and must end in ", " when not empty, and an empty extra_keys leaves vector_dim
// out.
std::string entry(const std::string& name, const std::string& extra_keys) {
  return R"({"name": ")" + name + R"(", "schema": {"columns": []}, "index_mode": "Text", )" + extra_keys +
         R"("sparse_enabled": true, "graph_enabled": true, "compression": {"enabled": false, "block_size": 0}, )"
         R"("segments": [2]})";
}

TEST(CatalogStoreTest, ReadingRules) {
  // "vector_dim" may be absent; unknown keys are ignored; the tagged mode form is accepted.
  auto r = catalog_from_json_text("[" + entry("a", R"("other": [1, {"x": 1, "x": 2}], )") + "]");
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_FALSE(r->get("a")->vector_dim.has_value());
  EXPECT_EQ(r->get("a")->segments, std::vector<uint32_t>{2});
  r = catalog_from_json_text(R"([{"name": "m", "schema": {"columns": []}, "index_mode": {"Vector": null},
      "vector_dim": 8, "sparse_enabled": false, "graph_enabled": false,
      "compression": {"enabled": true, "block_size": 9}, "segments": []}])");
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->get("m")->index_mode, core::IndexMode::Vector);
  EXPECT_EQ(r->get("m")->vector_dim, 8u);

  // Two entries of one name load as one, the later.
  r = catalog_from_json_text("[" + entry("a", R"("vector_dim": 1, )") + ", " + entry("a", R"("vector_dim": 2, )") + "]");
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->get("a")->vector_dim, 2u);
}

TEST(CatalogStoreTest, MalformedFilesGiveTheReadersMessage) {
  // The segments case cuts entry("a", "") just before its segments key and closes the object, so
  // that is the only field missing; the two vector_dim cases show the field is read as a uint32.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "invalid type: an object, expected a list"},
      {"[1]", "invalid type: integer `1`, expected a TableManifest object"},
      {R"([{"name": "a"}])", "missing field `schema`"},
      {"[" + entry("a", "").substr(0, entry("a", "").find(", \"segments\"")) + "}]", "missing field `segments`"},
      {"[" + entry("a", R"("name": "b", )") + "]", "duplicate field `name`"},
      {"[" + entry("a", R"("vector_dim": 4294967296, )") + "]", "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295"},
      {"[" + entry("a", R"("vector_dim": "3", )") + "]", "invalid type: string \"3\", expected a whole number from 0 to 4294967295"},
      {R"([{"name": "a", "schema": {"columns": [{"name": "c", "kind": "text", "column_type": "text"}]}}])",
       "unknown variant `text`, expected one of `Uuid`, `Text`, `Int`, `Vector` or `Graph`"},
  };
  for (const auto& c : cases) {
    auto r = catalog_from_json_text(c.text);
    ASSERT_FALSE(r.is_ok()) << c.text;
    EXPECT_EQ(r.message(), c.message) << c.text;
  }

  // Text that is not JSON at all: the JSON reader's own message (it names the line and column).
  TestDir dir;
  // The text stops inside an object on its second line, so the load error must equal what
  // util::parse_json reports for the same text.
  const std::string bad = "[\n  {\"name\": ";
  ASSERT_TRUE(util::replace_file(util::join_path(dir.path(), "catalog.json"), bad, "json.tmp", false));
  auto r = load_catalog(dir.path());
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message(), util::parse_json(bad).message());
  EXPECT_NE(r.message().find("line 2"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace quelmar::sql
