/*
 * Runs BM25 queries against one segment's QBM3 sidecar, through a shared cache when one is given,
 * and repairs sidecars that are missing or do not open. search_segment_bm25_at_path does the
 * loading and searching. The sidecar and healing variants map a manifest segment number to its
 * sidecar path. On failure the healing variant calls rebuild_segment_bm25_sidecar, which rewrites
 * the sidecar and lexicon from the segment file and evicts cached copies, then searches once more.
 * filter_bm25_segment_indices hands segment choice to TableState, and build_bm25_route_index
 * merges per-segment lexicons into the route file.
 */
#include "quelmar/persist/segment_bm25_search.h"

#include <sys/stat.h>

#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_damage.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/table_state.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {

// The open QBM3 file at `path`, shared through the cache.
util::Result<storage::SharedBm25Segment> cached_segment(const std::string& path, storage::StorageCaches& caches) {
  auto& cache = caches.segment_bm25;
  {
    // The hit path takes only the shared lock, so concurrent searches of cached files do not block
    // one another.
    std::shared_lock read(cache.mutex);
    if (storage::SharedBm25Segment hit = cache.value.get(path)) return hit;
  }
  util::Result<storage::SharedBm25Segment> loaded = [&] {
    // The read lock is released before this write lock is taken, so another thread may insert the
    // same path in between; the path serves both as key and as the argument for loading.
    std::unique_lock write(cache.mutex);
    return cache.value.get_or_insert(path, path);
  }();
  return loaded;
}

}  // namespace

util::Result<core::CandidateSet> search_segment_bm25_at_path(const std::string& path, std::string_view query,
                                                             uint64_t k, storage::StorageCaches* caches,
                                                             sparse::TokenizerKind kind, const sparse::Bm25Params& params) {
  storage::SharedBm25Segment segment;
  // Without caches the existence check comes first, and a missing file answers with an empty set
  // rather than an error.
  if (caches == nullptr) {
    if (!util::path_exists(path)) return core::CandidateSet{};
    QM_ASSIGN_OR_RETURN(segment, storage::load_cached_bm25_segment(path));
  } else {
    // A file already in the cache is searched without asking the file system anything; only a file that
    // does not open is looked for.
    auto cached = cached_segment(path, *caches);
    // With caches the file system is asked only after a failed open: a missing file is an empty
    // set, and any other failure keeps the cache's error detail.
    if (!cached.is_ok()) {
      if (!util::path_exists(path)) return core::CandidateSet{};
      return util::Error(cached.detail());
    }
    segment = std::move(cached).value();
  }
  return segment->search(query, static_cast<size_t>(k), kind, params);
}

util::Result<core::CandidateSet> search_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                                             uint32_t segment, std::string_view query, uint64_t k,
                                                             storage::StorageCaches* caches) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // A segment number at or past the end of the list gives an empty set, not an error.
  if (!manifest || segment >= manifest->segments.size()) return core::CandidateSet{};
  return search_segment_bm25_at_path(segment_bm25_bin_path(db, table, manifest->segments[segment]), query, k, caches,
                                     manifest->tokenizer);
}

util::Status rebuild_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                          const storage::TableManifestFile& manifest, std::string_view segment,
                                          std::string_view damaged, std::string_view reason,
                                          storage::StorageCaches* caches) {
  const std::string sidecar = segment_bm25_bin_path(db, table, segment);
  // The damage is reported before the rebuild, so it is reported even when the rebuild fails.
  report_index_rebuild(damaged, reason);
  // The manifest's tokenizer is used, the same one searches pass, so rebuilt terms match query
  // terms.
  QM_ASSIGN_OR_RETURN(auto snapshot, storage::bm25_snapshot_from_segment(segment_path(db, table, segment),
                                                                         manifest.tokenizer));
  QM_RETURN_IF_ERROR(save_segment_bm25_sidecar(db, table, segment, snapshot));
  if (caches != nullptr) {
    {
      // Cached copies are evicted only after the new files are written, so the next search opens
      // the rebuilt sidecar rather than the stale one.
      std::unique_lock write(caches->segment_bm25.mutex);
      caches->segment_bm25.value.invalidate(sidecar);
    }
    caches->invalidate_index_blob(sidecar);
  }
  return util::Status::ok();
}

util::Result<core::CandidateSet> search_segment_bm25_healing(std::string_view db, std::string_view table,
                                                             const storage::TableManifestFile& manifest,
                                                             uint32_t segment, std::string_view query, uint64_t k,
                                                             storage::StorageCaches* caches,
                                                             const sparse::Bm25Params& params) {
  // A number past the manifest's list gives an empty set without touching disk.
  if (segment >= manifest.segments.size()) return core::CandidateSet{};
  const std::string& name = manifest.segments[segment];
  const std::string sidecar = segment_bm25_bin_path(db, table, name);
  auto found = search_segment_bm25_at_path(sidecar, query, k, caches, manifest.tokenizer, params);
  // An empty answer may stand for a missing file: only then is the file system asked.
  if (found.is_ok() && (!found->empty() || util::path_exists(sidecar))) return found;
  if (!util::path_exists(segment_path(db, table, name))) return core::CandidateSet{};  // listed, never written
  // The reason is "missing" when the search succeeded but found no file, and the search error
  // otherwise.
  const std::string reason = found.is_ok() ? "missing" : found.message();
  if (auto rebuilt = rebuild_segment_bm25_sidecar(db, table, manifest, name, sidecar, reason, caches);
      !rebuilt.is_ok())
    return util::err("segment " + segment_path(db, table, name) + " cannot be searched: " + rebuilt.message());
  // The search is retried once; a second failure is returned as it is.
  return search_segment_bm25_at_path(sidecar, query, k, caches, manifest.tokenizer, params);
}

util::Result<std::vector<uint32_t>> filter_bm25_segment_indices(std::string_view db, std::string_view table,
                                                                uint32_t n, std::string_view query,
                                                                storage::StorageCaches* caches) {
  (void)caches;
  // TableState is loaded afresh from disk for this call.
  return TableState::load(db, table).bm25_segments_for_query(n, query);
}

util::Status build_bm25_route_index(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return util::Status::ok();
  std::vector<std::pair<uint32_t, std::vector<std::string>>> lexicons;
  for (size_t i = 0; i < manifest->segments.size(); ++i) {
    const std::string path = segment_bm25_lex_path(db, table, manifest->segments[i]);
    // Segments without a lexicon file are left out of the route; a read or parse failure of one
    // that exists aborts the whole build.
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(path));
    QM_ASSIGN_OR_RETURN(sparse::Bm25LexiconView lexicon, sparse::Bm25LexiconView::parse(bytes));
    // The manifest position i, not the position in lexicons, is recorded, so the route keeps the
    // true segment numbers when some segments are skipped.
    lexicons.emplace_back(static_cast<uint32_t>(i),
                          std::vector<std::string>(lexicon.terms().begin(), lexicon.terms().end()));
  }
  // The indexes directory may not exist yet, so it is created before the route file is written.
  QM_RETURN_IF_ERROR(util::create_dir_all(storage::indexes_dir(db, table)));
  return sparse::write_route_file(table_bm25_route_path(db, table), sparse::merge_lexicons_into_route(lexicons));
}

}  // namespace quelmar::persist
