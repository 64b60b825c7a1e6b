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

// Without a corpus the table is loaded into a fresh one to save its table-wide index files.
util::Result<storage::CompactReport> compact_table(std::string_view db, std::string_view table,
                                                   index::CorpusStore* corpus, storage::CompactMode mode,
                                                   const storage::CompactPolicy& policy,
                                                   storage::StorageCaches* caches);

// The automatic compaction after a flush: the report when the trigger held and something was merged.
util::Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(std::string_view db,
                                                                              std::string_view table,
                                                                              index::CorpusStore& corpus,
                                                                              storage::StorageCaches* caches);

}  // namespace quelmar::persist
