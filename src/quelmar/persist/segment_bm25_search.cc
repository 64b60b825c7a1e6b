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
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/storage/caches.h"
#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

namespace {

std::vector<uint32_t> all_segments(uint32_t n) {
  std::vector<uint32_t> out(n);
  std::iota(out.begin(), out.end(), uint32_t{0});
  return out;
}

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

// Modification time in nanoseconds; nothing when the file's metadata cannot be read.
std::optional<int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Route numbers are positions in the segment list of the moment the route was built. A lexicon written
// after the route (a later flush, or a merge that shifted the positions) means the route no longer
// describes the list: following it would skip matching segments.
bool route_is_stale(std::string_view db, std::string_view table, const std::string& route_path,
                    const storage::TableManifestFile* manifest) {
  if (manifest == nullptr) return false;
  const std::optional<int64_t> route_time = mtime_ns(route_path);
  if (!route_time) return true;
  for (const auto& name : manifest->segments) {
    const std::optional<int64_t> lex_time = mtime_ns(segment_bm25_lex_path(db, table, name));
    if (lex_time && *lex_time > *route_time) return true;
  }
  return false;
}

// The route's answer for the tokens: absent when the table has no usable route file or the route sends
// the query nowhere, so that the lexicon scan decides.
util::Result<std::optional<std::vector<uint32_t>>> routed_segments(std::string_view db, std::string_view table,
                                                                   const std::vector<std::string>& tokens,
                                                                   const storage::TableManifestFile* manifest,
                                                                   storage::StorageCaches* caches) {
  using Routed = std::optional<std::vector<uint32_t>>;
  const std::string path = table_bm25_route_path(db, table);
  if (!util::path_exists(path) || route_is_stale(db, table, path, manifest)) return Routed{};
  storage::SharedMapping mapping;
  std::string read;
  std::string_view bytes;
  if (caches != nullptr) {
    if (auto m = caches->route_mmap(path); m.is_ok()) mapping = std::move(m).value();
  }
  if (mapping) {
    bytes = mapping->bytes();
  } else {
    QM_ASSIGN_OR_RETURN(read, util::read_file(path));
    bytes = read;
  }
  auto view = sparse::Bm25RouteView::open(bytes);
  if (!view.is_ok()) return Routed{};
  std::vector<uint32_t> segments = view->segments_for_query(tokens);
  if (segments.empty()) return Routed{};
  return Routed(std::move(segments));
}

// Segments i < n whose lexicon holds one of the tokens; a lexicon that does not parse holds every term,
// a missing one none.
util::Result<std::vector<uint32_t>> lexicon_scan(std::string_view db, std::string_view table,
                                                 const storage::TableManifestFile& manifest, uint32_t n,
                                                 const std::vector<std::string>& tokens) {
  std::vector<uint32_t> included;
  const size_t limit = std::min<size_t>(manifest.segments.size(), n);
  for (size_t i = 0; i < limit; ++i) {
    const std::string path = segment_bm25_lex_path(db, table, manifest.segments[i]);
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(path));
    auto lexicon = sparse::Bm25LexiconView::parse(bytes);
    bool include = !lexicon.is_ok();
    for (size_t t = 0; !include && t < tokens.size(); ++t) include = lexicon->contains_term(tokens[t]);
    if (include) included.push_back(static_cast<uint32_t>(i));
  }
  return included;
}

}  // namespace

util::Result<core::CandidateSet> search_segment_bm25_at_path(const std::string& path, std::string_view query,
                                                             uint64_t k, storage::StorageCaches* caches,
                                                             sparse::TokenizerKind kind) {
  if (!util::path_exists(path)) return core::CandidateSet{};
  storage::SharedBm25Segment segment;
  if (caches == nullptr) {
    QM_ASSIGN_OR_RETURN(segment, storage::load_cached_bm25_segment(path));
  } else {
    QM_ASSIGN_OR_RETURN(segment, cached_segment(path, *caches));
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
  // A manifest that does not load counts as n segments here; the lexicon scan reports its error.
  auto loaded = load_manifest_if_present(db, table);
  const bool listed = loaded.is_ok() && loaded->has_value();
  const std::vector<std::string> tokens =
      sparse::tokenize(listed ? (*loaded)->tokenizer : sparse::TokenizerKind::kAscii, query);
  if (tokens.empty()) return all_segments(n);

  const size_t count = listed ? (*loaded)->segments.size() : n;
  if (count < 2) return std::vector<uint32_t>{0};

  QM_ASSIGN_OR_RETURN(storage::QueryMode mode, table_query_mode(db, table));
  if (mode == storage::QueryMode::Routed) {
    QM_ASSIGN_OR_RETURN(auto routed, routed_segments(db, table, tokens, listed ? &**loaded : nullptr, caches));
    if (routed) return std::move(*routed);
  }

  if (!loaded.is_ok()) return util::Error{loaded.message()};
  if (!listed) return all_segments(n);
  QM_ASSIGN_OR_RETURN(std::vector<uint32_t> included, lexicon_scan(db, table, **loaded, n, tokens));
  if (included.empty()) return all_segments(n);
  return included;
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
