#include "quelmar/persist/table_load.h"

#include <algorithm>
#include <unordered_map>

#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/tables.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/doc_log.h"
#include "quelmar/storage/segment.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/storage/wal.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace quelmar::persist {

namespace {

// Embeddings of the segments' vector sidecars: per segment its snapshot and id positions, plus, for
// every id, the last segment (manifest order) whose snapshot holds it.
struct SidecarVectors {
  std::vector<std::optional<dense::VectorSnapshot>> per_segment;
  std::vector<std::unordered_map<uint64_t, size_t>> positions;
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> latest;  // id → (segment, position)
  std::unordered_map<uint64_t, std::vector<float>> table_wide;       // used only when `latest` is empty
  std::vector<bool> discarded;  // the segment's file existed but did not decode: written again from its rows

  std::optional<std::span<const float>> own(size_t segment, uint64_t id) const {
    if (!per_segment[segment]) return std::nullopt;
    auto it = positions[segment].find(id);
    if (it == positions[segment].end()) return std::nullopt;
    return per_segment[segment]->vector(it->second);
  }
  std::optional<std::span<const float>> any(uint64_t id) const {
    if (auto it = latest.find(id); it != latest.end()) return per_segment[it->second.first]->vector(it->second.second);
    if (auto it = table_wide.find(id); it != table_wide.end()) return std::span<const float>(it->second);
    return std::nullopt;
  }
};

util::Result<SidecarVectors> load_sidecar_vectors(std::string_view db, std::string_view table,
                                                  const storage::TableManifestFile& manifest,
                                                  storage::StorageCaches* caches, bool table_file_current) {
  SidecarVectors v;
  v.per_segment.resize(manifest.segments.size());
  v.positions.resize(manifest.segments.size());
  v.discarded.resize(manifest.segments.size());
  for (size_t s = 0; s < manifest.segments.size(); ++s) {
    const bool present = util::path_exists(segment_vectors_bin_path(db, table, manifest.segments[s]));
    QM_ASSIGN_OR_RETURN(auto snap, load_segment_vector_sidecar(db, table, manifest.segments[s], caches));
    v.discarded[s] = present && !snap;
    if (!snap) continue;
    QM_ASSIGN_OR_RETURN(v.positions[s], snap->positions());
    for (const auto& [id, pos] : v.positions[s]) v.latest.insert_or_assign(id, std::make_pair(s, pos));
    v.per_segment[s] = std::move(*snap);
  }
  if (v.latest.empty() && table_file_current) {
    QM_ASSIGN_OR_RETURN(auto table_snap, load_table_vector_sidecar(db, table, caches));
    if (table_snap) {
      auto map = table_snap->to_map();
      if (!map.is_ok()) return util::err(map.message());
      v.table_wide.swap(map.value());
    }
  }
  return v;
}

// A listed segment without its BM25 sidecar in a table whose index build completed was cut off by an
// interrupted merge; searches of the segment would find nothing, so the sidecar is written back.
void repair_missing_segment_bm25(std::string_view db, std::string_view table,
                                 const storage::TableManifestFile& manifest) {
  auto status = read_index_build_status(db, table);
  if (!status || status->state != IndexBuildState::Ready) return;
  for (const auto& name : manifest.segments) {
    const std::string path = segment_path(db, table, name);
    if (util::path_exists(segment_bm25_bin_path(db, table, name)) || !util::path_exists(path)) continue;
    report_index_rebuild(segment_bm25_bin_path(db, table, name), "missing");
    auto snapshot = storage::bm25_snapshot_from_segment(path, manifest.tokenizer);
    if (snapshot.is_ok()) (void)save_segment_bm25_sidecar(db, table, name, *snapshot);
  }
}

// A segment whose rows carry vectors has its vector and scalar-quantized sidecars (and TurboQuant's when
// configured): those missing, or discarded as damaged, are written again from the rows before they move
// into memory. The load goes on without them when that fails.
void heal_segment_dense_sidecars(std::string_view db, std::string_view table, const std::string& segment,
                                 const std::vector<storage::ColumnarDoc>& docs, bool discarded) {
  const bool has_vectors = std::any_of(docs.begin(), docs.end(), [](const storage::ColumnarDoc& d) {
    return d.embedding && !d.embedding->empty();
  });
  if (!has_vectors) return;
  bool discarded_quant = false;
  // The scalar-quantized file is read only when a search re-scores from disk; it is checked here so
  // that damage is found while the rows are at hand.
  const std::string quant = segment_quant_bin_path(db, table, segment);
  if (util::path_exists(quant)) {
    auto bytes = util::read_file(quant);
    const auto decoded = bytes.is_ok() ? dense::quant::decode_snapshot(*bytes).status() : bytes.status();
    if (!decoded.is_ok()) {
      report_index_rebuild(quant, decoded.message());
      if (!util::remove_file(quant).is_ok()) return;
      discarded_quant = true;
    }
  }
  std::vector<std::string> absent;
  for (const auto& path : {segment_vectors_bin_path(db, table, segment), quant})
    if (!util::path_exists(path)) absent.push_back(path);
  if (absent.empty()) return;
  const auto written = write_segment_dense_sidecars(db, table, segment, docs, DenseSidecarWrite{.overwrite = false});
  for (const auto& path : absent) {
    if (!written.is_ok()) {
      report_index_rebuild(path, "rewrite failed: " + written.message());
    } else if (!(discarded && path == segment_vectors_bin_path(db, table, segment)) &&
               !(discarded_quant && path == quant)) {
      report_index_rebuild(path, "missing");  // a discarded file was reported as it was discarded
    }
  }
}

// A segment the manifest lists is committed data: without its file the table cannot answer truly.
util::Status check_listed_segment(const std::string& path) {
  if (util::path_exists(path)) return util::Status::ok();
  return util::Status::error("missing segment file " + path + " (listed in the manifest)");
}

}  // namespace

util::Result<uint64_t> load_all(std::string_view db, index::CorpusStore& corpus, uint32_t partitions,
                                storage::StorageCaches* caches, DamagedTables* damaged) {
  const std::string dir(db);
  if (!util::path_exists(dir)) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> entries, util::list_dir(dir));
  uint64_t total = 0;
  for (const auto& name : entries) {
    if (!util::is_directory(util::join_path(dir, name))) continue;
    // A table directory that cannot be read is a table that cannot be loaded, not an absent one.
    util::Result<uint64_t> n = check_table_dir_readable(db, name);
    if (n.is_ok()) n = load_table(db, name, corpus, partitions, caches);
    if (n.is_ok()) {
      total += *n;
      continue;
    }
    if (damaged == nullptr) return n.status();
    // What was loaded of the table before the failure is not kept: none of it may answer a query.
    corpus.remove_table(name);
    damaged->insert_or_assign(name, damaged_table_error(name, n.detail()));
  }
  return total;
}

util::Result<uint64_t> load_table(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                  uint32_t partitions, storage::StorageCaches* caches) {
  // Every failure names its file: the table is reported damaged with it.
  QM_RETURN_IF_ERROR(check_manifest_not_lost(db, table));
  // The table-wide files lag behind the segments when adds left them owed, or when a flush did not finish
  // (its log record is replayed below): then they are not read but rebuilt, and written once loaded.
  auto logged = storage::read_flushes(db, table);
  if (!logged.is_ok()) return with_file(storage::flush_log_path(db, table), logged.detail());
  auto docs_logged = storage::read_doc_log(db, table);
  if (!docs_logged.is_ok()) return with_file(storage::doc_log_path(db, table), docs_logged.detail());
  const bool behind = !logged->empty() || !docs_logged->records.empty();
  if (behind && !table_indexes_owed(db, table) && util::path_exists(manifest_path(db, table))) {
    QM_RETURN_IF_ERROR(mark_table_indexes_owed(db, table));  // the replay retires the log before the write
  }
  // A bulk load's build that has not finished writes every index itself (a search completes it first), so
  // nothing is restored here: its table-wide files are absent or stale by design, not damaged.
  const auto build = read_index_build_status(db, table);
  const bool build_owed = build && build->state == IndexBuildState::Building;
  const bool table_files_current = !table_indexes_owed(db, table) && !build_owed;
  if (auto replayed = replay_flush_wal(db, table); !replayed.is_ok())
    return with_file(storage::flush_log_path(db, table), replayed.detail());
  if (auto replayed = replay_compaction_wal(db, table); !replayed.is_ok())
    return with_file(storage::compaction_log_path(db, table), replayed.detail());
  if (auto written = write_out_doc_log(db, table, /*cut=*/false); !written.is_ok())
    return with_file(storage::doc_log_path(db, table), written.detail());
  auto loaded_manifest = load_manifest_if_present(db, table);
  if (!loaded_manifest.is_ok()) return with_file(manifest_path(db, table), loaded_manifest.detail());
  auto& loaded = *loaded_manifest;
  if (!loaded) return uint64_t{0};
  const storage::TableManifestFile& manifest = *loaded;
  // Before any document is indexed: every lexical feature of the table follows its tokenizer.
  if (manifest.tokenizer != sparse::TokenizerKind::kAscii) corpus.ensure_table(table).set_tokenizer(manifest.tokenizer);
  if (manifest.index_mode == storage::ManifestIndexMode::SegmentOnly) {
    // Such a table keeps no learned-sparse weights: what the log held is in a segment now.
    if (!docs_logged->records.empty()) QM_RETURN_IF_ERROR(storage::cut_doc_log(db, table));
    return load_table_segment_only(db, table, corpus, manifest);
  }
  const uint32_t parts = partitions;

  QM_ASSIGN_OR_RETURN(SidecarVectors vectors, load_sidecar_vectors(db, table, manifest, caches, table_files_current));
  uint64_t count = 0;
  for (size_t s = 0; s < manifest.segments.size(); ++s) {
    const std::string path = segment_path(db, table, manifest.segments[s]);
    QM_RETURN_IF_ERROR(check_listed_segment(path));
    auto read = storage::read_segment_cached(path, caches != nullptr ? &caches->segments : nullptr);
    if (!read.is_ok()) return with_file(path, read.detail());
    std::vector<storage::ColumnarDoc>& docs = *read;
    heal_segment_dense_sidecars(db, table, manifest.segments[s], docs, vectors.discarded[s]);
    for (auto& d : docs) {
      core::IngestDoc doc;
      doc.text = std::move(d.text);
      doc.metadata = std::move(d.metadata);
      if (auto v = vectors.own(s, d.id)) {
        doc.embedding.emplace(v->begin(), v->end());
      } else if (auto w = vectors.any(d.id)) {
        doc.embedding.emplace(w->begin(), w->end());
      } else {
        doc.embedding = stored_embedding(std::move(d.embedding));
      }
      corpus.insert_stored(table, d.id, std::move(doc), parts);
      ++count;
    }
  }
  if (count > 0 && !build_owed) {
    QM_RETURN_IF_ERROR(restore_bm25_index(db, table, corpus, parts, caches, table_files_current));
    // Learned-sparse weights of logged documents live in the log until the table's file of them holds
    // them: the log is cut only after that file is saved.
    bool weights_added = false;
    for (const auto& rec : docs_logged->records)
      for (size_t i = 0; i < rec.docs.size(); ++i)
        weights_added = corpus.add_logged_sparse(table, rec.first_id + i, rec.docs[i].sparse) || weights_added;
    if (weights_added) {
      if (auto snapshot = corpus.sparse_snapshot(table)) {
        if (auto saved = save_sparse_sidecar(db, table, *snapshot); !saved.is_ok())
          return with_file(sparse_table_bin_path(db, table), saved.detail());
      }
    }
    // The documents are searchable from memory whatever happens here: a failed write keeps the mark, so
    // the next open tries again.
    if (!table_files_current) (void)save_deferred_table_files(db, table, corpus, parts);
  }
  if (!docs_logged->records.empty()) QM_RETURN_IF_ERROR(storage::cut_doc_log(db, table));
  return count;
}

util::Result<uint64_t> load_table_segment_only(std::string_view db, std::string_view table,
                                               index::CorpusStore& corpus, const storage::TableManifestFile& manifest) {
  corpus.ensure_table(table);
  repair_missing_segment_bm25(db, table, manifest);
  uint64_t rows = 0;
  for (const auto& name : manifest.segments) {
    const std::string path = segment_path(db, table, name);
    QM_RETURN_IF_ERROR(check_listed_segment(path));
    auto n = storage::parquet_row_count(path);
    if (!n.is_ok()) return with_file(path, n.detail());
    rows += *n;
  }
  return rows;
}

util::Result<uint64_t> reload_table_texts_from_segments(std::string_view db, std::string_view table,
                                                        index::CorpusStore& corpus, uint32_t partitions) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return uint64_t{0};
  uint64_t inserted = 0;
  for (const auto& name : manifest->segments) {
    if (util::interrupt_requested()) return util::interrupted_error();
    util::advance_step(1);
    const std::string path = segment_path(db, table, name);
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(std::vector<storage::ColumnarDoc> docs, storage::read_segment(path));
    for (auto& d : docs) {
      core::IngestDoc doc;
      doc.text = std::move(d.text);
      doc.metadata = std::move(d.metadata);
      doc.embedding = stored_embedding(std::move(d.embedding));
      corpus.insert_stored(table, d.id, std::move(doc), partitions);
      ++inserted;
    }
  }
  return inserted;
}

}  // namespace quelmar::persist
