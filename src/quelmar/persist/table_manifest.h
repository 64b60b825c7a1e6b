// Reading a table's manifest the way every persistence operation does: a missing "manifest.json" means
// the table is not on disk (no error); a manifest that exists but cannot be loaded is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

std::string manifest_path(std::string_view db, std::string_view table);
bool has_manifest(std::string_view db, std::string_view table);

// Absent without a manifest file; the load error otherwise.
util::Result<std::optional<storage::TableManifestFile>> load_manifest_if_present(std::string_view db,
                                                                                 std::string_view table);
// The manifest, or a new one (nothing written) when the table has none.
util::Result<storage::TableManifestFile> load_manifest_or_new(std::string_view db, std::string_view table);

util::Status save_manifest(std::string_view db, std::string_view table, const storage::TableManifestFile& manifest);

// The manifest of a new table: version 1, no segments, no settings, "merged", "segment_fanout".
storage::TableManifestFile new_table_manifest();

// The record of a segment just written to `path`: its ids, size, tier, the manifest's next generation
// and the current time.
storage::SegmentMeta new_segment_record(const storage::TableManifestFile& manifest, const std::string& name,
                                        const std::string& path, uint64_t min_id, uint64_t max_id,
                                        uint64_t row_count);

// Path of a segment file of the table.
std::string segment_path(std::string_view db, std::string_view table, std::string_view segment_name);

// Table names become directory names; a name that could leave the database directory is refused before
// anything touches the disk (the engine-wide rule of core/table_name.h).
util::Status check_table_name(std::string_view table);

}  // namespace quelmar::persist
