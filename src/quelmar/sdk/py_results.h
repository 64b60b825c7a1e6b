// The result objects handed back to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/core/document.h"
#include "quelmar/search/facets.h"
#include "quelmar/search/table_search.h"

namespace quelmar::sdk {

// One projected SQL column: all unsigned integers, all floats or all strings.
struct ResultColumn {
  std::string name;
  std::variant<std::vector<uint64_t>, std::vector<float>, std::vector<std::string>> values;
};

struct PySearchResults {
  core::CandidateSet candidates;
  // SQL's projected columns; empty for Table.search, whose rows are id, score and the documents.
  std::vector<ResultColumn> columns;
  // Table.search: whether the page's documents were fetched (text and metadata columns), one per row.
  bool has_documents = false;
  std::vector<std::optional<core::StoredDoc>> documents;
  // Table.search's columns=: the columns to show after id and score, in this order (all when absent).
  std::optional<std::vector<std::string>> selected;
  bool highlight = false;  // snippets were asked for: a snippet column
  std::vector<search::FacetResult> facets;
  std::vector<std::string> snippets;
  std::optional<std::string> explain_line;
  std::optional<std::string> provenance;  // two-space indented JSON
  search::RunStats stats;
  // (column, declared type name) of the table a SQL select read; typed columns in to_arrow come from it.
  std::vector<std::pair<std::string, std::string>> declared_types;

  static PySearchResults from_search(search::TableSearchOutput out, bool has_documents);
  size_t row_count() const {
    if (columns.empty()) return candidates.ids.size();
    return std::visit([](const auto& v) { return v.size(); }, columns.front().values);
  }
};

class PyDatabase;
// The declared column types of a table as (name, type name), for typed result columns; none when it has
// no declaration.
std::vector<std::pair<std::string, std::string>> declared_type_names(PyDatabase& db, const std::string& table);

struct PyAnalyticsResults {
  std::vector<std::string> group_columns;
  std::vector<std::string> group_keys;
  std::vector<std::string> agg_names;
  std::vector<std::vector<double>> values;
  std::vector<std::pair<std::string, std::string>> declared_types;
  size_t row_count() const { return group_keys.size(); }
};

// The group-key columns of analytics results: one column of keys per group column ("_all" for none).
// Keys of several columns are joined with '|'; a key with fewer parts leaves "_null" in the rest.
std::vector<std::vector<std::string>> group_key_columns(const PyAnalyticsResults& r);

struct PyIndexBuildStatus {
  std::string state;
  std::optional<std::string> phase;
  uint64_t segments_done = 0;
  uint64_t segments_total = 0;
  std::optional<std::string> message;
  uint64_t updated_unix_secs = 0;
};

}  // namespace quelmar::sdk
