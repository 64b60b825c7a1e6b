// Table-level compaction: the segment merge of the storage layer wrapped with compaction-log replay,
// clean-up of the merged-away segments' sidecars and cache entries, the sidecar rebuild, the table-wide
// index files, the compaction log and the checkpoint.
#pragma once

#include <optional>
#include <string_view>

#include "quelmar/index/corpus_store.h"
#include "quelmar/storage/compaction.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// Without a corpus the table is loaded into a fresh one to save its table-wide index files. With
// `defer_table_files` (the compaction after an add whose table-wide files are owed, see table_flush.h)
// those files are not written: a merge changes no document, only which segment holds it.
util::Result<storage::CompactReport> compact_table(std::string_view db, std::string_view table,
                                                   index::CorpusStore* corpus, storage::CompactMode mode,
                                                   const storage::CompactPolicy& policy,
                                                   storage::StorageCaches* caches, bool defer_table_files = false);

// The automatic compaction after a flush: the report when the trigger held and something was merged.
util::Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(std::string_view db,
                                                                              std::string_view table,
                                                                              index::CorpusStore& corpus,
                                                                              storage::StorageCaches* caches,
                                                                              bool defer_table_files = false);

}  // namespace quelmar::persist
