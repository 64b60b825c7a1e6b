// Reads of a table that answer from memory when the corpus holds its documents and from the segment
// files otherwise: row counts, id/metadata scans and fetching documents by id. Deleted ids are filtered
// by the caller (the engine facade), except in the row count, which subtracts them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
struct TableManifestFile;
}

namespace quelmar::persist {

// The segments' row counts minus the tombstones that fall on a stored row; without a manifest, the
// in-memory documents that are not tombstoned.
util::Result<uint64_t> table_row_count_on_disk(const index::CorpusStore& corpus, std::string_view db,
                                               std::string_view table);

// (id, metadata) of every in-memory document; when none was visited, or the table is segment-only (its
// memory holds only what was added since the open), and a database directory is given, of every row of
// the listed segment files instead. A callback error ends the scan and is returned.
using IdMetadataStatusCallback = std::function<util::Status(uint64_t id, const core::Metadata& metadata)>;
using IdMetadataCallback = std::function<void(uint64_t id, const core::Metadata& metadata)>;
util::Status scan_table_id_metadata(const index::CorpusStore& corpus, std::optional<std::string_view> db,
                                    std::string_view table, const IdMetadataStatusCallback& callback);
util::Status scan_table_id_metadata(const index::CorpusStore& corpus, std::optional<std::string_view> db,
                                    std::string_view table, const IdMetadataCallback& callback);

// Memory hits first (in request order), then disk hits in segment and file order; ids found nowhere are
// left out. Documents read from disk carry no learned-sparse weights. `manifest`: the table's manifest
// when the caller holds it (it is read from disk otherwise).
util::Result<std::vector<index::IdDoc>> fetch_documents_by_ids(const index::CorpusStore& corpus,
                                                               std::optional<std::string_view> db,
                                                               std::string_view table,
                                                               const std::vector<uint64_t>& ids,
                                                               storage::StorageCaches* caches,
                                                               const storage::TableManifestFile* manifest = nullptr);

// Whether a listed segment holds a row with an embedding (files are read until one is found).
util::Result<bool> table_has_vectors_on_disk(std::string_view db, std::string_view table);

// True when the table has column types and a listed segment still uses the legacy four-field layout.
util::Result<bool> table_needs_typed_segment_rewrite(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
