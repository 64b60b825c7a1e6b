// Bulk loads through the facade and the pipeline's per-segment paths over the segments they write.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>

#include "quelmar/persist/build_status.h"
#include "storage/scoped_env.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/search/fusion.h"
#include "quelmar/search/segment_merge.h"
#include "quelmar/search/segment_scheduler.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/util/files.h"
#include "sparse/qbm3_reference.h"
#include "storage/scoped_env.h"
#include "test_dir.h"

namespace quelmar::search {
namespace {

using Ids = std::vector<core::DocId>;
using Segment = std::vector<std::pair<core::DocId, std::string>>;

// ---- the scheduler ----

TEST(SegmentSchedulerTest, RunsEverySegmentAndMergesInSegmentOrder) {
  const SegmentSearch search = [](uint32_t s) {
    core::CandidateSet c;
    for (uint32_t i = 0; i <= s % 3; ++i) c.push(s * 10 + i, static_cast<float>(s) - static_cast<float>(i));
    return c;
  };
  core::CandidateSet sequential;
  for (uint32_t s = 0; s < 7; ++s) merge_local(sequential, search(s));

  EXPECT_EQ(run_for_segments(4, 7, false, search), sequential);
  EXPECT_EQ(run_for_segments(4, 7, true, search), sequential);
  EXPECT_EQ(run_for_segments(1, 7, true, search), sequential);
  EXPECT_EQ(run_for_segments(64, 7, true, search), sequential);
  EXPECT_EQ(run_for_segments(4, 0, true, search), search(0));  // segment 0 is searched even for a count of 0

  std::atomic<int> calls{0};
  const auto counted = search_each_segment({5, 2, 9}, 3, [&](uint32_t s) {
    ++calls;
    return search(s);
  });
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0], search(5));
  EXPECT_EQ(counted[2], search(9));
  EXPECT_TRUE(search_each_segment({}, 4, search).empty());
}

// ---- bulk loads through the facade ----

// Texts over a small vocabulary from a fixed generator, so that words repeat within and across documents.
std::vector<std::string> texts(uint32_t seed, size_t n, const std::string& extra = "") {
  static const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "epsilon",
                                                 "zeta",  "eta",   "theta", "iota",  "kappa"};
  std::vector<std::string> out;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t d = 0; d < n; ++d) {
    x = x * 1103515245u + 12345u;
    const size_t len = 2 + (x >> 16) % 6;
    std::string text;
    for (size_t w = 0; w < len; ++w) {
      x = x * 1103515245u + 12345u;
      if (!text.empty()) text += ' ';
      text += words[(x >> 16) % words.size()];
    }
    if (!extra.empty() && d % 2 == 0) text += " " + extra;
    out.push_back(text);
  }
  return out;
}

std::vector<core::IngestDoc> ingest_docs(const std::vector<std::string>& ts) {
  std::vector<core::IngestDoc> docs;
  for (const auto& t : ts) {
    core::IngestDoc d;
    d.text = t;
    docs.push_back(std::move(d));
  }
  return docs;
}

storage::ArrowBatch arrow_batch(const std::vector<std::string>& ts, const std::vector<std::optional<int64_t>>& ids = {}) {
  arrow::StringBuilder text;
  EXPECT_TRUE(text.AppendValues(ts).ok());
  std::shared_ptr<arrow::Array> text_array = *text.Finish();
  arrow::FieldVector fields = {arrow::field("text", arrow::utf8())};
  arrow::ArrayVector arrays = {text_array};
  if (!ids.empty()) {
    arrow::Int64Builder id;
    for (const auto& v : ids) EXPECT_TRUE((v ? id.Append(*v) : id.AppendNull()).ok());
    fields.push_back(arrow::field("id", arrow::int64()));
    arrays.push_back(*id.Finish());
  }
  return storage::ArrowBatch{arrow::RecordBatch::Make(arrow::schema(fields), text_array->length(), arrays)};
}

std::unique_ptr<DagRunner> open(const std::string& path) {
  auto engine = DagRunner::open_with_reload(path, true);
  EXPECT_TRUE(engine.is_ok()) << engine.message();
  return engine.is_ok() ? std::move(engine).value() : nullptr;
}

// The pipeline's answer over segment-only segments, computed independently: each segment scored
// exhaustively from an in-memory BM25 index of its documents, the per-segment best lists ranked
// together and cut to the tier-2 and then the tier-3 budget.
core::CandidateSet reference(const std::vector<Segment>& segments, std::string_view query,
                             const core::TierBudgets& budgets, const sparse::Bm25Params& params = {}) {
  const size_t per_segment = std::min<size_t>(budgets.tier1, 2 * size_t{budgets.tier3});
  core::CandidateSet all;
  for (const auto& seg : segments) {
    sparse::Bm25Index index;
    for (const auto& [id, text] : seg) index.add_document(id, text);
    merge_local(all, sparse::testing::brute_qbm3(index.snapshot(), query, per_segment, params));
  }
  all.sort_by_score(true);
  return all.slice_range(0, std::min(budgets.tier2, budgets.tier3));
}

core::Batch sparse_batch(const std::string& table, const std::string& query) {
  core::Batch b;
  b.table = table;
  b.query = query;
  apply_strategy_flags(b, std::string("sparse"));
  return b;
}

class BulkLoadTest : public ::testing::Test {
 protected:
  // Four bulk batches, two as documents and two as Arrow batches; segment 2 alone holds "omega".
  void bulk_load(DagRunner& engine) {
    engine.begin_bulk_ingest("t");
    const std::vector<std::vector<std::string>> batches = {texts(1, 30), texts(2, 25), texts(3, 20, "omega"),
                                                           texts(4, 15)};
    for (size_t b = 0; b < batches.size(); ++b) {
      auto written = b % 2 == 0 ? engine.add_documents("t", ingest_docs(batches[b]))
                                : engine.ingest_record_batch("t", arrow_batch(batches[b]));
      ASSERT_TRUE(written.is_ok()) << written.message();
      ASSERT_EQ(*written, batches[b].size());
      Segment seg;
      for (const auto& t : batches[b]) seg.emplace_back(next_id_++, t);
      segments_.push_back(std::move(seg));
    }
  }
  std::vector<std::string> segment_files() const {
    auto m = persist::load_manifest_if_present(dir_.path(), "t");
    return m.is_ok() && m->has_value() ? (*m)->segments : std::vector<std::string>{};
  }

  TestDir dir_;
  core::DocId next_id_ = 0;
  std::vector<Segment> segments_;
};

TEST_F(BulkLoadTest, SidecarSearchAfterReopenMatchesTheReference) {
  {
    auto engine = open(dir_.path());
    bulk_load(*engine);
    TableSearchOptions o;
    o.table = "t";
    o.query = "alpha";
    EXPECT_EQ(run_table_search(*engine, o).message(), "bulk ingest in progress for table t");
    EXPECT_EQ(*engine->table_row_count("t"), 90u);  // on disk only
    EXPECT_TRUE(engine->corpus().table("t")->docs().empty());
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
    EXPECT_FALSE(engine->bulk_ingest_active("t"));
    EXPECT_EQ(persist::read_index_build_status(dir_.path(), "t")->state, persist::IndexBuildState::Ready);
  }
  auto engine = open(dir_.path());
  ASSERT_EQ(segment_files().size(), 4u);
  // With tier 2 at 100 the four segments' 12 best each all pass the tier-2 cut: the ranking must come
  // from the scores, not from the segment order.
  for (const core::TierBudgets budgets : {core::TierBudgets{60, 12, 6}, core::TierBudgets{60, 100, 6}}) {
    for (uint32_t workers : {1u, 4u}) {
      ASSERT_TRUE(engine->set_segment_workers("t", workers).is_ok());
      for (const std::string q : {"alpha", "alpha beta", "gamma delta epsilon", "omega", "zzz", "omega kappa"}) {
        core::Batch b = sparse_batch("t", q);
        const RunStats stats = engine->run(b, budgets);
        const core::CandidateSet expected = reference(segments_, q, budgets);
        EXPECT_EQ(b.candidates.ids, expected.ids) << q << " workers " << workers << " tier2 " << budgets.tier2;
        EXPECT_EQ(b.candidates.scores, expected.scores) << q << " workers " << workers;
        EXPECT_EQ(stats.segment_workers, workers);
        EXPECT_EQ(stats.segments_scanned, q == "omega" ? 1u : 4u) << q;
      }
    }
  }

  // The same through run_table_search: the segment-only table gets the "sparse" strategy.
  TableSearchOptions o;
  o.table = "t";
  o.query = "theta iota";
  o.top_k = 7;
  o.explain = true;
  auto out = run_table_search(*engine, o);
  ASSERT_TRUE(out.is_ok()) << out.message();
  const auto tuned = tune_ctx(base_budgets(o), o.query, std::string("sparse"));
  EXPECT_EQ(out->page, reference(segments_, o.query, tuned).slice_range(0, 7));
  EXPECT_EQ(out->page.size(), 7u);
  EXPECT_NE(out->explain->find("strategy=\"sparse\""), std::string::npos) << *out->explain;
  EXPECT_NE(out->explain->find(" segment_workers=4 segments_scanned=4 "), std::string::npos) << *out->explain;
}

// A query's own k1 and b score every segment, as the reference does with them.
TEST_F(BulkLoadTest, QueryBm25ParametersScoreTheSegments) {
  {
    auto engine = open(dir_.path());
    bulk_load(*engine);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  auto engine = open(dir_.path());
  const core::TierBudgets budgets{60, 100, 20};
  for (const sparse::Bm25Params params : {sparse::Bm25Params{0.1f, 0.0f}, sparse::Bm25Params{2.0f, 1.0f}}) {
    for (const std::string q : {"alpha", "gamma delta epsilon", "omega kappa"}) {
      core::Batch b = sparse_batch("t", q);
      b.custom_bm25 = true;
      b.k1 = params.k1;
      b.b = params.b;
      ASSERT_FALSE(engine->run(b, budgets).failure.has_value());
      const core::CandidateSet expected = reference(segments_, q, budgets, params);
      EXPECT_EQ(b.candidates, expected) << q << " k1=" << params.k1;
      core::Batch plain = sparse_batch("t", q);
      engine->run(plain, budgets);
      EXPECT_NE(plain.candidates.scores, b.candidates.scores) << q << " k1=" << params.k1;
    }
  }
}

// Where a document's length equals the term's frequency (each document one word, repeated), the segment
// files' score is BM25 itself: a segment-only table and the same documents in memory score alike, for any
// k1 and b. Alike, not bit for bit: the two formulas multiply by idf at different steps, so the last bit
// may differ (and with it the order of documents whose scores tie).
TEST(SegmentBm25ParametersTest, SegmentScoresEqualTheInMemoryScores) {
  std::vector<std::string> docs;
  for (int i = 0; i < 40; ++i) {
    std::string text = i % 3 == 0 ? "apple" : "pear";
    for (int r = 0; r < i % 7; ++r) text += i % 3 == 0 ? " apple" : " pear";
    docs.push_back(text);
  }
  TestDir segment_dir, memory_dir;
  auto segments = open(segment_dir.path());
  segments->begin_bulk_ingest("t");
  ASSERT_TRUE(segments->add_documents("t", ingest_docs(docs)).is_ok());
  ASSERT_TRUE(segments->finish_bulk_ingest("t", false).is_ok());
  auto memory = open(memory_dir.path());
  ASSERT_TRUE(memory->add_documents("t", ingest_docs(docs)).is_ok());
  const auto by_id = [](const core::CandidateSet& c) {
    std::map<core::DocId, float> out;
    for (size_t i = 0; i < c.size(); ++i) out[c.ids[i]] = c.scores[i];
    return out;
  };
  for (const auto& [k1, b] : {std::pair{1.2f, 0.75f}, std::pair{0.1f, 0.0f}, std::pair{3.0f, 1.0f}}) {
    core::Batch on_disk = sparse_batch("t", "apple");
    core::Batch in_memory = sparse_batch("t", "apple");
    for (core::Batch* batch : {&on_disk, &in_memory}) {
      batch->custom_bm25 = true;
      batch->k1 = k1;
      batch->b = b;
    }
    EXPECT_EQ(segments->run(on_disk, {60, 60, 20}).segments_scanned, 1u);
    EXPECT_EQ(memory->run(in_memory, {60, 60, 20}).segments_scanned, 0u);
    const auto disk_scores = by_id(on_disk.candidates);
    const auto memory_scores = by_id(in_memory.candidates);
    ASSERT_EQ(disk_scores.size(), 14u);  // every document holding the word
    for (const auto& [id, score] : memory_scores) {
      ASSERT_EQ(disk_scores.count(id), 1u) << id;
      EXPECT_NEAR(disk_scores.at(id), score, 1e-6f * score) << "id " << id << " k1=" << k1 << " b=" << b;
    }
  }
}

TEST_F(BulkLoadTest, DamagedSegmentSidecarIsRebuiltNotSkipped) {
  {
    auto engine = open(dir_.path());
    bulk_load(*engine);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  const std::string bin = persist::segment_bm25_bin_path(dir_.path(), "t", segment_files()[1]);
  ASSERT_TRUE(util::replace_file(bin, "garbage", "tmp", false).is_ok());
  auto engine = open(dir_.path());
  ASSERT_TRUE(engine->set_segment_workers("t", 1).is_ok());
  const core::TierBudgets budgets{60, 12, 6};
  for (int round = 0; round < 2; ++round) {
    core::Batch b = sparse_batch("t", "alpha");
    ::testing::internal::CaptureStderr();
    const RunStats stats = engine->run(b, budgets);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Reported once, as it is rebuilt; the answer holds the segment's documents both times.
    EXPECT_EQ(err.find("quelmar: rebuilding " + bin + ": ") != std::string::npos, round == 0) << err;
    EXPECT_FALSE(stats.failure.has_value());
    EXPECT_EQ(b.candidates, reference(segments_, "alpha", budgets));
  }
}

TEST_F(BulkLoadTest, SegmentThatCannotBeSearchedFailsTheSearch) {
  {
    auto engine = open(dir_.path());
    bulk_load(*engine);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  const std::string bin = persist::segment_bm25_bin_path(dir_.path(), "t", segment_files()[1]);
  const std::string segment = persist::segment_path(dir_.path(), "t", segment_files()[1]);
  auto engine = open(dir_.path());
  // Both the sidecar and the segment it would be rebuilt from are unreadable.
  ASSERT_TRUE(util::replace_file(bin, "garbage", "tmp", false).is_ok());
  ASSERT_TRUE(util::replace_file(segment, "garbage", "tmp", false).is_ok());
  core::Batch b = sparse_batch("t", "alpha");
  ::testing::internal::CaptureStderr();
  const RunStats stats = engine->run(b, {60, 12, 6});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stats.failure.has_value());
  EXPECT_NE(stats.failure->message.find(segment), std::string::npos) << stats.failure->message;
}

TEST_F(BulkLoadTest, InterruptedBuildIsCompletedByTheNextOpenOrSearch) {
  {
    auto engine = open(dir_.path());
    bulk_load(*engine);
    // The process stops inside the final build: one segment has its BM25 sidecar, the status says so.
    const auto files = segment_files();
    const std::string first = persist::segment_path(dir_.path(), "t", files[0]);
    ASSERT_TRUE(persist::save_segment_bm25_sidecar(dir_.path(), "t", files[0],
                                                   *storage::bm25_snapshot_from_segment(first, sparse::TokenizerKind::kAscii))
                    .is_ok());
  }
  // Written after the engine closed: a clean close marks an unfinished load stopped, a crash leaves this.
  ASSERT_TRUE(persist::mark_index_building(dir_.path(), "t", persist::IndexBuildPhase::SegmentBm25, 1, 4).is_ok());
  const std::string done_bin = persist::segment_bm25_bin_path(dir_.path(), "t", segment_files()[0]);
  struct stat before {};
  ASSERT_EQ(::stat(done_bin.c_str(), &before), 0);
  {
    // A build left "building" is owed: the open completes it, no setting or call asks for it.
    auto engine = open(dir_.path());
    EXPECT_EQ(persist::read_index_build_status(dir_.path(), "t")->state, persist::IndexBuildState::Ready);
    core::Batch b = sparse_batch("t", "alpha beta");
    engine->run(b, {60, 12, 6});
    EXPECT_EQ(b.candidates, reference(segments_, "alpha beta", {60, 12, 6}));
  }
  struct stat after {};
  ASSERT_EQ(::stat(done_bin.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);  // the finished segment was not rebuilt
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A build that stops inside a running process (a rebuild failed half-way) is completed by the next query.
  auto engine = open(dir_.path());
  ASSERT_TRUE(persist::mark_index_building(dir_.path(), "t", persist::IndexBuildPhase::MergeBm25, 4, 4).is_ok());
  ASSERT_TRUE(std::filesystem::remove(done_bin));
  TableSearchOptions o;
  o.table = "t";
  o.query = "alpha";
  EXPECT_EQ(run_table_search(*engine, o)->page.size(), 20u);
  EXPECT_EQ(persist::read_index_build_status(dir_.path(), "t")->state, persist::IndexBuildState::Ready);
  EXPECT_TRUE(std::filesystem::exists(done_bin));
  // A bulk load of this process is no build to complete: its queries stay refused until it finishes.
  engine->begin_bulk_ingest("t");
  EXPECT_EQ(run_table_search(*engine, o).message(), "bulk ingest in progress for table t");
  EXPECT_EQ(persist::read_index_build_status(dir_.path(), "t")->state, persist::IndexBuildState::Building);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  EXPECT_EQ(run_table_search(*engine, o)->page.size(), 20u);
}

TEST_F(BulkLoadTest, IdsAreNeverReused) {
  {
    auto engine = open(dir_.path());
    engine->begin_bulk_ingest("t");
    // Ids from the batch, in no order.
    ASSERT_EQ(*engine->ingest_record_batch("t", arrow_batch({"common a", "common b", "common c"}, {10, 11, 4})), 3u);
    ASSERT_EQ(*engine->add_documents("t", ingest_docs({"common d", "common e"})), 2u);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
    // A second bulk load of the same table, in the same process.
    engine->begin_bulk_ingest("t");
    ASSERT_EQ(*engine->add_documents("t", ingest_docs({"common f"})), 1u);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  {
    // And a third after reopening.
    auto engine = open(dir_.path());
    engine->begin_bulk_ingest("t");
    ASSERT_EQ(*engine->ingest_record_batch("t", arrow_batch({"common g"})), 1u);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  auto engine = open(dir_.path());
  core::Batch b = sparse_batch("t", "common");
  engine->run(b, {100, 100, 100});
  Ids ids = b.candidates.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{4, 10, 11, 12, 13, 14, 15}));
  auto fetched = engine->fetch_documents("t", {4, 12, 14, 15});
  ASSERT_TRUE(fetched.is_ok()) << fetched.message();
  std::vector<std::string> got;
  for (const auto& [id, doc] : *fetched) got.push_back(doc ? doc->text : "");
  EXPECT_EQ(got, (std::vector<std::string>{"common c", "common d", "common f", "common g"}));
}

TEST_F(BulkLoadTest, CompactingFinishKeepsSearchesRight) {
  ScopedEnv threshold("QUELMAR_COMPACT_TIER_THRESHOLD", nullptr);
  auto engine = open(dir_.path());
  bulk_load(*engine);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", true).is_ok());
  EXPECT_EQ(segment_files().size(), 1u);  // the four tier-0 segments merged into one
  core::Batch b = sparse_batch("t", "alpha omega");
  const core::TierBudgets budgets{60, 12, 6};
  engine->run(b, budgets);
  std::vector<Segment> one(1);
  for (const auto& s : segments_) one[0].insert(one[0].end(), s.begin(), s.end());
  EXPECT_EQ(b.candidates, reference(one, "alpha omega", budgets));
}

TEST(BulkFacadeTest, Messages) {
  DagRunner memory;
  EXPECT_EQ(*memory.ingest_record_batch("t", arrow_batch({})), 0u);
  EXPECT_EQ(memory.ingest_record_batch("t", arrow_batch({"x"})).message(),
            "ingest_record_batch requires a local on-disk database");
  EXPECT_EQ(memory.finish_bulk_ingest("t", false).message(), "table t is not in bulk ingest mode");
  memory.begin_bulk_ingest("t");
  EXPECT_EQ(memory.finish_bulk_ingest("t", false).message(), "finish_bulk_ingest requires a local on-disk database");
  EXPECT_FALSE(memory.bulk_ingest_active("t"));
  EXPECT_EQ(memory.resume_index_build("t", false).message(), "resume_index_build requires a local on-disk database");

  TestDir dir;
  auto disk = open(dir.path());
  EXPECT_EQ(disk->ingest_record_batch("t", arrow_batch({"x"})).message(), "ingest_record_batch requires bulk ingest mode");
  EXPECT_EQ(disk->finish_bulk_ingest("t", false).message(), "table t is not in bulk ingest mode");
  EXPECT_TRUE(disk->list_tables()->empty());  // nothing was written
}

TEST_F(BulkLoadTest, DistributedFailureIsReported) {
  const std::string config = util::join_path(dir_.path(), "cluster.yaml");
  ASSERT_TRUE(util::replace_file(config, "coordinator_db: c\nworkers:\n  - {id: w, addr: '127.0.0.1:1', db_path: d}\n",
                                 "tmp", false)
                  .is_ok());
  ScopedEnv env("QUELMAR_CLUSTER_CONFIG", config.c_str());
  const std::string db = util::join_path(dir_.path(), "db");
  {
    auto engine = open(db);
    ASSERT_TRUE(engine->cluster().has_value());
    bulk_load(*engine);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
  }
  auto engine = open(db);
  ASSERT_TRUE(engine->set_segment_workers("t", 3).is_ok());
  TableSearchOptions o;
  o.table = "t";
  o.query = "alpha";
  o.strategy = "distributed";
  o.explain = true;
  ::testing::internal::CaptureStderr();
  auto out = run_table_search(*engine, o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("quelmar: distributed segment BM25 failed for table t: worker w: ", 0), 0u) << err;
  // No worker answered: an error naming it, not an empty page.
  ASSERT_FALSE(out.is_ok());
  EXPECT_EQ(out.code(), util::ErrorCode::kIo);
  EXPECT_EQ(out.message().rfind("distributed search of table t failed: every worker failed (w: ", 0), 0u)
      << out.message();
}

// What the workers cannot serve is refused before anything runs, whatever else could answer locally.
TEST_F(BulkLoadTest, DistributedSearchRefusesWhatTheWorkersCannotServe) {
  const std::string config = util::join_path(dir_.path(), "cluster.yaml");
  ASSERT_TRUE(util::replace_file(config, "coordinator_db: c\nworkers:\n  - {id: w, addr: '127.0.0.1:1', db_path: d}\n",
                                 "tmp", false)
                  .is_ok());
  const std::string db = util::join_path(dir_.path(), "db");
  {
    auto engine = open(db);
    bulk_load(*engine);
    ASSERT_TRUE(engine->finish_bulk_ingest("t", false).is_ok());
    ASSERT_EQ(*engine->add_documents("merged", ingest_docs(texts(5, 10))), 10u);
  }
  const auto distributed = [](const std::string& table, bool sparse) {
    core::Batch b = sparse_batch(table, "alpha");
    b.distributed = true;
    b.sparse = sparse;
    b.dense = !sparse;
    if (!sparse) b.query_vector = std::vector<float>{1.0f};
    return b;
  };
  struct Case {
    const char* config;  // QUELMAR_CLUSTER_CONFIG, or none
    std::string table;
    bool sparse;
    util::ErrorCode code;
    std::string message;
  };
  const std::string missing = util::join_path(dir_.path(), "absent.yaml");
  const std::vector<Case> cases = {
      {nullptr, "t", true, util::ErrorCode::kInvalidArgument,
       "a distributed search needs a cluster: QUELMAR_CLUSTER_CONFIG names no configuration file"},
      {missing.c_str(), "t", true, util::ErrorCode::kIo, "a distributed search needs a cluster: "},
      {config.c_str(), "merged", true, util::ErrorCode::kInvalidArgument,
       "a distributed search cannot run on table merged: its text index is one merged index"},
      {config.c_str(), "t", false, util::ErrorCode::kInvalidArgument,
       "a distributed search needs a text query: the workers answer BM25 searches only"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUELMAR_CLUSTER_CONFIG", c.config);
    auto engine = open(db);
    core::Batch b = distributed(c.table, c.sparse);
    ::testing::internal::CaptureStderr();
    const RunStats stats = engine->run(b, {60, 12, 6});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.message;  // refused before any worker is asked
    ASSERT_TRUE(stats.failure.has_value()) << c.message;
    EXPECT_EQ(stats.failure->code, c.code) << stats.failure->message;
    EXPECT_EQ(stats.failure->message.rfind(c.message, 0), 0u) << stats.failure->message;
    EXPECT_TRUE(b.candidates.empty());
  }
}

TEST(SegmentBm25MemoryModeTest, RunsOnlyWhenTheTableIsNotInMemory) {
  TestDir dir;
  {
    auto engine = open(dir.path());
    ASSERT_EQ(*engine->add_documents("m", ingest_docs(texts(7, 12, "omega"))), 12u);
  }
  auto loaded = open(dir.path());  // merged table: its BM25 index is back in memory
  core::Batch in_memory = sparse_batch("m", "omega");
  EXPECT_EQ(loaded->run(in_memory, {60, 12, 6}).segments_scanned, 0u);
  EXPECT_EQ(in_memory.candidates.size(), 6u);
  loaded.reset();  // one engine per directory at a time

  auto bare = DagRunner::open_with_reload(dir.path(), false);  // the table is not in memory
  ASSERT_TRUE(bare.is_ok());
  core::Batch b = sparse_batch("m", "omega");
  const RunStats stats = (*bare)->run(b, {60, 12, 6});
  EXPECT_EQ(stats.segments_scanned, 4u);  // every partition: memory mode has no route filter
  EXPECT_EQ(stats.segment_workers, 1u);   // and runs in parallel only when distributed
  EXPECT_TRUE(b.candidates.empty());
}

// ---- the per-segment graph path ----

TEST(SegmentHnswPathTest, MergedTableSearchesItsPartitionGraphs) {
  ScopedEnv graphs("QUELMAR_EXACT_SCAN_MAX_WORK", "0");  // so small a table is otherwise scanned exactly
  TestDir dir;
  auto engine = open(dir.path());
  std::vector<core::IngestDoc> docs;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 48; ++i) {
    std::vector<float> v = {static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5) * 0.5f,
                            static_cast<float>((i * 13) % 11) * 0.25f, 1.0f};
    vectors.push_back(v);
    core::IngestDoc d;
    d.text = "doc " + std::to_string(i);
    d.embedding = v;
    docs.push_back(std::move(d));
  }
  ASSERT_EQ(*engine->add_documents("v", std::move(docs)), 48u);
  // The graphs are searched from memory; listing the indexes writes their deferred files.
  const auto indexes = engine->table_index_sidecars("v");
  ASSERT_TRUE(indexes.is_ok());
  EXPECT_NE(std::find(indexes->begin(), indexes->end(), "segment_hnsw"), indexes->end());
  ASSERT_TRUE(persist::table_has_segment_hnsw_sidecars(dir.path(), "v"));

  const std::vector<float> query = {0.5f, -1.0f, 2.0f, 0.25f};
  core::Batch b;
  b.table = "v";
  b.query = "anything";
  apply_strategy_flags(b, std::string("dense"));
  b.query_vector = query;
  const RunStats stats = engine->run(b, {100, 20, 5});
  EXPECT_EQ(stats.segments_scanned, 4u);
  EXPECT_EQ(stats.segment_workers, 1u);  // parallel only when distributed

  // Exact best five by dot product over every document (each partition is small enough to be exact).
  core::CandidateSet exact;
  for (size_t i = 0; i < vectors.size(); ++i) {
    float dot = 0;
    for (size_t j = 0; j < query.size(); ++j) dot += query[j] * vectors[i][j];
    exact.push(i, dot);
  }
  exact.sort_by_score(true);
  EXPECT_EQ(b.candidates.ids, exact.slice_range(0, 5).ids);
}

TEST(SegmentHnswPathTest, SmallTablesAreScannedExactlyFromMemory) {
  TestDir dir;
  auto engine = open(dir.path());
  std::vector<core::IngestDoc> docs;
  for (int i = 0; i < 300; ++i) {
    core::IngestDoc d;
    d.text = "doc";
    d.embedding = std::vector<float>{std::sin(float(i)), std::cos(float(i)), float(i % 3) - 1.0f};
    docs.push_back(std::move(d));
  }
  ASSERT_EQ(*engine->add_documents("v", std::move(docs)), 300u);
  core::Batch b;
  b.table = "v";
  apply_strategy_flags(b, std::string("dense"));
  b.query_vector = std::vector<float>{std::sin(7.0f), std::cos(7.0f), 0.0f};
  const RunStats stats = engine->run(b, {100, 300, 300});
  EXPECT_EQ(stats.segments_scanned, 0u);  // no segment graph was walked
  ASSERT_EQ(b.candidates.size(), 300u);   // every document, in exact dot-product order
  for (size_t i = 1; i < b.candidates.size(); ++i) EXPECT_GE(b.candidates.scores[i - 1], b.candidates.scores[i]);
  EXPECT_EQ(b.candidates.ids[0], 7u);
}

}  // namespace
}  // namespace quelmar::search
