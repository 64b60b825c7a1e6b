/*
 * Python bindings for search and analytics results. Both result classes get the same table
 * protocol through add_table_protocol: an Arrow C stream built in C++, plus conversions, iteration
 * and reprs. Those conversions are delegated to functions in quelmar._results, which receive the
 * result object itself. group_key_columns splits joined group keys into one list per group column,
 * and declared_type_names gives the column types that typed result columns are built from.
 * from_search moves one engine search output into a PySearchResults, and register_results defines
 * both classes on the module.
 */
#include "quelmar/sdk/py_results.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "quelmar/sdk/py_arrow.h"
#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/util/json.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// Strings go through py_str, so NUL bytes survive and invalid UTF-8 is replaced rather than
// raised; every other element type is converted with nb::cast.
template <typename T>
nb::list to_list(const std::vector<T>& v) {
  nb::list out;
  for (const auto& x : v) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.append(py_str(x));
    } else {
      out.append(nb::cast(x));
    }
  }
  return out;
}

// When a name appears twice in `types`, the later pair overwrites the earlier one in the dict.
nb::dict declared_dict(const std::vector<std::pair<std::string, std::string>>& types) {
  nb::dict out;
  for (const auto& [name, type] : types) out[py_str(name)] = py_str(type);
  return out;
}

// The row-oriented conveniences live in Python (quelmar._results), next to pyarrow and pandas.
nb::object call_results(const char* function, nb::handle self) {
  // The module is imported on each call; only the result object is passed, so the Python side
  // reads every field it needs from it.
  return nb::module_::import_("quelmar._results").attr(function)(self);
}

// Class::Type is the bound C++ struct; it must provide row_count() and declared_types, which the
// shared methods below use.
template <typename Class>
void add_table_protocol(Class& cls) {
  using Results = typename Class::Type;
  cls.def("__arrow_c_stream__",
          [](const Results& r, nb::handle requested_schema) {
            // The schema is the results' own; a consumer that asked for another casts the columns itself.
            (void)requested_schema;
            // The stream builder is chosen at compile time: PySearchResults gets the search
            // stream, and any other bound type gets the analytics one.
            if constexpr (std::is_same_v<Results, PySearchResults>) {
              return search_results_stream(r);
            } else {
              return analytics_results_stream(r);
            }
          },
          nb::arg("requested_schema") = nb::none(),
          nb::sig("def __arrow_c_stream__(self, requested_schema: typing.Any = None) -> typing.Any"),
          "The rows as an Arrow C stream (a PyCapsule), typed as in to_arrow: pyarrow, polars and DuckDB\n"
          "read results through it without a copy through Python objects.")
      .def("to_arrow", [](nb::handle self) { return call_results("to_arrow", self); },
           nb::sig("def to_arrow(self) -> pyarrow.Table"),
           "The rows as a pyarrow.Table with typed columns: a column's declared type where the table has\n"
           "one, else the type its values read as (int, float, bool, list, ...), else str.")
      .def("to_pandas", [](nb::handle self) { return call_results("to_dataframe", self); },
           nb::sig("def to_pandas(self) -> typing.Any"),
           "The rows as a pandas.DataFrame (typed as in to_arrow). Needs pandas: pip install \"quelmar[pandas]\".")
      .def("df", [](nb::handle self) { return call_results("to_dataframe", self); },
           nb::sig("def df(self) -> typing.Any"), "The same as to_pandas().")
      .def("to_dict", [](nb::handle self) { return call_results("to_dict", self); },
           nb::sig("def to_dict(self) -> dict[str, list[typing.Any]]"),
           "The columns as a dict of column name to a list of values, typed as in to_arrow.")
      .def("to_polars", [](nb::handle self) { return call_results("to_polars", self); },
           nb::sig("def to_polars(self) -> typing.Any"),
           "The rows as a polars.DataFrame (typed as in to_arrow). Needs polars installed.")
      .def("__len__", [](const typename Class::Type& r) { return r.row_count(); }, "The number of rows.")
      .def("__iter__", [](nb::handle self) { return call_results("iter_rows", self); },
           nb::sig("def __iter__(self) -> typing.Iterator[dict[str, typing.Any]]"),
           "The rows, each a dict of column name to typed value.")
      .def("__repr__", [](nb::handle self) { return call_results("text_repr", self); },
           nb::sig("def __repr__(self) -> str"))
      .def("_repr_html_", [](nb::handle self) { return call_results("html_repr", self); },
           nb::sig("def _repr_html_(self) -> str"))
      .def("_declared_types", [](const typename Class::Type& r) { return declared_dict(r.declared_types); },
           nb::sig("def _declared_types(self) -> dict[str, str]"));
}

}  // namespace

// Example with group columns (a, b, c): key "x|y" gives a="x", b="y", c="_null". After the last
// part `start` becomes npos, so every remaining column gets "_null". An empty part, as in "x||z",
// gives "" rather than "_null".
std::vector<std::vector<std::string>> group_key_columns(const PyAnalyticsResults& r) {
  // With zero or one group column the keys are not split: they are returned as a single column, so
  // '|' inside a key is kept.
  if (r.group_columns.size() <= 1) return {r.group_keys};
  std::vector<std::vector<std::string>> cols(r.group_columns.size());
  for (const std::string& key : r.group_keys) {
    size_t start = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (start == std::string::npos) {
        cols[i].emplace_back("_null");
        continue;
      }
      // No further '|' means this is the last part, so substr runs to the end of the key.
      const size_t bar = key.find('|', start);
      cols[i].push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      start = bar == std::string::npos ? std::string::npos : bar + 1;
    }
  }
  return cols;
}

// The declared column types of a table, for typed result columns; none when it has no schema.
std::vector<std::pair<std::string, std::string>> declared_type_names(PyDatabase& db, const std::string& table) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty table name returns no types without asking the engine.
  if (table.empty()) return out;
  auto types = db.engine().column_types_for(table);
  // An engine error is not raised: the results just get no declared types, and their columns fall
  // back to the types their values read as.
  if (!types.is_ok()) return out;
  for (const auto& [name, spec] : *types) out.emplace_back(name, std::string(core::column_type_name(spec.base)));
  return out;
}

// Fields are moved out of `out`, which is taken by value; columns, selected, highlight and
// declared_types keep their defaults for the caller to set.
PySearchResults PySearchResults::from_search(search::TableSearchOutput out, bool has_documents) {
  PySearchResults r;
  r.candidates = std::move(out.page);
  r.has_documents = has_documents;
  r.documents = std::move(out.documents);
  r.facets = std::move(out.facets);
  r.snippets = std::move(out.snippets);
  r.explain_line = std::move(out.explain);
  // Provenance is serialized to text once here. get_provenance returns that text, and
  // get_provenance_dict parses it again.
  if (out.provenance) r.provenance = util::dump_pretty(core::to_json(*out.provenance));
  r.stats = out.stats;
  return r;
}

void register_results(nb::module_& m) {
  nb::class_<PySearchResults> search_results(m, "SearchResults",
                                             "A page of search results: a row per document (id, score, text, metadata fields, snippet) or SQL's\n"
                                             "columns, with facets, snippets and the explain line.");
  add_table_protocol(search_results);
  search_results
      .def("explain",
           [](const PySearchResults& r) {
             // Without an explain line the counters are formatted instead, for example "tier1=3
             // tier2=1 tier3=0 decompressions=2".
             if (r.explain_line) return *r.explain_line;
             return "tier1=" + std::to_string(r.stats.tier1) + " tier2=" + std::to_string(r.stats.tier2) +
                    " tier3=" + std::to_string(r.stats.tier3) + " decompressions=" + std::to_string(r.stats.decompressions);
           },
           "The explain line of the search, or its tier and decompression counts.")
      .def("get_facets",
           [](const PySearchResults& r) {
             nb::dict out;
             for (const auto& f : r.facets) {
               nb::dict values;
               // Each count becomes a Python int; when a facet lists the same value twice, the
               // later count overwrites the earlier one.
               for (const auto& v : f.values) values[py_str(v.value)] = nb::int_(v.count);
               out[py_str(f.column)] = values;
             }
             return out;
           },
           nb::sig("def get_facets(self) -> dict[str, dict[str, int]]"), "Facet field -> value -> count.")
      .def("get_snippets", [](const PySearchResults& r) { return to_list(r.snippets); },
           nb::sig("def get_snippets(self) -> list[str]"), "One highlighted snippet per result (with highlight=True).")
      .def("get_provenance", [](const PySearchResults& r) -> nb::object {
             if (!r.provenance) return nb::none();
             return py_str(*r.provenance);
           },
           nb::sig("def get_provenance(self) -> str | None"),
           "How the scores came about, as JSON text (with explain=True), else None.")
      .def("get_provenance_dict", [](const PySearchResults& r) -> nb::object {
        if (!r.provenance) return nb::none();
        auto j = util::parse_json(*r.provenance);
        // Text that does not parse raises ValueError carrying the parser's message, rather than
        // returning None.
        if (!j.is_ok()) raise_value_error("invalid provenance JSON: " + j.message());
        return json_to_py(*j);
      },
      nb::sig("def get_provenance_dict(self) -> dict[str, typing.Any] | None"),
      "get_provenance() parsed into Python objects, or None.");

  // AnalyticsResults exposes only the shared table protocol; its group keys and aggregates are
  // read through those conversions.
  nb::class_<PyAnalyticsResults> analytics(m, "AnalyticsResults", "The groups and aggregates of a GROUP BY query.");
  add_table_protocol(analytics);
}

}  // namespace quelmar::sdk
