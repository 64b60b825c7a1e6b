// BM25 indexes over one text column of a table other than the document text ("title", "abstract"):
// built on request, kept in the table's "indexes" directory, and searched when a query names the column.
//
// Files, per indexed column c:
//   "column.{c}.bm25.bin"  the QBM3 file of the column's values, one document per live row
//   "column.{c}.sig"       "{rows} {next_id} {next segment generation}" of the table when the index was
//                          built; a search that finds the table changed since then rebuilds the index first
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/util/status.h"

namespace quelmar::search {

// The names that stand for the document text itself, whose index is the table's own BM25 index.
bool is_document_text_column(std::string_view column);

// Builds (or rebuilds) and saves the BM25 index of `column`: an undeclared metadata field that some row
// holds, or a column declared text. Anything else is an error naming the column.
util::Status build_column_index(DagRunner& engine, const std::string& table, const std::string& column);

// The k best live rows for `query` in the column's index; an error when the column has none.
util::Result<core::CandidateSet> search_column_index(DagRunner& engine, const std::string& table,
                                                     const std::string& column, std::string_view query, size_t k,
                                                     std::optional<std::pair<float, float>> k1_b);

// The columns of the table that have a BM25 index, sorted.
std::vector<std::string> column_indexes(DagRunner& engine, const std::string& table);

}  // namespace quelmar::search
