// Writes the seed corpora of the decoder fuzz targets with the real writers: small valid files of each
// kind, under <corpus root>/<target>/. Run by `scripts/fuzz --make-seeds`; the output is checked in.
#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/dense/diskann.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/dense/turboquant.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/distributed/rpc.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/views.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/lsp1_format.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/route.h"
#include "quelmar/sparse/sparse_weighted.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"

namespace {

using namespace quelmar;
namespace fs = std::filesystem;

// Set once by main before any seed function runs; every put writes beneath it.
fs::path g_root;

// Creates the target's directory if needed and writes the bytes in binary mode, replacing any file
// of the same name.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Unwraps a writer's result, or prints the message tagged with `what` and exits with status 1, so
// a failing writer stops seed generation instead of leaving an incomplete corpus.
template <typename T>
T must(util::Result<T> r, const char* what) {
  if (!r.is_ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// Vectors i = 0..n-1 of `dim` components, distinct and deterministic.
std::vector<dense::IdVector> vectors(size_t n, uint32_t dim) {
  std::vector<dense::IdVector> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    // Components run from -1.0 to 1.0 in steps of 0.2; for i = 1, j = 2 the value is (7 + 6) % 11
    // = 2, and 2 / 5 - 1 gives -0.6. Ids are i * 3 + 1, so they run 1, 4, 7 and never start at 0.
    for (uint32_t j = 0; j < dim; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) / 5.0f - 1.0f;
    out.emplace_back(i * 3 + 1, std::move(v));
  }
  return out;
}

void sparse_seeds() {
  // Three documents with ids 1, 2 and 5, so the id sequence has a gap.
  sparse::Bm25Builder small;
  small.add(1, "alpha beta gamma");
  small.add(2, "beta gamma gamma");
  small.add(5, "delta alpha");
  const sparse::Bm25Snapshot s = std::move(small).finish();
  put("sparse_qbm3", "small.bin", sparse::encode_qbm3(s));
  put("sparse_qbm3", "empty.bin", sparse::encode_qbm3(sparse::Bm25Snapshot{}));
  // Two blocks, a two-byte frequency and wide gaps.
  sparse::Bm25Snapshot blocks;
  for (uint64_t id = 0; id < 130; ++id) blocks.postings["a"].push_back({id * 3, static_cast<uint32_t>(1 + id % 5)});
  blocks.postings["b"] = {{4, 200}, {100000, 1}, {(uint64_t{1} << 32) + 7, 2}};
  // The same posting twice gives the corpus a repeated doc id within one list.
  blocks.postings["c"] = {{9, 1}, {9, 1}};
  // Document frequencies come from list lengths, so "c" counts 2 including its repeat.
  for (const auto& [t, l] : blocks.postings) blocks.doc_freqs[t] = static_cast<uint32_t>(l.size());
  // Set by hand rather than derived from the postings above.
  blocks.doc_count = 400;
  blocks.avg_doc_len = 3.5f;
  put("sparse_qbm3", "blocks.bin", sparse::encode_qbm3(blocks));
  // Version 3: gaps past 32 bits, up to a full 64-bit gap, over two blocks, ids up to 2^64 - 2.
  sparse::Bm25Snapshot wide;
  for (uint64_t id = 0; id < 129; ++id) wide.postings["h"].push_back({(id << 56) + id, 1});
  wide.postings["x"] = {{1, 3}, {~uint64_t{0} - 1, 1}};
  for (const auto& [t, l] : wide.postings) wide.doc_freqs[t] = static_cast<uint32_t>(l.size());
  wide.doc_count = 130;
  wide.avg_doc_len = 1.5f;
  put("sparse_qbm3", "wide.bin", sparse::encode_qbm3(wide));

  // The lexicon seed reuses the terms of the small snapshot.
  const std::vector<std::string> terms = sparse::terms_from_posting_keys(s.postings);
  put("sparse_lexicon", "terms.bin", sparse::encode_lexicon(terms));
  put("sparse_lexicon", "empty.bin", sparse::encode_lexicon({}));
  // Three lexicons under ids 0, 1 and 3, with 2 skipped, whose terms overlap, and the last one
  // holds a term of escaped non-ASCII bytes.
  put("sparse_route", "route.bin",
      sparse::encode_route(sparse::merge_lexicons_into_route(
          {{0, {"alpha", "beta"}}, {1, {"beta", "gamma"}}, {3, {"alpha", "zeta", "\xc3\xa9t\xc3\xa9"}}})));
  put("sparse_route", "empty.bin", sparse::encode_route({}));

  // Doc ids 300 and 70000 go past 8 and 16 bits; the weights 0.5, 1.25, 2.0, 0.125 and 3.0 are
  // exact in binary floating point.
  sparse::SparseWeightedIndex lsp;
  lsp.add_document(1, {{"alpha", 0.5f}, {"beta", 1.25f}});
  lsp.add_document(300, {{"beta", 2.0f}, {"gamma", 0.125f}});
  lsp.add_document(70000, {{"alpha", 3.0f}});
  put("sparse_lsp1", "small.bin", sparse::encode_lsp1(lsp.snapshot()));
  put("sparse_lsp1", "empty.bin", sparse::encode_lsp1(sparse::SparseSnapshot{}));
}

void dense_seeds() {
  // The same five 3-component vectors feed the QVM1, TurboQuant and QQM1 seeds.
  const auto few = vectors(5, 3);
  put("dense_blob", "qvm1.bin",
      must(dense::vector_snapshot::encode_snapshot(must(dense::VectorSnapshot::from_pairs(3, few), "qvm1")), "qvm1"));
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vs;
  // HnswIndex::build takes ids and vectors as separate lists, so the pairs are split here.
  for (const auto& [id, v] : vectors(12, 4)) {
    ids.push_back(id);
    vs.push_back(v);
  }
  const auto graph = dense::HnswIndex::build(ids, vs);
  if (!graph) std::exit(1);
  put("dense_blob", "qhm1.bin", must(dense::hnsw::encode_index(*graph), "qhm1"));
  const auto many = vectors(40, 4);
  const auto snapshot = must(dense::VectorSnapshot::from_pairs(4, many), "qda1");
  // A larger snapshot of 40 vectors of dimension 4 is used to build the DiskANN graph.
  const auto disk = dense::diskann::build_index_from_snapshot(snapshot);
  if (!disk) std::exit(1);
  put("dense_blob", "qda1.bin", must(dense::diskann::encode_index(*disk), "qda1"));
  // Both TurboQuant seeds share these seeds; the false/2 and true/3 arguments are what tells the
  // qtq1_mse and qtq1_ip files apart.
  const auto seeds = dense::turboquant::seeds_for(few);
  put("dense_blob", "qtq1_mse.bin",
      must(dense::turboquant::encode_snapshot(must(
               dense::TurboQuantSnapshot::from_pairs(few, false, 2, seeds.rotation_seed, seeds.sign_seed), "qtq1")),
           "qtq1"));
  put("dense_blob", "qtq1_ip.bin",
      must(dense::turboquant::encode_snapshot(must(
               dense::TurboQuantSnapshot::from_pairs(few, true, 3, seeds.rotation_seed, seeds.sign_seed), "qtq1")),
           "qtq1"));
  put("dense_blob", "qqm1.bin",
      must(dense::quant::encode_snapshot(must(dense::QuantVectorSnapshot::from_pairs(few), "qqm1")), "qqm1"));
}

void storage_seeds() {
  storage::TableManifestFile m;
  m.push_segment("seg_00001.parquet");
  m.push_segment("seg_00002.parquet");
  m.record_segment_id_range("seg_00001.parquet", 0, 99);
  // The second segment covers ids 100 through 180, which is 81 ids, the count its flush record
  // gives below.
  m.record_segment_id_range("seg_00002.parquet", 100, 180);
  m.push_segment_meta({"seg_00001.parquet", 0, 99, 0, 1, 1700000000, 4096, 100, 2});
  m.push_segment_meta({"seg_00002.parquet", 100, 180, 1, 2, 1700000100, 9000, 81, 0});
  m.segment_workers = 3;
  m.compression = core::CompressionConfig{true, 4096};
  m.index_mode = storage::ManifestIndexMode::Merged;
  m.set_column_types({{"year", core::ColumnTypeSpec::parse("int")}, {"emb", core::ColumnTypeSpec::parse("vector(4)")}});
  m.graph_build = "exact";
  put("storage_manifest", "full.json", m.to_json_text());
  put("storage_manifest", "empty.json", storage::TableManifestFile{}.to_json_text());

  const std::string flushes = storage::flush_record_line({"seg_00001.parquet", 0, 100}) +
                              storage::flush_record_line({"seg_00002.parquet", 100, 81});
  put("storage_wal", "flush.jsonl", flushes);
  // The flush lines followed by an unterminated JSON fragment, as a write cut off partway would
  // leave the log.
  put("storage_wal", "flush_torn_tail.jsonl", flushes + "{\"segment\":\"seg_0000");
  // The second compaction record has an empty last list.
  put("storage_wal", "compaction.jsonl",
      storage::compaction_record_line({{"seg_00001.parquet", "seg_00002.parquet"}, {"seg_00003.parquet"}, {1}}) +
          storage::compaction_record_line({{"seg_00003.parquet"}, {"seg_00004.parquet", "seg_00005.parquet"}, {}}));

  // The last id is 2^64 - 1, the largest uint64 value.
  put("storage_tombstones", "some.bin", storage::tombstones_to_text({3, 17, 42, 18446744073709551615ull}));
  put("storage_tombstones", "none.bin", storage::tombstones_to_text({}));
}

// write_view writes through a path, so the view goes to the scratch directory first and its file
// is read back into the corpus.
void persist_seeds(const std::string& scratch) {
  persist::IndexBuildStatus building;
  building.phase = persist::IndexBuildPhase::SegmentBm25;
  building.segments_done = 2;
  building.segments_total = 5;
  building.updated_unix_secs = 1700000000;
  put("persist_build_status", "building.json", util::dump_pretty(persist::to_json(building)));
  persist::IndexBuildStatus failed;
  failed.state = persist::IndexBuildState::Failed;
  failed.message = "disk full";
  put("persist_build_status", "failed.json", util::dump_pretty(persist::to_json(failed)));
  persist::IndexBuildManifest bm;
  bm.upsert({"seg_00001.parquet", true, 1700000000});
  // One segment recorded true with a timestamp, the other false with zero.
  bm.upsert({"seg_00002.parquet", false, 0});
  put("persist_build_status", "manifest.json", util::dump_pretty(persist::to_json(bm)));

  const persist::MaterializedViewFile view{"SELECT id FROM t WHERE lang = 'en' LIMIT 3", {4, 1, 9}, {2.5f, 1.0f, 0.25f}};
  if (!persist::write_view(scratch, "v", view).is_ok()) std::exit(1);
  put("persist_views", "data.json", must(util::read_file(persist::view_path(scratch, "v")), "view"));
}

void distributed_seeds() {
  // The second worker's address is a bracketed IPv6 host, so the target's host and port split sees
  // brackets.
  put("distributed_cluster_config", "cluster.yaml",
      "coordinator_db: /data/coord\n"
      "connect_timeout_ms: 2000\n"
      "token: s3cret\n"
      "workers:\n"
      "  - id: w1\n    addr: 127.0.0.1:7001\n    db_path: /data/w1\n"
      "  - id: w2\n    addr: \"[::1]:7002\"\n    db_path: /data/w2\n");
  put("distributed_cluster_config", "cluster.json",
      "{\"coordinator_db\": \"/data/coord\", \"read_timeout_ms\": 100, \"workers\": "
      "[{\"id\": \"w1\", \"addr\": \"localhost:7001\", \"db_path\": \"/data/w1\"}]}");

  // Prefixes a 4-byte little-endian length, low byte first: a 300-byte body gets 0x2c, 0x01, 0, 0.
  auto framed = [](const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + body;
  };
  auto frame = [&](const distributed::rpc::Response& r) {
    return framed(util::dump_compact(distributed::rpc::response_to_json(r)));
  };
  distributed::rpc::OkResponse ok;
  ok.message = "ok";
  // Two candidates, so the seed has paired ids and scores.
  ok.candidates.push(7, 1.5f);
  ok.candidates.push(3, 0.75f);
  put("distributed_rpc", "ok.bin", frame(ok));
  put("distributed_rpc", "error.bin", frame(distributed::rpc::ErrorResponse{"no such table"}));

  // Requests as a worker reads them: with the token first (the fuzz target's token), and an older peer's.
  const distributed::rpc::Request search = distributed::rpc::SegmentSearchRequest{"docs", 2, "alpha beta", 10};
  put("distributed_request", "token_first.bin",
      framed(util::dump_compact(distributed::rpc::request_to_json(search, "s3cret"))));
  // Written out by hand so the token key comes after the method key.
  put("distributed_request", "token_last.bin", framed(R"({"method":"health","token":"s3cret"})"));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root, is accepted; anything else gets the usage line and
  // status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // Named by process id so separate runs do not share a scratch directory; a must() failure exits
  // before the removal at the end and leaves it behind.
  const fs::path scratch = fs::temp_directory_path() / ("quelmar_seeds_" + std::to_string(::getpid()));
  sparse_seeds();
  dense_seeds();
  storage_seeds();
  persist_seeds(scratch.string());
  distributed_seeds();
  fs::remove_all(scratch);
  return 0;
}
