#include "quelmar/sdk/py_table.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "quelmar/exec/select.h"
#include "quelmar/index/vector_checks.h"
#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/sdk/py_results.h"
#include "quelmar/sql/parser.h"
#include "quelmar/storage/arrow_ingest.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

template <typename T>
std::optional<T> opt(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  T out;
  if (!nb::try_cast<T>(v, out)) raise_type_error(std::string("argument '") + name + "': wrong type");
  return out;
}

// Non-negative ints that fit 32 bits.
std::optional<uint32_t> opt_u32(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
    raise_type_error(std::string("argument '") + name + "': expected int");
  const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
  if (PyErr_Occurred() || x > UINT32_MAX) {
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': expected an int in 0..4294967295");
  }
  return static_cast<uint32_t>(x);
}

bool opt_bool(nb::handle v, const char* name) {
  if (v.is_none()) return false;
  if (!PyBool_Check(v.ptr())) raise_type_error(std::string("argument '") + name + "': expected bool");
  return v.ptr() == Py_True;
}

std::optional<double> opt_number(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()))
    raise_type_error(std::string("argument '") + name + "': expected a number");
  return PyFloat_AsDouble(v.ptr());
}

// The keyword arguments of search(), in signature order.
struct SearchArgs {
  nb::handle top_k, offset, strategy, explain, graph_expand, depth, query_vector, facets, facet_top_n, sparse, k1,
      b, boosts, decay, highlight, snippet_len;
};

search::TableSearchOptions search_options(const std::string& table, const std::string& query, const SearchArgs& a) {
  search::TableSearchOptions o;
  o.table = table;
  o.query = query;
  o.top_k = opt_u32(a.top_k, "top_k");
  o.offset = opt_u32(a.offset, "offset");
  o.strategy = opt<std::string>(a.strategy, "strategy");
  o.explain = opt_bool(a.explain, "explain");
  o.graph_expand = opt_bool(a.graph_expand, "graph_expand");
  o.depth = opt_u32(a.depth, "depth");
  if (!a.query_vector.is_none()) o.query_vector = float_vector_arg(a.query_vector, "query_vector");
  if (!a.facets.is_none()) o.facets = string_list_arg(a.facets, "facets");
  if (!a.facet_top_n.is_none()) {
    if (!PyLong_Check(a.facet_top_n.ptr()) || PyBool_Check(a.facet_top_n.ptr()))
      raise_type_error("argument 'facet_top_n': expected int");
    const unsigned long long n = PyLong_AsUnsignedLongLong(a.facet_top_n.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      raise_type_error("argument 'facet_top_n': expected a non-negative int");
    }
    o.facet_top_n = n;
  }
  if (!a.sparse.is_none()) o.sparse = float_map_arg(a.sparse, "sparse");
  const auto k1 = opt_number(a.k1, "k1");
  const auto b = opt_number(a.b, "b");
  if (k1 || b) {
    o.custom_bm25 = true;
    o.k1 = static_cast<float>(k1.value_or(1.2));
    o.b = static_cast<float>(b.value_or(0.75));
  }
  if (!a.boosts.is_none()) o.boosts = float_map_arg(a.boosts, "boosts");
  if (!a.decay.is_none()) {
    PyObject* d = a.decay.ptr();
    if (!PyTuple_Check(d) || PyTuple_Size(d) != 2 || !PyUnicode_Check(PyTuple_GetItem(d, 0)))
      raise_type_error("argument 'decay': expected a (str, number) tuple");
    const auto h = opt_number(PyTuple_GetItem(d, 1), "decay");
    if (!h) raise_type_error("argument 'decay': expected a (str, number) tuple");
    o.decay = std::make_pair(nb::cast<std::string>(nb::handle(PyTuple_GetItem(d, 0))), static_cast<float>(*h));
  }
  o.highlight = opt_bool(a.highlight, "highlight");
  o.snippet_len = opt_u32(a.snippet_len, "snippet_len").value_or(0);
  return o;
}

// Vectors of the wrong length or with NaN/infinity are refused before anything of the call is stored.
void check_vectors_or_raise(PyDatabase& db, const std::string& table, const std::vector<core::IngestDoc>& docs) {
  const auto st = index::check_embeddings(db.engine().vector_dim(table), docs);
  if (!st.is_ok()) raise_value_error(st.message());
}

// `filter`: a predicate in the language of SQL WHERE, parsed now (errors are ValueError, as for SQL) and
// applied to the candidates while they are gathered.
void set_filter(search::TableSearchOptions& options, PyDatabase& db, const std::string& table, nb::handle filter) {
  if (!PyUnicode_Check(filter.ptr())) raise_type_error("argument 'filter': expected str");
  std::string text = nb::cast<std::string>(filter);
  auto parsed = sql::parse_where_predicate(text);
  if (!parsed.is_ok()) raise_value_error("filter: " + parsed.message());
  auto predicate = std::make_shared<sql::WherePred>(std::move(parsed).value());
  search::DagRunner* engine = &db.engine();
  options.filter = [engine, table, predicate](core::CandidateSet& candidates) {
    return exec::filter_candidates_by_where(*engine, table, *predicate, candidates, exec::now_millis());
  };
  options.filter_text = std::move(text);
}

// The record batches of an object exporting the Arrow PyCapsule stream interface.
std::vector<storage::ArrowBatch> arrow_batches(nb::handle table) {
  if (!nb::hasattr(table, "__arrow_c_stream__"))
    raise_type_error("argument 'table': expected an object with __arrow_c_stream__ (an Arrow table)");
  nb::object capsule = table.attr("__arrow_c_stream__")();
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (stream == nullptr) throw nb::python_error();
  util::Result<std::vector<storage::ArrowBatch>> batches = util::err("");
  {
    nb::gil_scoped_release release;
    batches = storage::import_arrow_stream(stream);
  }
  if (!batches.is_ok()) raise_value_error(batches.message());
  return std::move(batches).value();
}

}  // namespace

void register_table(nb::module_& m) {
  nb::class_<PyTable>(m, "Table")
      .def("add",
           [](PyTable& t, nb::handle docs) {
             std::vector<core::IngestDoc> converted = documents_from_python(docs);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             check_vectors_or_raise(db, t.name, converted);
             auto n = db.engine().add_documents(t.name, std::move(converted));
             if (!n.is_ok()) raise_os_error(n.message());
             return *n;
           },
           nb::arg("docs"))
      .def("add_arrow",
           [](PyTable& t, nb::handle table) {
             const std::vector<storage::ArrowBatch> batches = arrow_batches(table);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             if (db.engine().bulk_ingest_active(t.name)) {
               uint64_t written = 0;
               for (const auto& batch : batches) {
                 auto n = db.engine().ingest_record_batch(t.name, batch);
                 if (!n.is_ok()) raise_os_error(n.message());
                 written += *n;
               }
               return written;
             }
             auto docs = storage::ingest_pytable(batches);
             if (!docs.is_ok()) raise_value_error(docs.message());
             check_vectors_or_raise(db, t.name, *docs);
             auto n = db.engine().add_documents(t.name, std::move(docs).value());
             if (!n.is_ok()) raise_os_error(n.message());
             return static_cast<uint64_t>(*n);
           },
           nb::arg("table"),
           "Ingest a PyArrow Table via the Arrow PyCapsule interface (columns are read in place from the "
           "Arrow buffers, without a copy through Python objects).")
      .def("search",
           [](PyTable& t, const std::string& query, nb::handle top_k, nb::handle offset, nb::handle strategy,
              nb::handle explain, nb::handle graph_expand, nb::handle depth, nb::handle query_vector,
              nb::handle facets, nb::handle facet_top_n, nb::handle sparse, nb::handle k1, nb::handle b,
              nb::handle boosts, nb::handle decay, nb::handle highlight, nb::handle snippet_len, nb::handle filter) {
             const SearchArgs args{top_k,  offset, strategy, explain, graph_expand, depth, query_vector, facets,
                                   facet_top_n, sparse, k1, b, boosts, decay, highlight, snippet_len};
             search::TableSearchOptions options = search_options(t.name, query, args);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             if (options.query_vector) {
               const auto st = index::check_query_vector(db.engine().vector_dim(t.name), *options.query_vector);
               if (!st.is_ok()) raise_value_error(st.message());
             }
             if (!filter.is_none()) set_filter(options, db, t.name, filter);
             util::Result<search::TableSearchOutput> out = util::err("");
             {
               nb::gil_scoped_release release;
               out = search::run_table_search(db.engine(), options);
             }
             if (!out.is_ok()) raise_runtime_error(out.message());
             return PySearchResults::from_search(std::move(out).value());
           },
           nb::arg("query"), nb::arg("top_k") = nb::none(), nb::arg("offset") = nb::none(),
           nb::arg("strategy") = nb::none(), nb::arg("explain") = nb::none(), nb::arg("graph_expand") = nb::none(),
           nb::arg("depth") = nb::none(), nb::arg("query_vector") = nb::none(), nb::arg("facets") = nb::none(),
           nb::arg("facet_top_n") = nb::none(), nb::arg("sparse") = nb::none(), nb::arg("k1") = nb::none(),
           nb::arg("b") = nb::none(), nb::arg("boosts") = nb::none(), nb::arg("decay") = nb::none(),
           nb::arg("highlight") = nb::none(), nb::arg("snippet_len") = nb::none(), nb::arg("filter") = nb::none())
      .def("__repr__", [](const PyTable& t) { return "Table(" + t.name + ")"; });
}

}  // namespace quelmar::sdk
