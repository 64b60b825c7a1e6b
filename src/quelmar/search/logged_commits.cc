// The engine's log-first commits: an ordinary add into a merged table is one record in the table's
// documents log (storage/doc_log.h) and an insert into memory; a checkpoint writes the unflushed
// documents into one segment later, when they pass the table's threshold, before work that reads the
// segments (deletes, upserts, compaction, bulk loads, index builds) and at close.
#include <algorithm>

#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/bulk_ingest.h"
#include "quelmar/persist/table_compaction.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/tables.h"
#include "quelmar/persist/wal_replay.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"

namespace quelmar::search {

std::optional<Durability> parse_durability(std::string_view name) {
  if (name == "full") return Durability::kFull;
  if (name == "normal") return Durability::kNormal;
  if (name == "off") return Durability::kOff;
  return std::nullopt;
}

std::string_view durability_name(Durability d) {
  switch (d) {
    case Durability::kFull: return "full";
    case Durability::kNormal: return "normal";
    case Durability::kOff: return "off";
  }
  return "full";
}

FlushThreshold FlushThreshold::from_env() {
  FlushThreshold t;
  t.docs = std::max<uint64_t>(util::env_unsigned_or("QUELMAR_FLUSH_DOCS", t.docs), 1);
  t.bytes = std::max<uint64_t>(util::env_unsigned_or("QUELMAR_FLUSH_BYTES", t.bytes), 1);
  return t;
}

bool DagRunner::is_due(const LoggedTable& lt) const {
  return lt.docs > 0 && (lt.docs >= default_threshold_.docs || lt.bytes >= default_threshold_.bytes);
}

uint64_t DagRunner::unflushed_docs(const std::string& table) const {
  auto it = logged_.find(table);
  return it != logged_.end() ? it->second.docs : 0;
}

uint64_t DagRunner::log_sync_count() const {
  uint64_t n = 0;
  for (const auto& [name, lt] : logged_)
    if (lt.log) n += lt.log->sync_count();
  return n;
}

util::Result<DagRunner::LoggedTable*> DagRunner::open_table_log(const std::string& table) {
  if (auto it = logged_.find(table); it != logged_.end()) {
    LoggedTable& lt = it->second;
    if (lt.log) return &lt;
    // After a failed append: the file is opened again, which cuts off the torn record.
    QM_ASSIGN_OR_RETURN(storage::DocLogContents contents, storage::read_doc_log(*db_path_, table));
    QM_ASSIGN_OR_RETURN(lt.log, storage::DocLog::open(*db_path_, table, contents.valid_bytes));
    return &lt;
  }
  // The manifest first: a table is known by it, and it carries the last sequence number checkpointed.
  QM_RETURN_IF_ERROR(persist::ensure_table_on_disk(*db_path_, table));
  // Records a load could not write out (normally none) go into a segment before new ones follow them.
  QM_RETURN_IF_ERROR(persist::write_out_doc_log(*db_path_, table).status());
  QM_ASSIGN_OR_RETURN(storage::DocLogContents contents, storage::read_doc_log(*db_path_, table));
  QM_ASSIGN_OR_RETURN(std::unique_ptr<storage::DocLog> log,
                      storage::DocLog::open(*db_path_, table, contents.valid_bytes));
  LoggedTable lt;
  lt.log = std::move(log);
  const auto& manifest = table_state(table).manifest();
  const uint64_t covered = manifest ? manifest->log_seq : 0;
  const uint64_t last = contents.records.empty() ? 0 : contents.records.back().seq;
  lt.next_seq = std::max(covered, last) + 1;
  return &logged_.emplace(table, std::move(lt)).first->second;
}

util::Result<uint64_t> DagRunner::commit_logged(const std::string& table, std::vector<core::IngestDoc> docs,
                                                uint64_t first_id) {
  QM_ASSIGN_OR_RETURN(LoggedTable * lt, open_table_log(table));
  const uint64_t seq = lt->next_seq;
  const std::string record = storage::encode_doc_log_record(seq, first_id, docs, {}, {});
  if (util::Status st = lt->log->append(seq, record); !st.is_ok()) {
    // The log may end in a torn record now: the next commit reopens it, which cuts that off.
    lt->log.reset();
    return st.detail();
  }
  ++lt->next_seq;
  if (lt->docs == 0) lt->since_id = first_id;
  lt->docs += docs.size();
  lt->bytes += record.size();
  lt->sparse = lt->sparse || std::any_of(docs.begin(), docs.end(), [](const core::IngestDoc& d) { return !d.sparse.empty(); });
  corpus_.reserve_ids_below(table, first_id);
  const uint64_t inserted = corpus_.add_documents(table, std::move(docs), index::kGraphPartitions, core::IngestFlags{});
  if (durability_ == Durability::kFull) {
    LogSync sync{lt->log, seq};
    if (defer_syncs_) {
      pending_syncs_.push_back(std::move(sync));
    } else {
      QM_RETURN_IF_ERROR(sync.wait());
    }
  }
  if (is_due(*lt)) {
    if (checkpoint_requester_) {
      checkpoint_requester_();
    } else {
      checkpoint_due();
    }
  }
  return inserted;
}

void DagRunner::defer_log_syncs(bool on) {
  defer_syncs_ = on;
  if (on) return;
  for (const LogSync& sync : std::exchange(pending_syncs_, {}))
    if (util::Status st = sync.wait(); !st.is_ok())
      warnings_.push_back("a commit's log record could not be made durable: " + st.message());
}

std::vector<LogSync> DagRunner::take_log_syncs() { return std::exchange(pending_syncs_, {}); }

void DagRunner::checkpoint_due() {
  if (!db_path_ || read_only_) return;
  for (const auto& [name, lt] : logged_) {
    if (!is_due(lt)) continue;
    if (util::Status st = checkpoint_table(name); !st.is_ok()) follow_up_failed(name, st.message());
  }
}

util::Status DagRunner::checkpoint() {
  if (!db_path_ || read_only_) return util::Status::ok();
  for (const auto& [name, lt] : logged_) QM_RETURN_IF_ERROR(checkpoint_table(name));
  return util::Status::ok();
}

util::Status DagRunner::checkpoint_table(const std::string& table) {
  auto it = logged_.find(table);
  if (!db_path_ || it == logged_.end() || it->second.docs == 0) return util::Status::ok();
  const util::SkipSyncs no_syncs(durability_ == Durability::kOff);
  QM_ASSIGN_OR_RETURN(LoggedTable * reopened, open_table_log(table));
  LoggedTable& lt = *reopened;
  // Ids a segment already holds (a checkpoint whose manifest was saved before it failed) are left out.
  const persist::TableState& state = table_state(table);
  const uint64_t stored_below = state.manifest() ? persist::next_id_after(*state.manifest()) : 0;
  std::vector<storage::ColumnarDoc> columnar;
  columnar.reserve(lt.docs);
  for (const auto& [id, doc] : corpus_.docs_with_ids_since(table, std::max(lt.since_id, stored_below)))
    columnar.push_back(persist::ingest_to_columnar(id, doc));
  if (!columnar.empty()) {
    QM_RETURN_IF_ERROR(persist::write_logged_segment(*db_path_, table, columnar, lt.next_seq - 1).status());
  }
  lt.docs = 0;
  lt.bytes = 0;
  // No segment stores learned-sparse weights: the table's file of them holds them before the log goes.
  // The documents are committed to the segment whatever happens here: a failure leaves the log as it
  // is (a load applies the weights of its records) and is retried by the next checkpoint.
  if (lt.sparse) {
    if (auto snapshot = corpus_.sparse_snapshot(table)) {
      if (util::Status st = persist::save_sparse_sidecar(*db_path_, table, *snapshot); !st.is_ok()) {
        follow_up_failed(table, st.message());
        return util::Status::ok();
      }
    }
    lt.sparse = false;
  }
  // The manifest that covers every record is durable: the log starts over.
  QM_RETURN_IF_ERROR(lt.log->reset());
  return persist::maybe_compact_after_flush(*db_path_, table, corpus_, caches_.get(), /*defer_table_files=*/true).status();
}

}  // namespace quelmar::search
