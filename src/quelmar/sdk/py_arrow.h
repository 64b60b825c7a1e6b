// Results as Arrow: the engine's columns become typed Arrow arrays in C++ and leave through the Arrow C
// stream interface (`__arrow_c_stream__`), so pyarrow, pandas, polars and DuckDB read them without a
// Python object per value.
//
// Typing. The engine hands metadata back as text. A text column gets its declared type when the table
// has a schema (int, float, bool, date, timestamp, vector; a value that does not read as that type is
// null); otherwise the type all of its values read as in JSON (2015 is an int, 2.5 a float, true a bool,
// [1, 2] a list of numbers, bools or strings), else str. An empty text ("") is a missing value.
#pragma once

#include <nanobind/nanobind.h>

#include "quelmar/sdk/py_results.h"

namespace quelmar::sdk {

// A PyCapsule named "arrow_array_stream" holding one record batch of the results. Table.search's rows are
// id, score, then text, the metadata fields (declared ones first, in declaration order, then the others
// the page's documents hold, by name) and snippet (with highlight=True), or the columns= choice.
nanobind::object search_results_stream(const PySearchResults& results);
// The columns after id and score that search results show without columns=.
std::vector<std::string> search_result_columns(const PySearchResults& results);
// Documents as rows of id, text and their metadata fields, typed as in search results. `fields` gets the
// metadata fields' names in column order: Arrow field names end at a NUL byte, these keep every byte.
nanobind::object documents_stream(const std::vector<core::DocId>& ids,
                                  const std::vector<std::optional<core::StoredDoc>>& docs,
                                  const std::vector<std::pair<std::string, std::string>>& declared_types,
                                  std::vector<std::string>& fields);
nanobind::object analytics_results_stream(const PyAnalyticsResults& results);

}  // namespace quelmar::sdk
