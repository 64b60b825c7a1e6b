#include "quelmar/persist/segment_bm25_search.h"

#include <sys/stat.h>

#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/persist/table_state.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {

// The open QBM3 file at `path`, shared through the cache.
util::Result<storage::SharedBm25Segment> cached_segment(const std::string& path, storage::StorageCaches& caches) {
  auto& cache = caches.segment_bm25;
  {
    std::shared_lock read(cache.mutex);
    if (storage::SharedBm25Segment hit = cache.value.get(path)) return hit;
  }
  util::Result<storage::SharedBm25Segment> loaded = [&] {
    std::unique_lock write(cache.mutex);
    return cache.value.get_or_insert(path, path);
  }();
  return loaded;
}

}  // namespace

util::Result<core::CandidateSet> search_segment_bm25_at_path(const std::string& path, std::string_view query,
                                                             uint64_t k, storage::StorageCaches* caches,
                                                             sparse::TokenizerKind kind) {
  storage::SharedBm25Segment segment;
  if (caches == nullptr) {
    if (!util::path_exists(path)) return core::CandidateSet{};
    QM_ASSIGN_OR_RETURN(segment, storage::load_cached_bm25_segment(path));
  } else {
    // A file already in the cache is searched without asking the file system anything; only a file that
    // does not open is looked for.
    auto cached = cached_segment(path, *caches);
    if (!cached.is_ok()) {
      if (!util::path_exists(path)) return core::CandidateSet{};
      return util::Error{cached.message()};
    }
    segment = std::move(cached).value();
  }
  return segment->search(query, static_cast<size_t>(k), kind);
}

util::Result<core::CandidateSet> search_segment_bm25_sidecar(std::string_view db, std::string_view table,
                                                             uint32_t segment, std::string_view query, uint64_t k,
                                                             storage::StorageCaches* caches) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest || segment >= manifest->segments.size()) return core::CandidateSet{};
  return search_segment_bm25_at_path(segment_bm25_bin_path(db, table, manifest->segments[segment]), query, k, caches,
                                     manifest->tokenizer);
}

util::Result<std::vector<uint32_t>> filter_bm25_segment_indices(std::string_view db, std::string_view table,
                                                                uint32_t n, std::string_view query,
                                                                storage::StorageCaches* caches) {
  (void)caches;
  return TableState::load(db, table).bm25_segments_for_query(n, query);
}

util::Status build_bm25_route_index(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return util::Status::ok();
  std::vector<std::pair<uint32_t, std::vector<std::string>>> lexicons;
  for (size_t i = 0; i < manifest->segments.size(); ++i) {
    const std::string path = segment_bm25_lex_path(db, table, manifest->segments[i]);
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(path));
    QM_ASSIGN_OR_RETURN(sparse::Bm25LexiconView lexicon, sparse::Bm25LexiconView::parse(bytes));
    lexicons.emplace_back(static_cast<uint32_t>(i),
                          std::vector<std::string>(lexicon.terms().begin(), lexicon.terms().end()));
  }
  QM_RETURN_IF_ERROR(util::create_dir_all(storage::indexes_dir(db, table)));
  return sparse::write_route_file(table_bm25_route_path(db, table), sparse::merge_lexicons_into_route(lexicons));
}

}  // namespace quelmar::persist
