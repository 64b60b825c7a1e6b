// Loading tables from the database directory into the in-memory corpus: the logs are replayed first,
// then a "merged" table's documents are read from its segments and its indexes restored from the
// sidecar files; a "segment_only" table only has its rows counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quelmar/index/corpus_store.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::persist {

// Tables that could not be loaded, by name: the error their every use gets (it names the file).
using DamagedTables = std::map<std::string, util::Error>;

// Every table directory of the database, in listing order. A missing database directory loads nothing.
// Without `damaged` the first error ends the load; with it, a table that fails is recorded there, left
// out of the corpus, and the others load. Returns the total loaded.
util::Result<uint64_t> load_all(std::string_view db, index::CorpusStore& corpus, uint32_t partitions,
                                storage::StorageCaches* caches, DamagedTables* damaged = nullptr);

// Documents loaded (merged) or rows on disk (segment-only); 0 for a table without manifest.
util::Result<uint64_t> load_table(std::string_view db, std::string_view table, index::CorpusStore& corpus,
                                  uint32_t partitions, storage::StorageCaches* caches);

// Ensures an empty in-memory table and sums the footer row counts of the listed segment files.
util::Result<uint64_t> load_table_segment_only(std::string_view db, std::string_view table,
                                               index::CorpusStore& corpus, const storage::TableManifestFile& manifest);

// Inserts every row of the listed segment files (text, metadata and embedding) into the corpus.
util::Result<uint64_t> reload_table_texts_from_segments(std::string_view db, std::string_view table,
                                                        index::CorpusStore& corpus, uint32_t partitions);

}  // namespace quelmar::persist
