/*
 * Answers reads of a table by combining the in-memory corpus with the segment files its manifest
 * lists: live row counts, id and metadata scans, document fetches by id, and probes of segments
 * for embeddings or a legacy layout. Each function first loads the manifest if one exists. Without
 * a manifest, only memory can answer, or the result is 0 or false. Memory is consulted before
 * disk, and disk supplies only what memory lacks. A segment file the manifest lists but that is
 * not on disk is skipped rather than treated as an error.
 */
#include "quelmar/persist/table_reads.h"

#include <unordered_set>

#include "quelmar/persist/deletes.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/segment.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/files.h"
#include "quelmar/util/numbers.h"

namespace quelmar::persist {

namespace {

// Subtracts without unsigned wrap-around: 5 rows with 7 deletions gives 0, not a huge count.
uint64_t floored_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

core::StoredDoc stored_from_columnar(storage::ColumnarDoc doc) {
  core::StoredDoc out;
  out.text = std::move(doc.text);
  out.embedding = stored_embedding(std::move(doc.embedding));
  out.metadata = std::move(doc.metadata);
  return out;
}

}  // namespace

util::Result<uint64_t> table_row_count_on_disk(const index::CorpusStore& corpus, std::string_view db,
                                               std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // With no manifest the count is the in-memory documents minus the tombstones that hit one of
  // them; count(id) is 0 or 1, so with 10 documents and tombstones {3, 99}, where only 3 is in
  // memory, the result is 9.
  if (!manifest) {
    const index::TableCorpus* t = corpus.table(table);
    if (t == nullptr) return uint64_t{0};
    uint64_t deleted = 0;
    QM_ASSIGN_OR_RETURN(const storage::TombstoneSet tombstones, storage::read_tombstones(db, table));
    for (uint64_t id : tombstones) deleted += t->docs().count(id);
    return floored_sub(t->docs().size(), deleted);
  }
  // Real row counts: id ranges over-count wherever explicit ids or merges left gaps. The deleted rows
  // are the tombstones that fall on a stored row, found in the files: the records' "deleted_count"
  // values can lag behind the tombstone file after a crash between the two saves.
  uint64_t rows = 0;
  for (const auto& meta : manifest->segment_meta) {
    uint64_t n = meta.row_count;
    if (n == 0) {
      // Records migrated from older manifests carry no count; the footer has it.
      const std::string path = segment_path(db, table, meta.file);
      // A record that carries no count and whose file is absent adds nothing to the total.
      if (!util::path_exists(path)) continue;
      QM_ASSIGN_OR_RETURN(n, storage::parquet_row_count(path));
    }
    // Saturates at the largest uint64_t instead of wrapping, so one huge count cannot make the
    // total small.
    rows = util::saturating_add(rows, n);
  }
  QM_ASSIGN_OR_RETURN(const storage::TombstoneSet tombstones, storage::read_tombstones(db, table));
  QM_ASSIGN_OR_RETURN(uint64_t deleted,
                      count_ids_with_rows(db, table, std::vector<uint64_t>(tombstones.begin(), tombstones.end())));
  return floored_sub(rows, deleted);
}

util::Status scan_table_id_metadata(const index::CorpusStore& corpus, std::optional<std::string_view> db,
                                    std::string_view table, const IdMetadataStatusCallback& callback) {
  std::optional<storage::TableManifestFile> manifest;
  if (db) {
    QM_ASSIGN_OR_RETURN(manifest, load_manifest_if_present(*db, table));
  }
  // Memory holds a segment-only table's documents only when they were added since the open.
  const bool memory_is_partial = manifest && manifest->index_mode == storage::ManifestIndexMode::SegmentOnly;
  bool visited = false;
  // A segment-only table skips memory entirely, because memory would show only the rows added
  // since the open.
  if (const index::TableCorpus* t = corpus.table(table); t != nullptr && !memory_is_partial) {
    for (const auto& [id, doc] : t->docs()) {
      visited = true;
      QM_RETURN_IF_ERROR(callback(id, doc.metadata));
    }
  }
  // Disk is read only when memory yielded no document and a manifest exists. A manifest is loaded
  // only when `db` is set, so the dereferences of `db` below are always on a present value.
  if (visited || !manifest) return util::Status::ok();
  for (const auto& name : manifest->segments) {
    const std::string path = segment_path(*db, table, name);
    if (!util::path_exists(path)) continue;
    QM_RETURN_IF_ERROR(storage::scan_segment_id_metadata(path, manifest->column_types, callback));
  }
  return util::Status::ok();
}

util::Status scan_table_id_metadata(const index::CorpusStore& corpus, std::optional<std::string_view> db,
                                    std::string_view table, const IdMetadataCallback& callback) {
  // Adapts a callback that returns nothing: every call reports ok, so only a manifest or segment
  // read error can end the scan early.
  return scan_table_id_metadata(corpus, db, table,
                                IdMetadataStatusCallback([&](uint64_t id, const core::Metadata& metadata) {
                                  callback(id, metadata);
                                  return util::Status::ok();
                                }));
}

util::Result<std::vector<index::IdDoc>> fetch_documents_by_ids(const index::CorpusStore& corpus,
                                                               std::optional<std::string_view> db,
                                                               std::string_view table,
                                                               const std::vector<uint64_t>& ids,
                                                               storage::StorageCaches* /*caches*/,
                                                               const storage::TableManifestFile* held) {
  std::vector<index::IdDoc> result;
  // An empty id list returns at once, without touching memory or disk.
  if (ids.empty()) return result;
  // `wanted` holds the ids still to be found. Repeated ids in the request collapse here, so each
  // id is returned at most once.
  std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  for (auto& hit : corpus.documents_by_ids(table, ids)) {
    wanted.erase(hit.first);
    result.push_back(std::move(hit));
  }
  // The disk is not read when memory found every id or no database directory was given.
  if (wanted.empty() || !db) return result;
  std::optional<storage::TableManifestFile> read;
  // A caller can pass a manifest it already holds. Otherwise one is loaded into `read`, which
  // outlives every use of `held` below.
  if (held == nullptr) {
    QM_ASSIGN_OR_RETURN(read, load_manifest_if_present(*db, table));
    if (!read) return result;
    held = &*read;
  }
  const storage::TableManifestFile* manifest = held;

  // Appends the documents read that are still wanted; a row repeated in another file is taken once.
  auto take = [&](std::vector<storage::ColumnarDoc> docs) {
    for (auto& d : docs) {
      if (wanted.erase(d.id) == 0) continue;
      const uint64_t id = d.id;
      result.emplace_back(id, stored_from_columnar(std::move(d)));
    }
  };

  // With per-segment records, each file is read only for the wanted ids inside its [min_id,
  // max_id] range: with wanted {5, 40} and a segment covering 1..20, only id 5 is sought there.
  if (!manifest->segment_meta.empty()) {
    for (const auto& meta : manifest->segment_meta) {
      // Stops visiting files as soon as every id has been found.
      if (wanted.empty()) break;
      const std::string path = segment_path(*db, table, meta.file);
      if (!util::path_exists(path)) continue;
      std::unordered_set<uint64_t> in_range;
      for (uint64_t id : wanted)
        if (meta.min_id <= id && id <= meta.max_id) in_range.insert(id);
      if (in_range.empty()) continue;
      QM_ASSIGN_OR_RETURN(auto docs, storage::read_segment_matching_ids(
                                         path, in_range, std::make_pair(meta.min_id, meta.max_id)));
      take(std::move(docs));
    }
  } else {
    // Without records, the manifest picks the files from the ids still wanted, kept in the
    // caller's order, and each file is searched for the whole current `wanted` set.
    std::vector<uint64_t> remaining;
    for (uint64_t id : ids)
      if (wanted.count(id) != 0) remaining.push_back(id);
    for (const auto& name : manifest->segments_for_ids(remaining)) {
      if (wanted.empty()) break;
      const std::string path = segment_path(*db, table, name);
      if (!util::path_exists(path)) continue;
      QM_ASSIGN_OR_RETURN(auto docs, storage::read_segment_matching_ids(path, wanted, std::nullopt));
      take(std::move(docs));
    }
  }
  return result;
}

// Reports true at the first listed segment that holds embeddings. A missing manifest or missing
// files yield false.
util::Result<bool> table_has_vectors_on_disk(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return false;
  for (const auto& name : manifest->segments) {
    const std::string path = segment_path(db, table, name);
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(const bool any, storage::segment_has_embeddings(path));
    if (any) return true;
  }
  return false;
}

util::Result<bool> table_needs_typed_segment_rewrite(std::string_view db, std::string_view table) {
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  // A manifest without declared column types never needs the rewrite; otherwise the first listed
  // segment found in the legacy layout decides.
  if (!manifest || manifest->column_types.empty()) return false;
  for (const auto& name : manifest->segments) {
    const std::string path = segment_path(db, table, name);
    if (!util::path_exists(path)) continue;
    QM_ASSIGN_OR_RETURN(bool legacy, storage::segment_uses_legacy_layout(path));
    if (legacy) return true;
  }
  return false;
}

}  // namespace quelmar::persist
