/*
 * Builds an in-memory snapshot of one table directory and answers from it which segments a BM25
 * query should visit. `TableState::load` reads the manifest, index build status, tombstones,
 * sidecar presence, per-segment lexicons and the route exactly once, recording failures instead of
 * returning them. `bm25_segments_for_query` then prefers the route, falls back to the lexicons,
 * and falls back to all segments when nothing narrows the set. `TableStates` caches one state per
 * table behind a mutex and replaces it when the write epoch has moved, or, when watching other
 * writers, when the manifest's identity changed.
 */
#include "quelmar/persist/table_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/views.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/files.h"
#include "quelmar/util/mapped_file.h"
#include "quelmar/util/write_epoch.h"
#include "quelmar/util/parallelism.h"

namespace quelmar::persist {
namespace {

// The numbers 0 through n-1; n of 0 gives an empty list.
std::vector<uint32_t> all_segments(uint32_t n) {
  std::vector<uint32_t> out(n);
  std::iota(out.begin(), out.end(), uint32_t{0});
  return out;
}

// Modification time in nanoseconds; nothing when the file's metadata cannot be read.
std::optional<int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are combined into a single count; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::shared_ptr<const util::MappedFile> map_shared(const std::string& path) {
  // Any open or map failure becomes nullptr, which callers treat the same as a missing file.
  auto file = util::MappedFile::open(path, /*will_need=*/false);
  if (!file.is_ok()) return nullptr;
  return std::make_shared<const util::MappedFile>(std::move(file).value());
}

// What changes whenever the manifest is replaced: a rename brings a new inode (or, when an inode number
// is reused, new change times).
std::optional<std::string> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Inode, size, modification time and change time are joined with ':' so that equal strings mean
  // an unchanged file.
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

TableState TableState::load(std::string_view db, std::string_view table) {
  TableState s;
  auto manifest = load_manifest_if_present(db, table);
  if (manifest.is_ok()) {
    // On success `manifest_` may still be empty, meaning the table simply has no manifest.
    s.manifest_ = std::move(manifest).value();
  } else {
    // On failure `manifest_` stays empty and only the message is kept.
    s.manifest_error_ = manifest.message();
  }
  s.build_status_ = read_index_build_status(db, table);
  if (auto deleted = storage::read_tombstones(db, table); deleted.is_ok()) {
    // A failed tombstone read leaves the set empty and records the message in `deleted_error_`.
    s.deleted_.insert(deleted->begin(), deleted->end());
  } else {
    s.deleted_error_ = deleted.message();
  }
  s.has_diskann_ = util::path_exists(table_diskann_bin_path(db, table));
  // A failure to list the indexes directory leaves `has_segment_hnsw_` false.
  if (auto names = util::list_dir(storage::indexes_dir(db, table)); names.is_ok()) {
    for (const auto& n : *names)
      if (n.starts_with("shard_") && n.ends_with(".hnsw.bin")) s.has_segment_hnsw_ = true;
  }
  // Without a manifest there is no segment list, so no lexicons or route are loaded.
  if (!s.manifest_) return s;

  // A route is current when no segment's lexicon was written after it (route numbers are positions in
  // the segment list of the moment it was built).
  const std::string route_path = table_bm25_route_path(db, table);
  // A route file with no readable time leaves `route_time` empty, and the route is then never
  // opened.
  std::optional<int64_t> route_time = mtime_ns(route_path);
  for (const auto& name : s.manifest_->segments) {
    std::string bin = segment_bm25_bin_path(db, table, name);
    // One entry is pushed per listed segment even when the file is missing, so positions stay
    // aligned with segment numbers.
    s.segment_bm25_bins_.push_back(util::path_exists(bin) ? std::optional<std::string>(std::move(bin)) : std::nullopt);
    if (util::path_exists(segment_quant_bin_path(db, table, name))) s.has_quant_ = true;
    const std::string lex_path = segment_bm25_lex_path(db, table, name);
    std::optional<Lexicon> lexicon;
    if (auto bytes = map_shared(lex_path)) {
      lexicon.emplace();
      lexicon->bytes = std::move(bytes);
      // A lexicon that does not parse stays mapped but without a view, which makes it match every
      // term.
      if (auto view = sparse::Bm25LexiconView::parse(lexicon->bytes->bytes()); view.is_ok())
        lexicon->view = std::move(view).value();
      const std::optional<int64_t> lex_time = mtime_ns(lex_path);
      // Any lexicon newer than the route marks the route stale for the whole load.
      if (route_time && lex_time && *lex_time > *route_time) route_time.reset();
    } else if (util::path_exists(segment_path(db, table, name))) {
      lexicon.emplace();  // lost: without a view it holds every term, so the segment is never left out
    }
    // The index is taken before the push, so it equals this segment's position in the list.
    if (lexicon && !lexicon->view) s.lost_lexicons_.push_back(static_cast<uint32_t>(s.lexicons_.size()));
    s.lexicons_.push_back(std::move(lexicon));
  }
  // The route is used only for routed tables whose route is still current.
  if (s.manifest_->query_mode == storage::QueryMode::Routed && route_time) {
    // A route file that cannot be mapped leaves the route absent without setting `route_damaged_`.
    if ((s.route_bytes_ = map_shared(route_path))) {
      if (auto view = sparse::Bm25RouteView::open(s.route_bytes_->bytes()); view.is_ok()) {
        s.route_ = std::move(view).value();
      } else {
        // Set only when the file maps but does not open as a route.
        s.route_damaged_ = true;
      }
    }
  }
  return s;
}

storage::ManifestIndexMode TableState::index_mode() const {
  return manifest_ ? manifest_->index_mode : storage::ManifestIndexMode::Merged;
}

sparse::TokenizerKind TableState::tokenizer() const {
  return manifest_ ? manifest_->tokenizer : sparse::TokenizerKind::kAscii;
}

uint32_t TableState::segment_workers() const {
  if (!manifest_ || !manifest_->segment_workers) return static_cast<uint32_t>(util::machine_parallelism());
  return std::max<uint32_t>(*manifest_->segment_workers, 1);
}

uint32_t TableState::segment_count() const {
  const size_t listed = manifest_ ? manifest_->segments.size() : 0;
  // The count is clamped to UINT32_MAX before the cast, then raised to at least
  // kDefaultSegmentCount.
  return static_cast<uint32_t>(std::max<size_t>(kDefaultSegmentCount, std::min<size_t>(listed, UINT32_MAX)));
}

bool TableState::has_segment_bm25() const {
  return std::any_of(segment_bm25_bins_.begin(), segment_bm25_bins_.end(), [](const auto& b) { return b.has_value(); });
}

std::vector<uint32_t> TableState::bm25_segments_for_query(uint32_t n, std::string_view query) const {
  const std::vector<std::string> tokens = sparse::tokenize(tokenizer(), query);
  // A query with no tokens cannot be narrowed, so every segment is visited.
  if (tokens.empty()) return all_segments(n);
  const size_t count = manifest_ ? manifest_->segments.size() : n;
  // With fewer than two listed segments only segment 0 is returned; without a manifest the count
  // here is `n`.
  if (count < 2) return std::vector<uint32_t>{0};
  if (route_) {
    std::vector<uint32_t> routed = route_->segments_for_query(tokens);
    // An empty route answer falls through to the lexicons rather than visiting nothing.
    if (!routed.empty()) return routed;
  }
  if (!manifest_) return all_segments(n);
  // A lexicon that is lost or does not parse holds every term; a segment without a file is left out.
  std::vector<uint32_t> included;
  // Lexicons beyond `n` are ignored, which keeps results below the caller's segment count.
  const size_t limit = std::min<size_t>(lexicons_.size(), n);
  for (size_t i = 0; i < limit; ++i) {
    const auto& lexicon = lexicons_[i];
    if (!lexicon) continue;
    bool include = !lexicon->view;
    // A segment is included once any query token is in its lexicon; for example, tokens {"cat"}
    // over lexicons [has cat, lacks cat, lost] give {0, 2}.
    for (size_t t = 0; !include && t < tokens.size(); ++t) include = lexicon->view->contains_term(tokens[t]);
    if (include) included.push_back(static_cast<uint32_t>(i));
  }
  // When nothing matches, every segment is visited instead of none.
  if (included.empty()) return all_segments(n);
  return included;
}

std::shared_ptr<const TableState> TableStates::get_shared(std::string_view db, const std::string& table) {
  std::optional<std::string> identity;
  // The manifest stat is done before the lock is taken, so it does not hold the mutex.
  if (watch_) identity = file_identity(manifest_path(db, table));
  std::lock_guard lock(mu_);
  const uint64_t epoch = util::write_epoch();
  auto it = states_.find(table);
  // A watching reader also reloads a table without segment BM25 files yet: a bulk load may be filling it.
  if (it != states_.end() && it->second.epoch == epoch &&
      (!watch_ || (it->second.file_identity == identity && it->second.state->has_segment_bm25())))
    return it->second.state;
  // The load runs while `mu_` is held, so other callers wait for it, whatever table they ask for.
  Entry fresh{std::make_shared<const TableState>(TableState::load(db, table)), epoch, std::move(identity)};
  if (it == states_.end()) return states_.emplace(table, std::move(fresh)).first->second.state;
  // Replacing the entry drops only the cache's reference; holders of the old state keep it alive.
  it->second = std::move(fresh);
  return it->second.state;
}

bool TableStates::view_exists(std::string_view db, const std::string& name) {
  std::lock_guard lock(mu_);
  const uint64_t epoch = util::write_epoch();
  auto it = views_.find(name);
  // A watching owner never reuses the cached answer and rechecks the directory on every call.
  if (it != views_.end() && it->second.second == epoch && !watch_) return it->second.first;
  const bool exists = is_materialized_view(db, name);
  views_[name] = {exists, epoch};
  return exists;
}

void TableStates::clear() {
  // After clearing, every table and view is reloaded on next use; states already handed out remain
  // valid.
  std::lock_guard lock(mu_);
  states_.clear();
  views_.clear();
}

}  // namespace quelmar::persist
