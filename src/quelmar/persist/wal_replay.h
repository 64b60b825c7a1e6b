// Bringing the manifest back in step with the write-ahead logs after an interruption, and recomputing
// the segments' id ranges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::persist {

// Lists every logged segment whose file exists but that the manifest does not list (writing its
// missing BM25 and vector sidecars first), saves the manifest when something was added and checkpoints.
// Returns the number of segments added back.
util::Result<uint64_t> replay_flush_wal(std::string_view db, std::string_view table);

// Tombstones the ids that logged flush records replace (an upsert's old documents), as far as they are
// not yet: the record is the commit of the replacement, so its ids must be gone before it is retired.
util::Status apply_logged_replacements(std::string_view db, std::string_view table);

// Every retirement of the flush log goes through here: the logged replacements are applied, then the
// log is checkpointed when every logged segment is listed and exists (storage::checkpoint_after_manifest).
util::Result<bool> retire_flush_log(std::string_view db, std::string_view table,
                                    const std::vector<std::string>& manifest_segments);

// The checkpoint a process did not make: the documents of the documents log's records after the
// manifest's "log_seq" go into a new segment (ids a listed segment already holds are left out: a
// checkpoint wrote them), the ids those records delete or replace are tombstoned, the manifest then
// records the last sequence number, and the log is cut back (unless `cut` is false: the caller first
// saves the learned-sparse weights the records carry, which no segment stores). Returns the documents
// written.
util::Result<uint64_t> write_out_doc_log(std::string_view db, std::string_view table, bool cut = true);

// Re-applies logged merges to the manifest (removals of files that are gone, additions of files that
// exist, tiers) and deletes the log once every listed segment exists. Returns the number of changes.
util::Result<uint64_t> replay_compaction_wal(std::string_view db, std::string_view table);

// Recomputes "segment_id_ranges" (and the records' min and max) from the flush log when it has records,
// otherwise from the segment files.
util::Status rebuild_segment_id_ranges(std::string_view db, std::string_view table);

}  // namespace quelmar::persist
