#include "quelmar/sdk/py_results.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/util/json.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

nb::list floats(const std::vector<float>& v) {
  nb::list out;
  for (float f : v) out.append(nb::float_(static_cast<double>(f)));
  return out;
}

template <typename T>
nb::list to_list(const std::vector<T>& v) {
  nb::list out;
  for (const auto& x : v) out.append(nb::cast(x));
  return out;
}

nb::dict search_columns(const PySearchResults& r) {
  nb::dict out;
  if (r.columns.empty()) {
    out["id"] = to_list(r.candidates.ids);
    out["score"] = floats(r.candidates.scores);
    return out;
  }
  for (const auto& c : r.columns) {
    std::visit(
        [&](const auto& values) {
          using V = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<V, std::vector<float>>) {
            out[c.name.c_str()] = floats(values);
          } else {
            out[c.name.c_str()] = to_list(values);
          }
        },
        c.values);
  }
  return out;
}

nb::dict analytics_columns(const PyAnalyticsResults& r) {
  nb::dict out;
  const size_t rows = r.group_keys.size();
  if (r.group_columns.size() == 1) {
    out[r.group_columns[0].c_str()] = to_list(r.group_keys);
  } else if (r.group_columns.empty()) {
    out["_all"] = to_list(r.group_keys);
  } else {
    std::vector<nb::list> cols(r.group_columns.size());
    for (const std::string& key : r.group_keys) {
      size_t start = 0;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (start == std::string::npos) {
          cols[i].append("_null");
          continue;
        }
        const size_t bar = key.find('|', start);
        cols[i].append(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        start = bar == std::string::npos ? std::string::npos : bar + 1;
      }
    }
    for (size_t i = 0; i < cols.size(); ++i) out[r.group_columns[i].c_str()] = cols[i];
  }
  for (size_t a = 0; a < r.agg_names.size(); ++a) {
    nb::list col;
    for (size_t row = 0; row < rows; ++row) {
      if (row < r.values.size() && a < r.values[row].size()) {
        col.append(nb::float_(r.values[row][a]));
      } else {
        col.append(nb::none());
      }
    }
    out[r.agg_names[a].c_str()] = col;
  }
  return out;
}

}  // namespace

PySearchResults PySearchResults::from_search(search::TableSearchOutput out) {
  PySearchResults r;
  r.candidates = std::move(out.page);
  r.facets = std::move(out.facets);
  r.snippets = std::move(out.snippets);
  r.explain_line = std::move(out.explain);
  if (out.provenance) r.provenance = util::dump_pretty(core::to_json(*out.provenance));
  r.stats = out.stats;
  return r;
}

void register_results(nb::module_& m) {
  nb::class_<PySearchResults>(m, "SearchResults")
      .def("explain",
           [](const PySearchResults& r) {
             if (r.explain_line) return *r.explain_line;
             return "tier1=" + std::to_string(r.stats.tier1) + " tier2=" + std::to_string(r.stats.tier2) +
                    " tier3=" + std::to_string(r.stats.tier3) + " decompressions=" + std::to_string(r.stats.decompressions);
           })
      .def("to_pandas", &search_columns)
      .def("to_polars", &search_columns)
      .def("get_facets",
           [](const PySearchResults& r) {
             nb::dict out;
             for (const auto& f : r.facets) {
               nb::dict values;
               for (const auto& v : f.values) values[v.value.c_str()] = nb::int_(v.count);
               out[f.column.c_str()] = values;
             }
             return out;
           })
      .def("get_snippets", [](const PySearchResults& r) { return r.snippets; })
      .def("get_provenance", [](const PySearchResults& r) { return r.provenance; })
      .def("get_provenance_dict", [](const PySearchResults& r) -> nb::object {
        if (!r.provenance) return nb::none();
        auto j = util::parse_json(*r.provenance);
        if (!j.is_ok()) raise_value_error("invalid provenance JSON: " + j.message());
        return json_to_py(*j);
      });

  nb::class_<PyAnalyticsResults>(m, "AnalyticsResults")
      .def("to_pandas", &analytics_columns)
      .def("to_polars", &analytics_columns);
}

}  // namespace quelmar::sdk
