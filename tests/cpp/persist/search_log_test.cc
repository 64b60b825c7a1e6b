#include "quelmar/persist/search_log.h"

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/storage/layout.h"

namespace quelmar::persist {
namespace {

core::ProvenanceRecord record(std::string query) {
  core::ProvenanceRecord r;
  r.query = std::move(query);
  r.strategy = "hybrid";
  r.final_ids = {3, 1};
  r.total_latency_ms = 1.5;
  r.tier1.bm25_candidates = {{3, 2.5f}};
  return r;
}

std::vector<std::string> queries(const std::vector<core::ProvenanceRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.query);
  return out;
}

TEST(SearchLog, AppendsOneCompactLinePerSearchAndReadsTheTail) {
  TestDir dir;
  ASSERT_TRUE(util::create_dir_all(storage::table_dir(dir.path(), "t")).is_ok());
  EXPECT_TRUE(read_search_log(dir.path(), "t", 10)->empty());  // never logged
  for (const char* q : {"a", "b", "c"}) append_search_log(dir.path(), "t", record(q));

  auto text = util::read_file(search_log_path(dir.path(), "t"));
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
  EXPECT_EQ(text->find(": "), std::string::npos);  // compact

  auto last_two = read_search_log(dir.path(), "t", 2);
  ASSERT_TRUE(last_two.is_ok()) << last_two.message();
  EXPECT_EQ(queries(*last_two), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ((*last_two)[0].final_ids, (std::vector<core::DocId>{3, 1}));
  EXPECT_EQ(queries(*read_search_log(dir.path(), "t", 10)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(read_search_log(dir.path(), "t", 0)->empty());
}

TEST(SearchLog, MissingTableDirectoryLeavesNoFileAndDoesNotFail) {
  TestDir dir;
  append_search_log(dir.path(), "nope", record("q"));
  EXPECT_FALSE(util::path_exists(storage::table_dir(dir.path(), "nope")));
  EXPECT_TRUE(read_search_log(dir.path(), "nope", 5)->empty());
}

TEST(SearchLog, DamagedAndTornLinesCostOnlyThemselves) {
  TestDir dir;
  const std::string path = search_log_path(dir.path(), "t");
  const std::string good = util::dump_compact(core::to_json(record("ok")));
  // Blank line, CRLF ending, garbage, valid JSON of the wrong shape, then a torn tail.
  write_text(path, good + "\n\n" + good + "\r\nnot json\n{\"query\":1}\n" + good.substr(0, good.size() / 2));
  auto rs = read_search_log(dir.path(), "t", 100);
  ASSERT_TRUE(rs.is_ok());
  EXPECT_EQ(queries(*rs), (std::vector<std::string>{"ok", "ok"}));

  // The next append after a torn tail starts a fresh line, so the new record is not lost with it.
  append_search_log(dir.path(), "t", record("after"));
  EXPECT_EQ(queries(*read_search_log(dir.path(), "t", 100)), (std::vector<std::string>{"ok", "ok", "after"}));
}

TEST(SearchLog, UnreadableLogIsAnError) {
  TestDir dir;
  // A directory where the file should be: it exists but cannot be read as a file.
  ASSERT_TRUE(util::create_dir_all(search_log_path(dir.path(), "t")).is_ok());
  EXPECT_FALSE(read_search_log(dir.path(), "t", 5).is_ok());
}

}  // namespace
}  // namespace quelmar::persist
