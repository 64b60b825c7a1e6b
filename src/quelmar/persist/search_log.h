// The per-table search log "_search_log.ndjson": one provenance record per search, as compact JSON on
// one line each. It only grows; nothing but dropping the table removes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/provenance.h"
#include "quelmar/util/status.h"

namespace quelmar::persist {

std::string search_log_path(std::string_view db, std::string_view table);

// Appends the record with its line feed in one write, without fsync. Logging never makes a search fail,
// so every failure (a missing table directory included) is dropped.
void append_search_log(std::string_view db, std::string_view table, const core::ProvenanceRecord& record);

// The last `limit` records in file order. A missing file is an empty log; lines that do not parse
// (damage, a torn last line) are skipped.
util::Result<std::vector<core::ProvenanceRecord>> read_search_log(std::string_view db, std::string_view table,
                                                                  size_t limit);

}  // namespace quelmar::persist
