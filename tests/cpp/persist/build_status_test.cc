/*
 * Exercises the per-table build status file and the index build manifest kept beside a database
 * directory. Status marks for failed, building, stopped and ready write JSON that
 * read_index_build_status parses back, and anything malformed reads as no status at all. The
 * manifest holds one record per segment, replaced by name on upsert, and round-trips through a
 * fixed pretty-printed layout. segment_sparse_up_to_date is then checked against sidecar presence,
 * file modification times, manifest records and the sidecar's format header.
 */
#include "quelmar/persist/build_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "persist_fixture.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/qbm3_format.h"

namespace quelmar::persist {
namespace {

// Sets both access and modification times to whole seconds; the assertion inside this void helper
// only ends the helper, so a failed call shows up as a test failure while the caller keeps
// running.
void set_mtime(const std::string& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(BuildStatus, MissingOrDamagedReadsAsNone) {
  TestDir dir;
  EXPECT_FALSE(read_index_build_status(dir.path(), "t").has_value());
  const std::string path = build_status_path(dir.path(), "t");
  // Four damaged forms: unparsable text, a state value the reader does not accept, a negative
  // segment count, and a top-level array instead of an object; each must read as no status rather
  // than a partial one.
  for (const char* text : {"{not json", "{\"state\":\"done\",\"segments_done\":0,\"segments_total\":0,"
                                        "\"updated_unix_secs\":1}",
                           "{\"state\":\"ready\",\"segments_done\":-1,\"segments_total\":0,\"updated_unix_secs\":1}",
                           "[]"}) {
    write_text(path, text);
    EXPECT_FALSE(read_index_build_status(dir.path(), "t").has_value()) << text;
  }
}

TEST(BuildStatus, MarksWriteTheDocumentedForms) {
  TestDir dir;
  ASSERT_TRUE(mark_index_failed(dir.path(), "t", "boom").is_ok());
  auto j = util::parse_json(*util::read_file(build_status_path(dir.path(), "t")));
  ASSERT_TRUE(j.is_ok());
  EXPECT_EQ((*j)["state"], "failed");
  EXPECT_EQ((*j)["message"], "boom");
  EXPECT_EQ((*j)["segments_done"], 0);
  EXPECT_EQ((*j)["segments_total"], 0);
  EXPECT_FALSE(j->contains("phase"));
  EXPECT_GT((*j)["updated_unix_secs"].get<uint64_t>(), 0u);

  ASSERT_TRUE(mark_index_building(dir.path(), "t", IndexBuildPhase::TableIndexes, 2, 5).is_ok());
  auto s = read_index_build_status(dir.path(), "t");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, IndexBuildState::Building);
  EXPECT_EQ(s->phase, IndexBuildPhase::TableIndexes);
  EXPECT_EQ(s->segments_done, 2u);
  EXPECT_EQ(s->segments_total, 5u);
  EXPECT_FALSE(s->message.has_value());
  const std::string text = *util::read_file(build_status_path(dir.path(), "t"));
  // Key order in the written text is fixed: state before phase, and segments_total before
  // updated_unix_secs.
  EXPECT_LT(text.find("\"state\""), text.find("\"phase\""));
  EXPECT_LT(text.find("\"segments_total\""), text.find("\"updated_unix_secs\""));

  // A stop keeps the build owed where it was; the next start of a build clears the mark.
  ASSERT_TRUE(mark_index_stopped(dir.path(), "t").is_ok());
  s = read_index_build_status(dir.path(), "t");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, IndexBuildState::Building);
  EXPECT_EQ(s->phase, IndexBuildPhase::TableIndexes);
  EXPECT_TRUE(s->stopped);
  EXPECT_NE(util::read_file(build_status_path(dir.path(), "t"))->find("\"stopped\": true"), std::string::npos);
  ASSERT_TRUE(mark_index_building(dir.path(), "t", IndexBuildPhase::SegmentBm25, 0, 5).is_ok());
  EXPECT_FALSE(read_index_build_status(dir.path(), "t")->stopped);

  ASSERT_TRUE(mark_index_ready(dir.path(), "t").is_ok());
  EXPECT_EQ(read_index_build_status(dir.path(), "t")->state, IndexBuildState::Ready);
  ASSERT_TRUE(clear_index_build_status(dir.path(), "t").is_ok());
  EXPECT_FALSE(read_index_build_status(dir.path(), "t").has_value());
  EXPECT_TRUE(clear_index_build_status(dir.path(), "t").is_ok());  // already gone
}

TEST(BuildManifest, RoundTripUpsertAndDamage) {
  TestDir dir;
  EXPECT_TRUE(read_build_manifest(dir.path(), "t").segments.empty());
  IndexBuildManifest m;
  m.upsert({"seg_00001.parquet", true, 10});
  m.upsert({"seg_00002.parquet", false, 20});
  // Upserting an existing segment name replaces that record in place, so the first record takes
  // the new values and the second keeps its position.
  m.upsert({"seg_00001.parquet", false, 11});
  EXPECT_EQ(m.segments, (std::vector<SegmentBuildRecord>{{"seg_00001.parquet", false, 11}, {"seg_00002.parquet", false, 20}}));
  ASSERT_TRUE(write_build_manifest(dir.path(), "t", m).is_ok());
  EXPECT_EQ(read_build_manifest(dir.path(), "t"), m);
  EXPECT_EQ(*util::read_file(build_manifest_path(dir.path(), "t")),
            "{\n  \"segments\": [\n    {\n      \"segment\": \"seg_00001.parquet\",\n      \"sparse_done\": false,\n"
            "      \"parquet_mtime_secs\": 11\n    },\n    {\n      \"segment\": \"seg_00002.parquet\",\n"
            "      \"sparse_done\": false,\n      \"parquet_mtime_secs\": 20\n    }\n  ]\n}");
  // A record lacking its sparse_done and parquet_mtime_secs fields makes the whole file read as an
  // empty manifest, not as one partial record.
  write_text(build_manifest_path(dir.path(), "t"), "{\"segments\":[{\"segment\":\"x\"}]}");
  EXPECT_TRUE(read_build_manifest(dir.path(), "t").segments.empty());
}

TEST(BuildManifest, SparseUpToDateRules) {
  TestDir dir;
  const std::string db = dir.path();
  const std::string seg = "seg_00001.parquet";
  const std::string seg_path = util::join_path(db, "t/segments/" + seg);
  write_text(seg_path, "parquet");
  set_mtime(seg_path, 1000);
  IndexBuildManifest none;
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, none));  // no sidecar

  ASSERT_TRUE(sparse::write_qbm3_file(segment_bm25_bin_path(db, "t", seg), sparse::Bm25Snapshot{}).is_ok());
  set_mtime(segment_bm25_bin_path(db, "t", seg), 2000);
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, none));  // no lexicon yet
  ASSERT_TRUE(sparse::write_lexicon_file(segment_bm25_lex_path(db, "t", seg), {}).is_ok());
  // Sidecar mtime 2000 is later than the segment's 1000, so with both files present no manifest
  // record is needed.
  EXPECT_TRUE(segment_sparse_up_to_date(db, "t", seg, seg_path, none));  // sidecar newer than segment

  set_mtime(segment_bm25_bin_path(db, "t", seg), 500);  // older than the segment
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, none));
  IndexBuildManifest m;
  m.upsert({seg, true, 1000});
  // With the sidecar now at 500, only a record marked sparse_done whose stored mtime 1000 equals
  // the segment's keeps it current; moving the segment to 1001 or clearing sparse_done both fail.
  EXPECT_TRUE(segment_sparse_up_to_date(db, "t", seg, seg_path, m));  // the record matches
  set_mtime(seg_path, 1001);  // the segment was touched after its build
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, m));
  m.upsert({seg, false, 1001});
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, m));

  // A QBM3 file of another version is never current.
  std::string bytes = *util::read_file(segment_bm25_bin_path(db, "t", seg));
  bytes[4] = 1;
  write_text(segment_bm25_bin_path(db, "t", seg), bytes);
  // write_text gives the sidecar a fresh mtime newer than the segment, so the false result here
  // comes from the altered header alone.
  EXPECT_FALSE(segment_sparse_up_to_date(db, "t", seg, seg_path, none));
}

}  // namespace
}  // namespace quelmar::persist
