#include "quelmar/search/dag_runner.h"

#include <algorithm>
#include <cstdlib>

#include "quelmar/util/env.h"
#include "quelmar/util/parallelism.h"

namespace quelmar::search {
namespace {

constexpr const char* kDeleteNeedsDisk = "DELETE requires a local on-disk database";
constexpr const char* kWorkersNeedDisk = "segment_workers requires a local on-disk database";

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool auto_resume_enabled() {
  const auto v = util::env_string("QUELMAR_AUTO_RESUME_INDEX");
  if (!v) return false;
  if (*v == "1") return true;
  return upper_ascii(*v) == "TRUE";
}

DagRunner::DagRunner() : segment_manager_(storage::SegmentManager::create()), cluster_(distributed::ClusterClient::from_env()) {}

void DagRunner::ensure_table(const std::string& table) { corpus_.ensure_table(table); }

util::Status DagRunner::drop_table(const std::string& table) {
  corpus_.remove_table(table);
  return util::Status::ok();
}

util::Result<std::vector<std::string>> DagRunner::list_tables() const { return std::vector<std::string>{}; }

util::Result<uint64_t> DagRunner::add_documents(const std::string& table, std::vector<core::IngestDoc> docs) {
  if (docs.empty()) return uint64_t{0};
  corpus_.ensure_table(table);
  const core::IngestFlags flags = bulk_tables_.count(table) ? core::IngestFlags::all_set() : core::IngestFlags{};
  const uint32_t segments = segment_parallelism(table);
  return static_cast<uint64_t>(corpus_.add_documents(table, std::move(docs), segments, flags));
}

util::Result<uint64_t> DagRunner::delete_by_ids(const std::string& table, const std::vector<core::DocId>& ids) {
  if (ids.empty()) return uint64_t{0};
  if (!db_path_) return util::err(kDeleteNeedsDisk);
  return util::err(kDeleteNeedsDisk);
}

util::Result<FetchedDocs> DagRunner::fetch_documents(const std::string& table, const std::vector<core::DocId>& ids) {
  FetchedDocs out;
  for (auto& [id, doc] : corpus_.documents_by_ids(table, ids)) out.emplace_back(id, std::move(doc));
  return out;
}

util::Result<uint64_t> DagRunner::table_row_count(const std::string& table) {
  if (const auto* t = corpus_.table(table); t != nullptr && !t->docs().empty()) {
    return static_cast<uint64_t>(t->docs().size());
  }
  return uint64_t{0};
}

std::optional<uint64_t> DagRunner::vector_dim(const std::string& table) const { return corpus_.vector_dim(table); }

util::Status DagRunner::create_index(const std::string& table, const std::string& type) {
  const auto* t = corpus_.table(table);
  if (t == nullptr || t->docs().empty()) return util::Status::error("table " + table + " not found or has no documents");
  const std::string kind = upper_ascii(type);
  const uint32_t segments = segment_parallelism(table);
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
  } else {
    return util::Status::error("unsupported index type " + kind);
  }
  return util::Status::ok();
}

util::Status DagRunner::set_segment_workers(const std::string& table, uint32_t count) {
  return util::Status::error(kWorkersNeedDisk);
}

uint32_t DagRunner::segment_worker_count(const std::string& table) const {
  return static_cast<uint32_t>(util::machine_parallelism());
}

uint32_t DagRunner::segment_parallelism(const std::string& table) const {
  return std::max<uint32_t>(static_cast<uint32_t>(segment_manager_.segment_count()), 1);
}

util::Status DagRunner::ensure_table_queryable(const std::string& table) const {
  if (bulk_tables_.count(table)) return util::Status::error("bulk ingest in progress for table " + table);
  return util::Status::ok();
}

util::Status DagRunner::maybe_auto_resume_indexes() {
  if (!auto_resume_enabled()) return util::Status::ok();
  if (!db_path_) return util::Status::ok();
  return util::Status::ok();
}

void DagRunner::begin_bulk_ingest(const std::string& table) {
  corpus_.ensure_table(table);
  bulk_next_ids_[table] = corpus_.next_id(table);
  bulk_tables_.insert(table);
}

bool DagRunner::bulk_ingest_active(const std::string& table) const { return bulk_tables_.count(table) > 0; }

const TombstoneIds& DagRunner::tombstones_for(const std::string& table) {
  auto it = tombstone_cache_.find(table);
  if (it == tombstone_cache_.end()) it = tombstone_cache_.emplace(table, TombstoneIds{}).first;
  return it->second;
}

}  // namespace quelmar::search
