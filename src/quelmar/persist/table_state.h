// What a table's directory says, held in memory: its manifest, index build status, deleted ids, which
// index sidecars exist and the lexicons and route that choose the segments a query visits. Searches read
// this instead of the files, so a search on a warm table touches no file metadata at all.
//
// Freshness. Every whole-file replacement, rename or removal made by this process advances
// util::write_epoch(); a state loaded at an older epoch is reloaded on its next use, so the process's own
// writes (adds, deletes, settings, compaction, index builds) are seen at once. Other processes: the engine
// holds the directory's writer lock for its whole life, so while it holds a state no other process can
// change the table and no check is needed. A reader without that lock (the cluster worker) asks for
// `watch_other_writers`: each use then compares the manifest's identity (inode, size, change times) with
// the one loaded — a single stat. Writers replace the manifest last in every operation that changes the
// segment list, so a new manifest identity covers the files it lists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quelmar/persist/build_status.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/mapped_file.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

class TableState {
 public:
  // Reads everything once. Never fails: a manifest that does not load is kept as `manifest_error()` and
  // the table then answers like one without a manifest (as the file-reading questions do).
  static TableState load(std::string_view db, std::string_view table);

  // Absent when the table has no manifest (or it did not load).
  const std::optional<storage::TableManifestFile>& manifest() const { return manifest_; }
  // The load error of a manifest that exists but does not load; empty otherwise.
  const std::string& manifest_error() const { return manifest_error_; }
  const std::optional<IndexBuildStatus>& build_status() const { return build_status_; }
  // Empty (with the error set) when the tombstone file is damaged, or lost while the manifest records
  // deletions: the table must then answer nothing rather than show deleted rows.
  const std::unordered_set<uint64_t>& deleted_ids() const { return deleted_; }
  const std::string& deleted_error() const { return deleted_error_; }

  storage::ManifestIndexMode index_mode() const;
  sparse::TokenizerKind tokenizer() const;
  // The manifest's "segment_workers" raised to 1; the machine's parallelism when unset.
  uint32_t segment_workers() const;
  // max(4, listed segments).
  uint32_t segment_count() const;

  // One entry per listed segment: the path of its BM25 file when it exists.
  const std::vector<std::optional<std::string>>& segment_bm25_bins() const { return segment_bm25_bins_; }
  bool has_segment_bm25() const;
  bool has_quant_sidecars() const { return has_quant_; }
  bool has_segment_hnsw() const { return has_segment_hnsw_; }
  bool has_diskann() const { return has_diskann_; }

  // Listed segments (by number) whose file exists but whose lexicon is missing or does not parse: every
  // query visits them until the engine writes the lexicon again.
  const std::vector<uint32_t>& lost_lexicons() const { return lost_lexicons_; }
  // A routed table whose route file exists but does not open (queries use the lexicons meanwhile).
  bool route_damaged() const { return route_damaged_; }

  // The segment numbers (ascending, below `segment_count`) that can match the query: the route when the
  // table is "routed" and its route is current, else the lexicons. Never empty when segment_count > 0.
  std::vector<uint32_t> bm25_segments_for_query(uint32_t segment_count, std::string_view query) const;

 private:
  struct Lexicon {
    std::shared_ptr<const util::MappedFile> bytes;
    std::optional<sparse::Bm25LexiconView> view;  // absent when the file does not parse
  };

  std::optional<storage::TableManifestFile> manifest_;
  std::string manifest_error_;
  std::optional<IndexBuildStatus> build_status_;
  std::unordered_set<uint64_t> deleted_;
  std::string deleted_error_;
  std::vector<std::optional<std::string>> segment_bm25_bins_;
  bool has_quant_ = false;
  bool has_segment_hnsw_ = false;
  bool has_diskann_ = false;
  // Per listed segment; absent where the segment has no lexicon file.
  std::vector<std::optional<Lexicon>> lexicons_;
  // A route that describes the current segment list (no lexicon newer than it).
  std::shared_ptr<const util::MappedFile> route_bytes_;
  std::vector<uint32_t> lost_lexicons_;
  bool route_damaged_ = false;
  std::optional<sparse::Bm25RouteView> route_;
};

// The states of one database directory's tables, each loaded on first use and reloaded when stale (see
// above). Safe to use from several threads; a state handed out stays valid while its holder keeps it.
class TableStates {
 public:
  explicit TableStates(bool watch_other_writers = false) : watch_(watch_other_writers) {}
  std::shared_ptr<const TableState> get_shared(std::string_view db, const std::string& table);
  // For a single-threaded owner (the engine runs one call at a time): valid until this table's state is
  // next reloaded, i.e. until the process writes again.
  const TableState& get(std::string_view db, const std::string& table) { return *get_shared(db, table); }
  // Whether a materialized view of that name exists, remembered under the same freshness rule.
  bool view_exists(std::string_view db, const std::string& name);
  void clear();

 private:
  struct Entry {
    std::shared_ptr<const TableState> state;
    uint64_t epoch = 0;
    std::optional<std::string> file_identity;  // with watch_: the manifest's identity at load
  };
  bool watch_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> states_;
  std::map<std::string, std::pair<bool, uint64_t>, std::less<>> views_;  // name → (exists, epoch)
};

}  // namespace quelmar::persist
