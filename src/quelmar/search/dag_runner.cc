#include "quelmar/search/dag_runner.h"

#include "quelmar/util/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "quelmar/index/vector_checks.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/bulk_ingest.h"
#include "quelmar/persist/bulk_pipeline.h"
#include "quelmar/persist/deletes.h"
#include "quelmar/persist/orphans.h"
#include "quelmar/persist/sidecar_rebuild.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_compaction.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_reads.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/tables.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/parallelism.h"

namespace quelmar::search {
namespace {

constexpr const char* kCompactNeedsDisk = "COMPACT TABLE requires a local on-disk database";
constexpr const char* kDeleteNeedsDisk = "DELETE requires a local on-disk database";
constexpr const char* kReplaceNeedsDisk = "upsert and update replace stored documents, which needs a local on-disk database";
constexpr const char* kWorkersNeedDisk = "segment_workers requires a local on-disk database";
constexpr const char* kFinishNeedsDisk = "finish_bulk_ingest requires a local on-disk database";
constexpr const char* kResumeNeedsDisk = "resume_index_build requires a local on-disk database";
constexpr const char* kBatchNeedsDisk = "ingest_record_batch requires a local on-disk database";
constexpr const char* kBatchNeedsBulk = "ingest_record_batch requires bulk ingest mode";

uint32_t machine_parallelism_u32() { return static_cast<uint32_t>(util::machine_parallelism()); }

}  // namespace

DagRunner::DagRunner()
    : segment_manager_(storage::SegmentManager::create()),
      caches_(storage::StorageCaches::default_from_env()),
      cluster_(distributed::ClusterClient::from_env()) {}

util::Result<std::unique_ptr<DagRunner>> DagRunner::open_with_reload(const std::string& path, bool reload,
                                                                      uint64_t wait_ms) {
  QM_RETURN_IF_ERROR(util::create_dir_all(path));
  auto lock = util::DirLock::acquire(path, wait_ms);
  auto engine = std::make_unique<DagRunner>();
  if (lock.is_ok()) {
    engine->dir_lock_ = std::move(lock).value();
  } else if (const int e = lock.detail().sys_errno; e == EROFS || e == EACCES || e == EPERM) {
    // Storage this process cannot write (a read-only mount, a directory of another user) is still
    // searchable: the database opens for reading and every write is refused.
    engine->read_only_ = util::os_err(EACCES, path,
                                      "database " + path + " is open for reading only (" + util::os_error_text(e) +
                                          " on " + lock.detail().path + "): writes are refused");
  } else {
    return lock.status();
  }
  engine->db_path_ = path;
  if (reload) QM_RETURN_IF_ERROR(engine->reload_from_disk());
  QM_RETURN_IF_ERROR(engine->maybe_auto_resume_indexes());
  return engine;
}

util::Status DagRunner::check_writable() const {
  if (read_only_) return *read_only_;
  return util::Status::ok();
}

DagRunner::~DagRunner() {
  if (read_only_) return;
  // The log keeps what a failed checkpoint leaves; the next open writes it out.
  (void)checkpoint();
  for (const std::string& table : std::set<std::string>(deferred_indexes_)) (void)save_deferred_indexes(table);
  // A bulk load still open when its database closes was given up by its owner, not cut short by a crash:
  // its build waits for the load to be continued (or resumed) instead of running at the next open.
  if (db_path_)
    for (const std::string& table : bulk_tables_) (void)persist::mark_index_stopped(*db_path_, table);
}

util::Status DagRunner::save_deferred_indexes(const std::string& table) {
  if (!db_path_ || deferred_indexes_.count(table) == 0) return util::Status::ok();
  QM_RETURN_IF_ERROR(persist::save_deferred_table_files(*db_path_, table, corpus_, index::kGraphPartitions));
  deferred_indexes_.erase(table);
  return util::Status::ok();
}

std::optional<std::string_view> DagRunner::db() const {
  if (!db_path_) return std::nullopt;
  return std::string_view(*db_path_);
}

void DagRunner::ensure_table(const std::string& table) { corpus_.ensure_table(table); }

bool DagRunner::field_seen(const std::string& table, const std::string& field) const {
  const auto it = seen_fields_.find(table);
  return it != seen_fields_.end() && it->second.count(field) > 0;
}

void DagRunner::remember_field(const std::string& table, const std::string& field) { seen_fields_[table].insert(field); }

util::Status DagRunner::drop_table(const std::string& table) {
  QM_RETURN_IF_ERROR(check_writable());
  seen_fields_.erase(table);
  logged_.erase(table);
  corpus_.remove_table(table);
  deferred_indexes_.erase(table);
  damaged_tables_.erase(table);
  if (!db_path_) return util::Status::ok();
  return persist::drop_table(*db_path_, table);
}

util::Result<std::vector<std::string>> DagRunner::list_tables() const {
  if (!db_path_) return std::vector<std::string>{};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> names, persist::list_tables(*db_path_));
  // A damaged table is listed even when its manifest is gone: it exists, and its use says why it fails.
  for (const auto& [name, error] : damaged_tables_) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

util::Status DagRunner::check_table_intact(const std::string& table) const {
  auto it = damaged_tables_.find(table);
  if (it == damaged_tables_.end()) return util::Status::ok();
  return it->second;
}

util::Result<uint64_t> DagRunner::next_free_id(const std::string& table, uint64_t count) {
  uint64_t next = corpus_.next_id(table);
  if (auto bulk = bulk_next_ids_.find(table); bulk != bulk_next_ids_.end()) next = std::max(next, bulk->second);
  if (db_path_) {
    // From the state in memory: reading the manifest file at every add would cost more than the add.
    const persist::TableState& state = table_state(table);
    if (!state.manifest_error().empty()) return util::err(state.manifest_error());
    const uint64_t on_disk = state.manifest() ? persist::next_id_after(*state.manifest()) : 0;
    next = skip_tombstoned(state.deleted_ids(), std::max(next, on_disk), count);
  }
  return next;
}

uint64_t DagRunner::skip_tombstoned(const TombstoneIds& deleted, uint64_t next, uint64_t count) {
  // A new document must never take a tombstoned id: the tombstone would hide it at once. Ids beyond the
  // rows on disk can be tombstoned (a delete of an id not handed out yet, or a merge killed after it
  // dropped the rows of deleted ids but before it purged their tombstones), so the batch starts after
  // every tombstoned id that would fall inside it.
  for (bool moved = !deleted.empty(); moved;) {
    moved = false;
    for (const uint64_t id : deleted) {
      const uint64_t after = util::saturating_add(id, 1);
      if (id >= next && id - next < count && after != next) {
        next = after;
        moved = true;
      }
    }
  }
  return next;
}

namespace {

util::Status check_id_room(const std::string& table, uint64_t first, uint64_t count) {
  if (count == 0 || (first <= kMaxDocId && count - 1 <= kMaxDocId - first)) return util::Status::ok();
  return util::Status::error("table " + table + " has no ids left for " + std::to_string(count) +
                             " more documents (the largest id is " + std::to_string(kMaxDocId) + ")");
}

}  // namespace

void DagRunner::follow_up_failed(const std::string& table, const std::string& message) {
  warnings_.push_back("documents of table " + table + " were committed, but updating its indexes failed: " +
                      message + "; the next open retries");
  if (db_path_) (void)persist::mark_index_failed(*db_path_, table, message);
}

std::vector<std::string> DagRunner::take_warnings() { return std::exchange(warnings_, {}); }

util::Result<uint64_t> DagRunner::add_documents(const std::string& table, std::vector<core::IngestDoc> docs) {
  uint64_t first_id = 0;
  return commit_documents(table, std::move(docs), {}, first_id);
}

util::Result<uint64_t> DagRunner::replace_documents(const std::string& table, std::vector<core::IngestDoc> docs,
                                                    const std::vector<core::DocId>& replaced) {
  if (!replaced.empty() && !db_path_) return util::err(kReplaceNeedsDisk);
  if (bulk_tables_.count(table) > 0) return util::err("table " + table + " is in bulk ingest; finish it before an upsert");
  uint64_t first_id = 0;
  QM_RETURN_IF_ERROR(commit_documents(table, std::move(docs), replaced, first_id));
  return first_id;
}

util::Result<uint64_t> DagRunner::commit_documents(const std::string& table, std::vector<core::IngestDoc> docs,
                                                   const std::vector<core::DocId>& replaced, uint64_t& first_id_out) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  const util::SkipSyncs no_syncs(durability_ == Durability::kOff);
  if (docs.empty()) {
    if (replaced.empty()) return uint64_t{0};
    return util::err("an upsert of no documents replaces nothing");
  }
  // A table whose deletions cannot be read takes no writes until its tombstone file is repaired.
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  QM_RETURN_IF_ERROR(index::check_embeddings(corpus_.vector_dim(table), docs));
  corpus_.ensure_table(table);
  if (db_path_) {
    const auto& manifest = table_state(table).manifest();
    persist::apply_table_graph_build(manifest ? &*manifest : nullptr, table, corpus_);
  }
  const bool bulk = bulk_tables_.count(table) > 0;
  const core::IngestFlags flags = bulk ? core::IngestFlags::all_set() : core::IngestFlags{};
  QM_ASSIGN_OR_RETURN(const uint64_t first_id, next_free_id(table, docs.size()));
  QM_RETURN_IF_ERROR(check_id_room(table, first_id, docs.size()));
  first_id_out = first_id;
  if (!db_path_) {
    corpus_.reserve_ids_below(table, first_id);
    return static_cast<uint64_t>(corpus_.add_documents(table, std::move(docs), index::kGraphPartitions, flags));
  }
  if (bulk) {
    QM_ASSIGN_OR_RETURN(uint64_t written,
                        persist::flush_ingest_batch_disk_only(*db_path_, table, first_id, docs, flags));
    bulk_next_ids_[table] = util::saturating_add(first_id, written);
    return written;
  }
  // A segment-only table answers searches from its segment files, so its adds are written as segments.
  const bool logged = replaced.empty() && table_state(table).index_mode() == storage::ManifestIndexMode::Merged;
  if (deferred_indexes_.count(table) == 0) {
    // Before the commit: a crash after it must find the table-wide files marked as behind.
    QM_RETURN_IF_ERROR(persist::check_table_name(table));
    QM_RETURN_IF_ERROR(persist::mark_table_indexes_owed(*db_path_, table));
    deferred_indexes_.insert(table);
  }
  if (logged) return commit_logged(table, std::move(docs), first_id);
  // An upsert tombstones stored rows: the documents it may replace are written out first.
  QM_RETURN_IF_ERROR(checkpoint_table(table));
  // The batch is committed (segment, log record, manifest) before it enters memory: a failure up to
  // there leaves nothing that a retry could duplicate.
  std::vector<storage::ColumnarDoc> columnar;
  columnar.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i)
    columnar.push_back(storage::ColumnarDoc{first_id + i, docs[i].text, docs[i].metadata, docs[i].embedding});
  QM_ASSIGN_OR_RETURN(std::string segment,
                      persist::commit_batch(*db_path_, table, columnar, first_id, flags, replaced));
  (void)segment;
  columnar = {};
  corpus_.reserve_ids_below(table, first_id);
  const bool has_sparse = std::any_of(docs.begin(), docs.end(), [](const core::IngestDoc& d) { return !d.sparse.empty(); });
  const uint64_t inserted = corpus_.add_documents(table, std::move(docs), index::kGraphPartitions, flags);
  const util::Status follow_up = persist::after_commit(*db_path_, table, corpus_, caches_.get(), flags, has_sparse);
  if (!follow_up.is_ok()) follow_up_failed(table, follow_up.message());
  return inserted;
}

util::Result<uint64_t> DagRunner::delete_by_ids(const std::string& table, const std::vector<core::DocId>& ids) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (ids.empty()) return uint64_t{0};
  if (!db_path_) return util::err(kDeleteNeedsDisk);
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  // Tombstones name stored rows: documents still only in the log are written out first.
  QM_RETURN_IF_ERROR(checkpoint_table(table));
  return persist::add_tombstones(*db_path_, table, ids);
}

util::Result<FetchedDocs> DagRunner::fetch_documents(const std::string& table, const std::vector<core::DocId>& ids) {
  QM_RETURN_IF_ERROR(check_table_intact(table));
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  std::optional<std::string_view> from_disk = db();
  const storage::TableManifestFile* manifest = nullptr;
  if (db_path_) {
    const persist::TableState& state = table_state(table);
    if (!state.manifest_error().empty()) return util::err(state.manifest_error());
    if (state.manifest()) {
      manifest = &*state.manifest();
    } else {
      from_disk.reset();  // the table has nothing on disk
    }
  }
  QM_ASSIGN_OR_RETURN(auto docs,
                      persist::fetch_documents_by_ids(corpus_, from_disk, table, ids, caches_.get(), manifest));
  if (db_path_) {
    const TombstoneIds& deleted = table_state(table).deleted_ids();
    if (!deleted.empty()) std::erase_if(docs, [&](const auto& entry) { return deleted.count(entry.first) != 0; });
  }
  FetchedDocs out;
  out.reserve(docs.size());
  for (auto& [id, doc] : docs) out.emplace_back(id, std::move(doc));
  return out;
}

util::Result<uint64_t> DagRunner::table_row_count(const std::string& table) {
  QM_RETURN_IF_ERROR(check_table_intact(table));
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  // Every committed document is on disk or in the log (and then in memory, never deleted: a delete
  // writes them out first); memory may hold only part of a table (bulk-loaded rows).
  if (db_path_) {
    QM_ASSIGN_OR_RETURN(const uint64_t on_disk, persist::table_row_count_on_disk(corpus_, *db_path_, table));
    return util::saturating_add(on_disk, unflushed_docs(table));
  }
  const auto* t = corpus_.table(table);
  return t != nullptr ? static_cast<uint64_t>(t->docs().size()) : uint64_t{0};
}

std::optional<uint64_t> DagRunner::vector_dim(const std::string& table) const { return corpus_.vector_dim(table); }

sparse::TokenizerKind DagRunner::tokenizer(const std::string& table) const { return corpus_.tokenizer(table); }

void DagRunner::set_tokenizer(const std::string& table, sparse::TokenizerKind kind) {
  corpus_.ensure_table(table).set_tokenizer(kind);
}

util::Result<core::TypedColumns> DagRunner::column_types_for(const std::string& table) const {
  if (!db_path_) return core::TypedColumns{};
  const auto& manifest = table_state(table).manifest();
  return manifest ? manifest->column_types : core::TypedColumns{};
}

util::Result<std::vector<std::string>> DagRunner::table_index_sidecars(const std::string& table) {
  if (!db_path_) return std::vector<std::string>{};
  QM_RETURN_IF_ERROR(save_deferred_indexes(table));
  return persist::table_index_sidecars(*db_path_, table);
}

util::Status DagRunner::scan_table_id_metadata(
    const std::string& table, const std::function<util::Status(core::DocId, const core::Metadata&)>& callback) {
  QM_RETURN_IF_ERROR(check_table_intact(table));
  QM_ASSIGN_OR_RETURN(const TombstoneIds* deleted, load_tombstone_ids(table));
  const persist::IdMetadataStatusCallback skip_deleted = [&](uint64_t id, const core::Metadata& meta) {
    if (deleted->count(id)) return util::Status::ok();
    return callback(id, meta);
  };
  return persist::scan_table_id_metadata(corpus_, db(), table, skip_deleted);
}

util::Status DagRunner::reload_from_disk() {
  if (!db_path_) return util::Status::ok();
  QM_RETURN_IF_ERROR(checkpoint());
  for (const std::string& table : std::set<std::string>(deferred_indexes_)) QM_RETURN_IF_ERROR(save_deferred_indexes(table));
  logged_.clear();
  corpus_ = index::CorpusStore();
  table_states_.clear();
  damaged_tables_.clear();
  QM_ASSIGN_OR_RETURN(uint64_t loaded, persist::load_all(*db_path_, corpus_, index::kGraphPartitions, caches_.get(),
                                                         &damaged_tables_));
  for (const auto& [name, error] : damaged_tables_) util::write_diagnostic(error.message);
  (void)loaded;
  // Leftovers of failed writes and killed processes go once the logs are replayed; a failure to remove
  // them costs only disk space.
  if (!read_only_) {
    for (const auto& [name, table] : corpus_.tables()) (void)persist::remove_orphan_files(*db_path_, name);
  }
  return util::Status::ok();
}

std::pair<uint64_t, uint64_t> DagRunner::cache_stats() const { return caches_->combined_stats(); }

bool DagRunner::is_index_type(std::string_view kind) {
  for (const std::string_view known : {"BM25", "TEXT", "SPARSE", "HYBRID", "ANN", "HNSW", "DENSE", "VECTOR", "DISKANN"})
    if (kind == known) return true;
  return false;
}

util::Status DagRunner::create_index(const std::string& table, const std::string& type) {
  QM_RETURN_IF_ERROR(check_writable());
  if (!is_index_type(util::upper_ascii(type)))
    return util::err(util::ErrorCode::kInvalidArgument, "unsupported index type " + util::upper_ascii(type));
  QM_RETURN_IF_ERROR(check_table_intact(table));
  const auto* t = corpus_.table(table);
  if (t == nullptr || t->docs().empty()) return util::Status::error("table " + table + " not found or has no documents");
  if (db_path_) persist::apply_table_graph_build(*db_path_, table, corpus_);
  // The segments' sidecars are rebuilt from the segment files.
  QM_RETURN_IF_ERROR(checkpoint_table(table));
  const std::string kind = util::upper_ascii(type);
  const uint32_t segments = index::kGraphPartitions;
  const bool sparse = kind == "BM25" || kind == "TEXT" || kind == "SPARSE" || kind == "HYBRID";
  const bool dense = kind == "ANN" || kind == "HNSW" || kind == "DENSE" || kind == "VECTOR" || kind == "HYBRID" ||
                     kind == "DISKANN";
  if (kind == "BM25" || kind == "TEXT" || kind == "SPARSE") {
    corpus_.rebuild_bm25(table);
  } else if (kind == "ANN" || kind == "HNSW" || kind == "DENSE" || kind == "VECTOR") {
    corpus_.rebuild_hnsw(table);
    corpus_.rebuild_segment_hnsw(table, segments);
  } else if (kind == "HYBRID") {
    corpus_.rebuild_bm25(table);
    corpus_.rebuild_hnsw(table);
    corpus_.rebuild_segment_hnsw(table, segments);
    corpus_.rebuild_diskann(table);
  } else if (kind == "DISKANN") {
    corpus_.rebuild_diskann(table);
  }
  if (!db_path_) return util::Status::ok();
  deferred_indexes_.insert(table);
  QM_RETURN_IF_ERROR(save_deferred_indexes(table));
  return persist::rebuild_segment_sidecars_with_progress(*db_path_, table, sparse, dense, true, true);
}

util::Result<storage::CompactReport> DagRunner::compact_table(const std::string& table, bool full) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (!db_path_) return util::err(kCompactNeedsDisk);
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  QM_RETURN_IF_ERROR(checkpoint_table(table));
  const storage::CompactMode mode = full ? storage::CompactMode::Full : storage::CompactMode::Requested;
  QM_ASSIGN_OR_RETURN(storage::CompactReport report, persist::compact_table(*db_path_, table, &corpus_, mode,
                                                                            storage::CompactPolicy::from_env(),
                                                                            caches_.get()));
  // A merge wrote the table-wide files; otherwise they are written now, as compaction promises.
  if (report.merges > 0) {
    if (deferred_indexes_.erase(table) > 0) QM_RETURN_IF_ERROR(persist::clear_table_indexes_owed(*db_path_, table));
  } else {
    QM_RETURN_IF_ERROR(save_deferred_indexes(table));
  }
  return report;
}

util::Status DagRunner::set_segment_workers(const std::string& table, uint32_t count) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (!db_path_) return util::Status::error(kWorkersNeedDisk);
  return persist::set_table_segment_workers(*db_path_, table, count);
}

util::Status DagRunner::set_graph_build(const std::string& table, const std::string& build) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  const auto how = dense::hnsw::parse_graph_build(build);
  if (!how) return util::Status::error(dense::hnsw::kGraphBuildNamesError);
  if (db_path_) {
    QM_RETURN_IF_ERROR(persist::set_table_graph_build(*db_path_, table, build));
  } else if (corpus_.table(table) == nullptr) {
    return util::Status::error("table " + table + " not found");
  }
  index::TableCorpus* t = corpus_.table(table);
  if (t == nullptr) return util::Status::ok();  // on disk only: the setting applies when it is loaded
  t->set_graph_build(*how);
  if (!t->has_vectors() || bulk_tables_.count(table)) return util::Status::ok();
  return create_index(table, "HYBRID");
}

uint32_t DagRunner::segment_worker_count(const std::string& table) const {
  if (!db_path_) return machine_parallelism_u32();
  return table_state(table).segment_workers();
}

uint32_t DagRunner::segment_parallelism(const std::string& table) const {
  if (!db_path_) return std::max<uint32_t>(static_cast<uint32_t>(segment_manager_.segment_count()), 1);
  const persist::TableState& state = table_state(table);
  // A manifest that does not load leaves the count unknown: the machine's parallelism stands in.
  if (!state.manifest_error().empty()) return machine_parallelism_u32();
  return state.segment_count();
}

util::Status DagRunner::ensure_table_queryable(const std::string& table) {
  QM_RETURN_IF_ERROR(check_table_intact(table));
  QM_RETURN_IF_ERROR(load_tombstone_ids(table));
  if (bulk_tables_.count(table)) return util::Status::error("bulk ingest in progress for table " + table);
  if (db_path_) complete_owed_build(table);
  return util::Status::ok();
}

// One process owns a database directory at a time, so a status of "building" outside a bulk load of this
// process is a build nobody is running: its process was killed, or a rebuild stopped on an error. It is
// completed now. A resume that fails leaves "failed" (retried at the next open) and queries run on what is
// indexed: a search never waits for a build that is not coming.
void DagRunner::complete_owed_build(const std::string& table, bool at_open) {
  if (read_only_ || bulk_tables_.count(table) || !check_table_intact(table).is_ok()) return;
  const auto& status = table_state(table).build_status();
  if (!status || status->state != persist::IndexBuildState::Building || (at_open && status->stopped)) return;
  // Also a failure before the build's own steps (an unreadable manifest) must not be retried by every query.
  if (auto st = resume_index_build(table, false); !st.is_ok() && st.code() != util::ErrorCode::kInterrupted)
    (void)persist::mark_index_failed(*db_path_, table, st.message());
}

util::Status DagRunner::maybe_auto_resume_indexes() {
  if (!db_path_ || read_only_) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(std::vector<std::string> tables, persist::list_tables(*db_path_));
  for (const auto& table : tables) {
    if (!check_table_intact(table).is_ok()) continue;
    complete_owed_build(table, /*at_open=*/true);
    // Work that failed after a commit (index files, compaction) is retried at every open until it succeeds.
    const auto& status = table_state(table).build_status();
    if (status && status->state == persist::IndexBuildState::Failed) (void)resume_index_build(table, true);
  }
  return util::Status::ok();
}

void DagRunner::begin_bulk_ingest(const std::string& table) {
  if (!check_table_intact(table).is_ok()) return;  // its batches are refused; nothing touches its files
  corpus_.ensure_table(table);
  // Bulk rows go straight to segments, after the documents the log holds; a failure leaves them in the
  // log, whose next open writes them out.
  (void)checkpoint_table(table);
  // A bulk load's finish rewrites these files; a failure here leaves the log, and the next load redoes it.
  (void)save_deferred_indexes(table);
  uint64_t next_id = corpus_.next_id(table);
  if (db_path_) {
    // Rows of an earlier bulk load are on disk only; new ids must not reuse theirs.
    if (auto on_disk = persist::table_next_id_on_disk(*db_path_, table); on_disk.is_ok())
      next_id = std::max(next_id, *on_disk);
  }
  bulk_next_ids_[table] = next_id;
  bulk_tables_.insert(table);
  if (db_path_) {
    // From the first batch on the table is owed a build: should this process end before the finish, the
    // next open completes it, so rows that reads show are also found by searches. Recorded before the
    // mode changes, so that no crash leaves a segment-only table without the record.
    (void)persist::mark_index_building(*db_path_, table, persist::IndexBuildPhase::SegmentBm25, 0, 0);
    (void)persist::mark_table_segment_only(*db_path_, table);
  }
}

bool DagRunner::bulk_ingest_active(const std::string& table) const { return bulk_tables_.count(table) > 0; }

util::Result<uint64_t> DagRunner::ingest_record_batch(const std::string& table, const storage::ArrowBatch& batch) {
  QM_RETURN_IF_ERROR(check_writable());
  return ingest_record_batches(table, {batch});
}

util::Result<uint64_t> DagRunner::ingest_record_batches(const std::string& table,
                                                        const std::vector<storage::ArrowBatch>& batches,
                                                        const std::function<void(uint64_t, uint64_t)>& committed) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (std::all_of(batches.begin(), batches.end(), [](const auto& b) { return b.num_rows() == 0; })) return uint64_t{0};
  QM_ASSIGN_OR_RETURN(const TombstoneIds* tombstoned, load_tombstone_ids(table));
  corpus_.ensure_table(table);
  if (!db_path_) return util::err(kBatchNeedsDisk);
  if (!bulk_tables_.count(table)) return util::err(kBatchNeedsBulk);
  // A copy: the pipeline's own writes make the table's state reload on its next use.
  const TombstoneIds deleted = *tombstoned;

  // The id bookkeeping of one batch at a time, carried forward from each batch's plan instead of read
  // back from the files the pipeline is still writing: the corpus's next id (bulk rows never enter it),
  // the ids handed out so far and the next id on disk.
  const uint64_t corpus_next = corpus_.next_id(table);
  uint64_t handed_out = bulk_next_ids_.count(table) ? bulk_next_ids_[table] : 0;
  QM_ASSIGN_OR_RETURN(uint64_t on_disk, persist::table_next_id_on_disk(*db_path_, table));
  std::vector<uint64_t> handed_out_after(batches.size(), 0);
  const auto first_id = [&](size_t i, const storage::BulkBatchPlan& plan) -> util::Result<uint64_t> {
    const uint64_t rows = static_cast<uint64_t>(batches[i].num_rows());
    const uint64_t first = skip_tombstoned(deleted, std::max({corpus_next, handed_out, on_disk}), rows);
    QM_RETURN_IF_ERROR(check_id_room(table, first, rows));
    if (plan.kept > 0) {
      // Explicit ids may lie anywhere; counted ones end at first + kept - 1 (within the room just checked).
      const uint64_t last = plan.max_explicit_id.value_or(first + plan.kept - 1);
      on_disk = std::max(on_disk, util::saturating_add(last, 1));
    }
    handed_out = std::max(skip_tombstoned(deleted, std::max({corpus_next, handed_out, on_disk}), 1),
                          util::saturating_add(first, plan.kept));
    handed_out_after[i] = handed_out;
    return first;
  };
  std::optional<uint64_t> committed_next;
  const auto on_commit = [&](size_t i, uint64_t written) {
    committed_next = handed_out_after[i];
    if (committed) committed(static_cast<uint64_t>(batches[i].num_rows()), written);
  };
  const persist::BulkLoadOutcome out = persist::write_bulk_batches(
      *db_path_, table, batches, persist::BulkBatchHooks{first_id, on_commit}, persist::ingest_thread_count());
  if (committed_next) bulk_next_ids_[table] = *committed_next;
  // The load stops on request: its build waits for the load's continuation, not for the next open.
  if (out.error.code() == util::ErrorCode::kInterrupted || util::interrupt_requested())
    (void)persist::mark_index_stopped(*db_path_, table);
  if (!out.error.is_ok()) return out.error.detail();
  return out.written;
}

util::Status DagRunner::check_bulk_batch_ids(const std::string& table, const std::vector<storage::ArrowBatch>& batches) {
  std::vector<core::DocId> ids;
  std::unordered_set<core::DocId> seen;
  for (const auto& batch : batches) {
    QM_ASSIGN_OR_RETURN(std::vector<uint64_t> given, storage::explicit_batch_ids(batch));
    for (uint64_t id : given) {
      if (!seen.insert(id).second) return util::Status::error("duplicate id " + std::to_string(id) + " in the Arrow data");
      ids.push_back(id);
    }
  }
  if (ids.empty()) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(auto taken, persist::fetch_documents_by_ids(corpus_, db(), table, ids, caches_.get()));
  if (!taken.empty()) {
    return util::Status::error("id " + std::to_string(taken.front().first) + " already exists in table " + table);
  }
  return util::Status::ok();
}

util::Status DagRunner::finish_bulk_ingest(const std::string& table, bool compact) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (bulk_tables_.erase(table) == 0) return util::Status::error("table " + table + " is not in bulk ingest mode");
  const bool had_next_id = bulk_next_ids_.erase(table) > 0;
  if (!db_path_) return util::Status::error(kFinishNeedsDisk);
  bool table_level = false;
  if (had_next_id) {
    QM_ASSIGN_OR_RETURN(storage::ManifestIndexMode mode, persist::table_index_mode(*db_path_, table));
    table_level = mode == storage::ManifestIndexMode::Merged;
  }
  QM_RETURN_IF_ERROR(build_owed_indexes(table, table_level));
  if (!compact) return util::Status::ok();
  return persist::compact_after_bulk_load(*db_path_, table, corpus_, storage::CompactPolicy::from_env(),
                                          caches_.get());
}

util::Status DagRunner::resume_index_build(const std::string& table, bool compact) {
  QM_RETURN_IF_ERROR(check_writable());
  QM_RETURN_IF_ERROR(check_table_intact(table));
  if (!db_path_) return util::Status::error(kResumeNeedsDisk);
  // The build reads the segments, and a merge reloads the table from them.
  QM_RETURN_IF_ERROR(checkpoint_table(table));
  bulk_next_ids_.erase(table);
  QM_ASSIGN_OR_RETURN(storage::ManifestIndexMode mode, persist::table_index_mode(*db_path_, table));
  QM_RETURN_IF_ERROR(build_owed_indexes(table, mode == storage::ManifestIndexMode::Merged));
  if (!compact) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(auto compacted, persist::maybe_compact_after_flush(*db_path_, table, corpus_, caches_.get()));
  (void)compacted;
  return util::Status::ok();
}

// The same end for a bulk load that finished and for one resumed after its process was killed.
util::Status DagRunner::build_owed_indexes(const std::string& table, bool table_level) {
  // Every dense index is built from and searched in memory: a load whose rows carry vectors makes the
  // table a merged one, so that its documents (with their vectors) are in memory now and at every open.
  QM_ASSIGN_OR_RETURN(const bool vectors, persist::table_has_vectors_on_disk(*db_path_, table));
  if (vectors) {
    QM_RETURN_IF_ERROR(persist::mark_table_merged(*db_path_, table));
    table_level = true;
  }
  return persist::finalize_bulk_table_indexes(*db_path_, table, corpus_, index::kGraphPartitions, caches_.get(),
                                              table_level);
}

util::Result<const TombstoneIds*> DagRunner::load_tombstone_ids(const std::string& table) {
  static const TombstoneIds kNone;
  if (!db_path_) return &kNone;
  const persist::TableState& state = table_state(table);
  if (!state.deleted_error().empty())
    return util::err(util::ErrorCode::kCorruption, persist::damaged_table_message(table, state.deleted_error()));
  return &state.deleted_ids();
}

const TombstoneIds& DagRunner::tombstones_for(const std::string& table) {
  static const TombstoneIds kNone;
  auto ids = load_tombstone_ids(table);
  return ids.is_ok() ? **ids : kNone;
}

bool DagRunner::has_diskann(const std::string& table) const {
  if (!db_path_) return false;
  if (deferred_indexes_.count(table)) {
    const index::TableCorpus* t = corpus_.table(table);
    if (t != nullptr && t->diskann_graph()) return true;
  }
  return table_state(table).has_diskann();
}

const persist::TableState& DagRunner::table_state(const std::string& table) const {
  return table_states_.get(*db_path_, table);
}

bool DagRunner::is_materialized_view(const std::string& name) const {
  return db_path_ && table_states_.view_exists(*db_path_, name);
}

}  // namespace quelmar::search
