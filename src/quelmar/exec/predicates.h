// WHERE predicates over one row's metadata, every value compared under the type the table declares for
// its column. A comparison that cannot be made is a false condition, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/core/typed_values.h"
#include "quelmar/exec/scalar.h"
#include "quelmar/sql/ast.h"

namespace quelmar::exec {

// "%" is any sequence, "_" exactly one character; case-sensitive, no escape character.
bool like_matches(std::string_view text, std::string_view pattern);

// `left` compared with `right` under the column's declared type, falling back to the numeric order of
// both texts read as floats; absent when incomparable.
std::optional<core::Ordering> ordered(const ColumnTypes& types, std::string_view column, std::string_view left,
                                      std::string_view right);

// Typed equality; incomparable values are equal when their texts are byte-equal.
bool typed_eq(const ColumnTypes& types, std::string_view column, std::string_view left, std::string_view right);

bool metadata_matches(const sql::WherePred& predicate, const core::Metadata& row, const ColumnTypes& types,
                      int64_t now);

// A WHERE applied row by row: each row sees its id as an int "id" field, so that `id < 100` means the
// same on every path (scans, aggregates, retrieval, DELETE and UPDATE).
class RowFilter {
 public:
  RowFilter(const sql::WherePred& predicate, ColumnTypes types, int64_t now);
  bool matches(core::DocId id, const core::Metadata& metadata);

 private:
  const sql::WherePred& predicate_;
  ColumnTypes types_;
  int64_t now_;
  core::Metadata row_;  // the row's metadata with "id", reused from row to row
};

// Narrows `candidates` (keeping order and scores) to the ids whose document is in `docs` and whose
// metadata satisfies the predicate (as RowFilter).
void filter_candidates_with_docs(const sql::WherePred& predicate, core::CandidateSet& candidates,
                                 const core::DocMetadataById& docs, const ColumnTypes& types, int64_t now);

}  // namespace quelmar::exec
