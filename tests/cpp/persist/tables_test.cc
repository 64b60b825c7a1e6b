/*
 * Tests the on-disk table and view helpers, each in its own temporary directory.
 * ensure_table_on_disk writes a manifest only when none exists. list_tables merges table and view
 * names, and drop_table removes either kind. Names that would leave the database directory are
 * refused, and view files round-trip through JSON, with damaged files reported by path.
 */
#include "quelmar/persist/tables.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/views.h"
#include "quelmar/storage/layout.h"

namespace quelmar::persist {
namespace {

// The second ensure call must keep the saved manifest: segment_workers is set to 7 first, so an
// overwrite with a fresh manifest would show.
TEST(Tables, EnsureWritesANewManifestOnce) {
  TestDir dir;
  ASSERT_TRUE(ensure_table_on_disk(dir.path(), "t").is_ok());
  auto m = must_load_manifest(dir.path(), "t");
  EXPECT_EQ(m, new_table_manifest());
  EXPECT_EQ(m.schema_version, 1u);
  m.segment_workers = 7;
  ASSERT_TRUE(save_manifest(dir.path(), "t", m).is_ok());
  ASSERT_TRUE(ensure_table_on_disk(dir.path(), "t").is_ok());
  EXPECT_EQ(must_load_manifest(dir.path(), "t").segment_workers, 7u);  // untouched
}

TEST(Tables, ListingTablesAndViews) {
  TestDir dir;
  // A database directory that does not exist lists as empty, and listing it does not create it.
  EXPECT_TRUE(list_tables(util::join_path(dir.path(), "missing"))->empty());
  EXPECT_FALSE(util::path_exists(util::join_path(dir.path(), "missing")));
  // "same" is also written as a view below, so the listing must hold it only once.
  for (const char* t : {"zeta", "Alpha", "same"}) ASSERT_TRUE(ensure_table_on_disk(dir.path(), t).is_ok());
  // A directory without a manifest and a plain file are not tables, so neither may be listed.
  ASSERT_TRUE(util::create_dir_all(util::join_path(dir.path(), "no_manifest")).is_ok());
  write_text(util::join_path(dir.path(), "plain_file"), "x");
  ASSERT_TRUE(write_view(dir.path(), "top", {"SELECT 1", {1, 2}, {0.5f, 0.25f}}).is_ok());
  ASSERT_TRUE(write_view(dir.path(), "same", {"q", {}, {}}).is_ok());
  // A crash between creating a view's directory and renaming its data file in leaves no view.
  ASSERT_TRUE(util::create_dir_all(util::join_path(dir.path(), "_views/empty")).is_ok());
  auto names = list_tables(dir.path());
  ASSERT_TRUE(names.is_ok()) << names.message();
  // Byte order puts "Alpha" before the lowercase names; "top" comes from the view, and the
  // manifest-less directory, the plain file and the half-made view are absent.
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "same", "top", "zeta"}));
}

TEST(Tables, DropRemovesTablesAndViews) {
  TestDir dir;
  // Dropping a table that never existed succeeds.
  EXPECT_TRUE(drop_table(dir.path(), "never_existed").is_ok());
  ASSERT_TRUE(ensure_table_on_disk(dir.path(), "t").is_ok());
  // A sidecar inside the table directory checks that drop removes the whole directory, not just
  // the manifest.
  write_text(storage::segment_sidecar_path(dir.path(), "t", "seg_00001.parquet", ".bm25.bin"), "x");
  ASSERT_TRUE(drop_table(dir.path(), "t").is_ok());
  EXPECT_FALSE(util::path_exists(storage::table_dir(dir.path(), "t")));

  ASSERT_TRUE(write_view(dir.path(), "v", {"q", {3}, {1.0f}}).is_ok());
  // drop_table also removes views, so "V" reaches view "v".
  ASSERT_TRUE(drop_table(dir.path(), "V").is_ok());  // view names are case-folded
  EXPECT_FALSE(is_materialized_view(dir.path(), "v"));
  // Dropping a missing view is an error whose message keeps the name as given.
  EXPECT_EQ(drop_materialized_view(dir.path(), "Nope").message(), "materialized view Nope does not exist");
}

TEST(Tables, NamesThatLeaveTheDatabaseAreRefused) {
  TestDir dir;
  const std::string db = util::join_path(dir.path(), "db");
  ASSERT_TRUE(ensure_table_on_disk(dir.path(), "db").is_ok());  // a sibling the bad names would reach
  // Empty, dot, dot-dot, both path separators and a control character: each must fail for both
  // drop and ensure.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "tab\tle"}) {
    EXPECT_FALSE(drop_table(db, bad).is_ok()) << bad;
    EXPECT_FALSE(ensure_table_on_disk(db, bad).is_ok()) << bad;
  }
  // The neighbouring table's manifest survives every refused call.
  EXPECT_TRUE(util::path_exists(manifest_path(dir.path(), "db")));
}

TEST(Views, FileRoundTripAndErrors) {
  TestDir dir;
  const MaterializedViewFile v{"SELECT id FROM docs LIMIT 3", {4, 9}, {0.75f, 0.1f}};
  ASSERT_TRUE(write_view(dir.path(), "Top", v).is_ok());
  // The name "Top" is folded to lowercase in the path, which is why it is read back as "top".
  EXPECT_EQ(view_path(dir.path(), "Top"), util::join_path(dir.path(), "_views/top/data.json"));
  auto text = util::read_file(view_path(dir.path(), "top"));
  EXPECT_EQ(text->back(), '}');  // no trailing line feed
  // The JSON is indented by two spaces, with one array element per line.
  EXPECT_NE(text->find("\n  \"ids\": [\n    4,\n    9\n  ]"), std::string::npos) << *text;
  EXPECT_EQ(*load_view(dir.path(), "top"), v);
  // The row count is the number of ids, here 2.
  EXPECT_EQ(*load_view_row_count(dir.path(), "top"), 2u);
  EXPECT_FALSE(load_view(dir.path(), "missing").is_ok());
  // Each entry pairs a damaged file body with the error text expected after the file path.
  const std::pair<const char*, const char*> damaged[] = {
      {"{\"query\":\"q\",\"ids\":[]}", "missing field `scores`"},
      // Scores pair with ids by position: a file where they do not is damaged, not a shorter view.
      {"{\"query\":\"q\",\"ids\":[1,2],\"scores\":[0.5]}", "view ids and scores differ in length"},
      {"{\"query\":\"q\",\"ids\":[],\"scores\":[0.5]}", "view ids and scores differ in length"},
  };
  for (const auto& [text, message] : damaged) {
    // Each round overwrites the same view file with the next damaged body.
    write_text(view_path(dir.path(), "bad"), text);
    // The message names the view as damaged, and its file.
    EXPECT_EQ(load_view(dir.path(), "bad").message(),
              "table bad is damaged: " + view_path(dir.path(), "bad") + ": " + message) << text;
    // The row-count reader refuses the same damaged files, not only the full loader.
    EXPECT_FALSE(load_view_row_count(dir.path(), "bad").is_ok()) << text;
  }
}

}  // namespace
}  // namespace quelmar::persist
