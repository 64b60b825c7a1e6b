// The engine object behind one open database: it owns every table's in-memory corpus, the caches, the
// optional database directory, the optional cluster client and the bulk-ingest and delete bookkeeping,
// and decides which component runs for every Python call and SQL statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quelmar/core/batch.h"
#include "quelmar/core/column_types.h"
#include "quelmar/core/document.h"
#include "quelmar/distributed/coordinator.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/index/retrieval_runtime.h"
#include "quelmar/persist/table_load.h"
#include "quelmar/persist/table_state.h"
#include "quelmar/search/table_search.h"
#include "quelmar/storage/arrow_ingest.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/compaction.h"
#include "quelmar/storage/doc_log.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/dir_lock.h"
#include "quelmar/util/status.h"

namespace quelmar::search {

using TombstoneIds = std::unordered_set<core::DocId>;

// When a commit is durable. "full": its log record is fsynced before the call returns (commits that
// arrive together share the fsync); "normal": the log is not fsynced, segments and manifests are (a
// process crash loses nothing, a power loss may lose the commits since the last checkpoint); "off": the
// log is never fsynced either, and nothing survives a power loss that was not checkpointed.
enum class Durability : uint8_t { kFull, kNormal, kOff };
std::optional<Durability> parse_durability(std::string_view name);
std::string_view durability_name(Durability d);
inline constexpr const char* kDurabilityNamesError = "durability must be \"full\", \"normal\" or \"off\"";

// A commit's log record still to be fsynced: wait() returns once it is durable.
struct LogSync {
  std::shared_ptr<storage::DocLog> log;
  uint64_t seq = 0;
  util::Status wait() const { return log->sync_through(seq); }
};

// How many unflushed documents (or bytes of their log records) a table holds in memory before a
// checkpoint writes them into a segment, for every table of the engine; QUELMAR_FLUSH_DOCS and
// QUELMAR_FLUSH_BYTES set it.
struct FlushThreshold {
  uint64_t docs = 20000;
  uint64_t bytes = uint64_t{64} << 20;
  static FlushThreshold from_env();
};
using FetchedDocs = std::vector<std::pair<core::DocId, std::optional<core::StoredDoc>>>;

class DagRunner {
 public:
  // A facade without a directory: tables live in memory only.
  DagRunner();
  // Creates the directory (and parents), takes its writer lock (refused while another process holds
  // it), then, with `reload`, loads every table from it.
  // `wait_ms`: how long to wait for another process's writer lock before failing.
  static util::Result<std::unique_ptr<DagRunner>> open_with_reload(const std::string& path, bool reload,
                                                                  uint64_t wait_ms = 0);
  DagRunner(const DagRunner&) = delete;
  DagRunner& operator=(const DagRunner&) = delete;
  // Writes the table-wide index files that adds left behind (their log records keep the adds durable
  // meanwhile; the next load writes them if this cannot).
  ~DagRunner();

  // Ok unless the database opened for reading only (its directory cannot be written): then the error
  // every write gets, a PermissionError naming the directory.
  util::Status check_writable() const;

  // Writes the table's deferred table-wide index files now (nothing when none are deferred).
  util::Status save_deferred_indexes(const std::string& table);

  const std::optional<std::string>& db_path() const { return db_path_; }
  index::CorpusStore& corpus() { return corpus_; }
  const index::CorpusStore& corpus() const { return corpus_; }
  const std::optional<distributed::ClusterClient>& cluster() const { return cluster_; }
  storage::StorageCaches* caches() { return caches_.get(); }

  // ---- tables and documents ----
  void ensure_table(const std::string& table);
  util::Status drop_table(const std::string& table);
  util::Result<std::vector<std::string>> list_tables() const;
  // Ids continue after the largest the table holds in memory or on disk. When this fails nothing of the
  // batch is committed; once committed it succeeds, and a failure of the follow-up work (index files,
  // compaction) becomes a warning (take_warnings) and a "failed" build status that the next open retries.
  // An ordinary add into a merged table is committed by one record in the table's documents log (made
  // durable as the database's durability says); a failed fsync of that record is the one failure after
  // which the batch may be searchable: the log then refuses every further commit until the next open.
  util::Result<uint64_t> add_documents(const std::string& table, std::vector<core::IngestDoc> docs);
  // Adds `docs` and deletes the stored documents `replaced` in one commit (a crash leaves the old or the
  // new, never both or neither); returns the first new id (the batch has consecutive ids). Needs a
  // directory and refuses a table in bulk mode.
  util::Result<uint64_t> replace_documents(const std::string& table, std::vector<core::IngestDoc> docs,
                                           const std::vector<core::DocId>& replaced);
  // ---- the documents log ----
  void set_durability(Durability d) { durability_ = d; }
  Durability durability() const { return durability_; }
  // While on, a commit in "full" durability leaves its fsync to the caller (take_log_syncs), who waits
  // for it after letting other threads' calls run, so that their commits share it. Turning it off
  // fsyncs what was not taken (a failure becomes a warning).
  void defer_log_syncs(bool on);
  std::vector<LogSync> take_log_syncs();
  // Writes every table's unflushed documents into segments (no table-wide index files).
  util::Status checkpoint();
  // The same for one table; nothing when it has none.
  util::Status checkpoint_table(const std::string& table);
  // Checkpoints the tables whose unflushed documents passed their threshold (the background
  // checkpoint); a failure becomes a warning, and the log keeps the documents.
  void checkpoint_due();
  // Asked after a commit leaves a table due; without it the commit checkpoints on the caller's thread.
  void set_checkpoint_requester(std::function<void()> request) { checkpoint_requester_ = std::move(request); }
  // Documents held only by the log and memory.
  uint64_t unflushed_docs(const std::string& table) const;
  // fdatasync calls of every open documents log, for tests and benchmarks.
  uint64_t log_sync_count() const;

  // Messages of follow-up failures since the last call, oldest first.
  std::vector<std::string> take_warnings();
  util::Result<uint64_t> delete_by_ids(const std::string& table, const std::vector<core::DocId>& ids);
  util::Result<FetchedDocs> fetch_documents(const std::string& table, const std::vector<core::DocId>& ids);
  util::Result<uint64_t> table_row_count(const std::string& table);
  std::optional<uint64_t> vector_dim(const std::string& table) const;
  sparse::TokenizerKind tokenizer(const std::string& table) const;
  // Chooses the tokenizer of a table being created (in memory; the caller records it on disk).
  void set_tokenizer(const std::string& table, sparse::TokenizerKind kind);
  util::Result<core::TypedColumns> column_types_for(const std::string& table) const;
  // The index files on disk; deferred table-wide files are written first, so the list is what the table has.
  util::Result<std::vector<std::string>> table_index_sidecars(const std::string& table);
  // Streams (id, metadata) of every live row, from memory or else from disk segments; deleted ids skipped.
  util::Status scan_table_id_metadata(const std::string& table,
                                      const std::function<util::Status(core::DocId, const core::Metadata&)>& callback);
  util::Status reload_from_disk();
  std::pair<uint64_t, uint64_t> cache_stats() const;

  // ---- indexes and settings ----
  util::Status create_index(const std::string& table, const std::string& type);
  // Whether create_index builds an index of this type (upper-cased): BM25, TEXT, SPARSE, HYBRID, ANN,
  // HNSW, DENSE, VECTOR, DISKANN.
  static bool is_index_type(std::string_view upper_type);
  util::Result<storage::CompactReport> compact_table(const std::string& table, bool full);
  util::Status set_segment_workers(const std::string& table, uint32_t count);
  // Chooses how the table's graphs are built ("exact" or "diversified"), kept in its manifest on disk,
  // and rebuilds the graphs it holds that way.
  util::Status set_graph_build(const std::string& table, const std::string& build);
  uint32_t segment_worker_count(const std::string& table) const;
  uint32_t segment_parallelism(const std::string& table) const;
  // Refuses queries of a table in bulk mode or whose files are damaged; completes a build the table is
  // owed first.
  util::Status ensure_table_queryable(const std::string& table);
  // Ok unless the table could not be loaded at open; the error names the table and the file. Every use
  // of a table, reads and writes alike, asks this first, so that nothing is written over damaged bytes.
  util::Status check_table_intact(const std::string& table) const;
  // Completes every build owed at open: "building" left by a process that stopped mid-build, and
  // "failed" follow-up work, which is retried at every open until it succeeds. A build stopped on request
  // waits for a resume or the table's first search: an open does not run it unasked.
  util::Status maybe_auto_resume_indexes();

  // ---- bulk ingest ----
  // While a table is in bulk mode its batches go straight to new segments on disk and its queries are
  // refused; finishing (or resuming an interrupted finish) builds its indexes once.
  void begin_bulk_ingest(const std::string& table);
  bool bulk_ingest_active(const std::string& table) const;
  util::Result<uint64_t> ingest_record_batch(const std::string& table, const storage::ArrowBatch& batch);
  // Every batch as one segment, several converted and written at once on the ingest pool while their
  // commits follow in batch order: ids, segment names and the manifest are those of one call of
  // ingest_record_batch per batch, and an error leaves exactly the batches before the failing one.
  // `committed(rows, written)` reports each committed batch (its row count and documents written), in
  // order, from a pool thread.
  util::Result<uint64_t> ingest_record_batches(const std::string& table, const std::vector<storage::ArrowBatch>& batches,
                                               const std::function<void(uint64_t rows, uint64_t written)>& committed = {});
  // Explicit ids of Arrow data for a bulk load must be usable ids, unique in the data and not yet taken
  // in the table. Checked for all batches before the first is written.
  util::Status check_bulk_batch_ids(const std::string& table, const std::vector<storage::ArrowBatch>& batches);
  util::Status finish_bulk_ingest(const std::string& table, bool compact);
  util::Status resume_index_build(const std::string& table, bool compact);

  // ---- search ----
  // The tiered pipeline; the ranked result is left in the batch. Never fails.
  RunStats run(core::Batch& batch, const core::TierBudgets& budgets);

  // The deleted ids of a table (none without a directory), from its in-memory state; empty when they
  // cannot be read (ensure_table_queryable has refused such a table before any search).
  const TombstoneIds& tombstones_for(const std::string& table);
  // The same, or the error (naming the table and the file) of a damaged or lost tombstone file.
  util::Result<const TombstoneIds*> load_tombstone_ids(const std::string& table);
  // What the table's directory says, loaded once and reloaded after this process changes its files.
  // Only with a directory.
  const persist::TableState& table_state(const std::string& table) const;
  // Whether the table has a DiskANN graph: its file, or, while its table-wide files are deferred, the
  // graph in memory that close will write.
  bool has_diskann(const std::string& table) const;
  // Metadata fields found in a table by a scan of its rows, so that a search naming one does not scan again
  // (fields only come and go with documents; one whose documents were deleted stays known).
  bool field_seen(const std::string& table, const std::string& field) const;
  void remember_field(const std::string& table, const std::string& field);

  // Whether the name is a materialized view of the directory (never without one); remembered likewise.
  bool is_materialized_view(const std::string& name) const;

 private:
  std::optional<std::string_view> db() const;
  // The first id of a batch of `count` new documents: after every id in memory and on disk (and, in bulk
  // mode, after the ids handed out so far), and with no tombstoned id among the batch's ids.
  util::Result<uint64_t> next_free_id(const std::string& table, uint64_t count);
  // `next`, moved past every tombstoned id that would fall among the `count` ids from it.
  static uint64_t skip_tombstoned(const TombstoneIds& deleted, uint64_t next, uint64_t count);
  // add_documents and replace_documents; `first_id` receives the batch's first id.
  util::Result<uint64_t> commit_documents(const std::string& table, std::vector<core::IngestDoc> docs,
                                          const std::vector<core::DocId>& replaced, uint64_t& first_id);
  // The table's open documents log and what it holds beyond the segments.
  struct LoggedTable {
    std::shared_ptr<storage::DocLog> log;
    uint64_t next_seq = 1;
    uint64_t since_id = 0;  // the first unflushed id, when docs > 0
    uint64_t docs = 0;
    uint64_t bytes = 0;
    bool sparse = false;  // an unflushed document carries learned-sparse weights
  };
  util::Result<LoggedTable*> open_table_log(const std::string& table);
  // The commit of an ordinary add into a merged table: one log record, then memory.
  util::Result<uint64_t> commit_logged(const std::string& table, std::vector<core::IngestDoc> docs, uint64_t first_id);
  bool is_due(const LoggedTable& lt) const;
  // Records a failure of work that follows a commit; the build status makes the next open retry it.
  void follow_up_failed(const std::string& table, const std::string& message);
  // Resumes the table's build when its status says "building" and no bulk load of this engine runs
  // (at open, unless a stop request ended it).
  void complete_owed_build(const std::string& table, bool at_open = false);
  // Builds the indexes a bulk load owes (`table_level`: also the table-wide ones, from memory).
  util::Status build_owed_indexes(const std::string& table, bool table_level);
  // Ok when a distributed search of the batch can run on the cluster: one is configured, and the table is
  // on disk and searched per segment, which is all the workers serve.
  util::Status check_distributed(const core::Batch& batch) const;
  // Steps of run(): the lexical list from the segments' BM25 files (false when that path does not apply),
  // and the dense list from the segments' graphs (likewise). Each replaces `list` with its ranked answer.
  bool run_segment_bm25_path(const core::Batch& batch, const core::TierBudgets& budgets,
                             const index::RetrievalRuntime& runtime, RunStats& stats, core::CandidateSet& list);
  bool run_segment_hnsw_path(const core::Batch& batch, const core::TierBudgets& budgets,
                             const index::RetrievalRuntime& runtime, RunStats& stats, core::CandidateSet& list);

  // Held for the engine's life: no other process writes the directory meanwhile.
  util::DirLock dir_lock_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> seen_fields_;
  // Set when the directory cannot be written: no lock is held and every write gets this error.
  std::optional<util::Error> read_only_;
  storage::SegmentManager segment_manager_;
  std::unique_ptr<storage::StorageCaches> caches_;
  std::optional<std::string> db_path_;
  std::optional<distributed::ClusterClient> cluster_;
  index::CorpusStore corpus_;
  std::set<std::string> bulk_tables_;
  std::map<std::string, uint64_t> bulk_next_ids_;
  // The one in-memory copy of every table's on-disk state; searches read it instead of files. A cache,
  // hence mutable: loading it changes nothing a caller can see.
  mutable persist::TableStates table_states_;
  // Tables that could not be loaded at open, with the message their every use gets.
  persist::DamagedTables damaged_tables_;
  std::vector<std::string> warnings_;
  // Tables whose adds were committed without rewriting the table-wide index files.
  std::set<std::string> deferred_indexes_;
  std::map<std::string, LoggedTable, std::less<>> logged_;
  Durability durability_ = Durability::kFull;
  bool defer_syncs_ = false;
  std::vector<LogSync> pending_syncs_;
  FlushThreshold default_threshold_ = FlushThreshold::from_env();
  std::function<void()> checkpoint_requester_;
};

// The largest id a document can receive; the next id after it would not fit.
inline constexpr uint64_t kMaxDocId = UINT64_MAX - 1;

// Runs one search end to end: strategy, budgets, the pipeline, ranking knobs, paging, facets, snippets,
// the explain line and the provenance record.
util::Result<TableSearchOutput> run_table_search(DagRunner& engine, const TableSearchOptions& options);

// The documents of a page of `ids`, in their order (none for an id that is not a live document): taken
// from `fetched` when the caller already holds them, else fetched in one batched read.
util::Result<std::vector<std::optional<core::StoredDoc>>> page_documents(DagRunner& engine, const std::string& table,
                                                                         const std::vector<core::DocId>& ids,
                                                                         std::optional<FetchedDocs> fetched = std::nullopt);

}  // namespace quelmar::search
