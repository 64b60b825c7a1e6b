/*
 * Exposes a database table to Python as the Table class: adding documents (lists of str/dict, or
 * Arrow streams), deleting, counting, compacting, choosing the vector graph build, and searching.
 * Each method takes an exclusive borrow of the owning database, converts and checks its Python
 * arguments with the interpreter lock held, then releases the lock around the engine calls and
 * turns engine errors into ValueError, OSError or RuntimeError. search() turns its many optional
 * keywords into one TableSearchOptions through `search_options`, then either runs the table
 * pipeline or, for a metadata column, that column's own BM25 index with a filter-driven refill
 * loop. Adds commit in batches of kAddBatchDocs documents, with warnings surfaced and Ctrl-C
 * checked after each batch, and log syncs are awaited only after the borrow ends.
 */
#include "quelmar/sdk/py_table.h"

#include <cmath>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "quelmar/core/declared_values.h"
#include "quelmar/exec/field_check.h"
#include "quelmar/exec/select.h"
#include "quelmar/index/vector_checks.h"
#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/sdk/py_embedding.h"
#include "quelmar/sdk/py_progress.h"
#include "quelmar/sdk/py_results.h"
#include "quelmar/search/column_index.h"
#include "quelmar/sparse/phrase.h"
#include "quelmar/sql/parser.h"
#include "quelmar/storage/arrow_ingest.h"
#include "quelmar/util/closest_name.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// None gives no value; any other object must cast to T, or a TypeError names the argument.
template <typename T>
std::optional<T> opt(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  T out;
  if (!nb::try_cast<T>(v, out)) raise_type_error(std::string("argument '") + name + "': wrong type");
  return out;
}

// A non-negative int (numpy ints too) up to `max`; a value out of range is an OverflowError.
std::optional<uint64_t> opt_uint(nb::handle v, const char* name, uint64_t max) {
  // bool is refused although it is an int subclass, and so are floats and objects without
  // `__index__`, so True never becomes 1 and 2.0 never becomes 2.
  if (v.is_none()) return std::nullopt;
  if (PyBool_Check(v.ptr()) || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    raise_type_error(std::string("argument '") + name + "': expected int");
  // `PyNumber_Index` turns numpy integers and other `__index__` objects into a Python int before
  // the range check.
  nb::object i = nb::steal(PyNumber_Index(v.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  const unsigned long long x = PyLong_AsUnsignedLongLong(i.ptr());
  // Negative ints fail inside `PyLong_AsUnsignedLongLong` and return -1 with an error set;
  // too-large ones fail `x > max`. top_k=-1 and top_k=2**32 both raise "expected an int in
  // 0..4294967295".
  if ((x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || x > max) {
    // The pending error from the conversion is cleared so that only this OverflowError reaches
    // Python.
    PyErr_Clear();
    raise_overflow_error(std::string("argument '") + name + "': expected an int in 0.." + std::to_string(max));
  }
  return x;
}

std::optional<uint32_t> opt_u32(nb::handle v, const char* name) {
  // The range check against UINT32_MAX makes the narrowing cast below lossless.
  const auto x = opt_uint(v, name, UINT32_MAX);
  if (!x) return std::nullopt;
  return static_cast<uint32_t>(*x);
}

bool opt_bool(nb::handle v, const char* name) {
  // None reads as false, so an omitted flag and False behave the same; ints such as 1 are refused.
  if (v.is_none()) return false;
  if (!PyBool_Check(v.ptr())) raise_type_error(std::string("argument '") + name + "': expected bool");
  return v.ptr() == Py_True;
}

std::optional<double> opt_number(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  // None gives no value; anything `real_number` cannot read as a number is a TypeError.
  const auto x = real_number(v);
  if (!x) raise_type_error(std::string("argument '") + name + "': expected a number");
  return x;
}

// The keyword arguments of search(), in signature order.
struct SearchArgs {
  // Plain handles into the call's arguments, valid only while search() runs; `filter`, `column`
  // and `columns` are not here and are handled by search() itself.
  nb::handle top_k, offset, strategy, explain, graph_expand, depth, query_vector, facets, facet_top_n, sparse, k1,
      b, boosts, decay, highlight, snippet_len, window;
};

search::TableSearchOptions search_options(const std::string& table, const std::string& query, const SearchArgs& a) {
  search::TableSearchOptions o;
  o.table = table;
  o.query = query;
  // Absent values stay empty optionals, so the engine's defaults apply: 20 results, offset 0.
  o.top_k = opt_u32(a.top_k, "top_k");
  o.offset = opt_u32(a.offset, "offset");
  if (auto strategy = opt<std::string>(a.strategy, "strategy")) {
    // A misspelt strategy would otherwise fall back to the default search without a word.
    o.strategy = search::canonical_strategy(*strategy);
    if (!o.strategy) {
      std::string names;
      for (const std::string& n : search::strategy_names()) names += (names.empty() ? "" : ", ") + n;
      raise_value_error("unknown strategy '" + *strategy + "'; expected one of: " + names + " (any case)");
    }
  }
  o.explain = opt_bool(a.explain, "explain");
  o.graph_expand = opt_bool(a.graph_expand, "graph_expand");
  o.depth = opt_u32(a.depth, "depth");
  if (!a.query_vector.is_none()) o.query_vector = float_vector_arg(a.query_vector, "query_vector");
  if (!a.facets.is_none()) o.facets = string_list_arg(a.facets, "facets");
  // Only facet_top_n is allowed the full 64-bit range; the other counts are 32-bit.
  if (auto n = opt_uint(a.facet_top_n, "facet_top_n", UINT64_MAX)) o.facet_top_n = *n;
  if (!a.sparse.is_none()) o.sparse = float_map_arg(a.sparse, "sparse");
  const auto k1 = opt_number(a.k1, "k1");
  const auto b = opt_number(a.b, "b");
  // Outside these ranges BM25 stops rising with term frequency, and scores stop meaning relevance.
  if (k1 && !(std::isfinite(*k1) && *k1 >= 0.0)) raise_value_error("k1 must be a finite number >= 0");
  if (b && !(*b >= 0.0 && *b <= 1.0)) raise_value_error("b must be between 0 and 1");
  // Giving either parameter switches to custom BM25, and the missing one takes its usual default:
  // k1=2.0 alone gives (2.0, 0.75).
  if (k1 || b) {
    o.custom_bm25 = true;
    o.k1 = static_cast<float>(k1.value_or(1.2));
    o.b = static_cast<float>(b.value_or(0.75));
  }
  if (!a.boosts.is_none()) o.boosts = float_map_arg(a.boosts, "boosts");
  if (!a.decay.is_none()) {
    PyObject* d = a.decay.ptr();
    // Only a real 2-tuple whose first item is str is accepted, so a list such as ["ts", 30] is a
    // TypeError.
    if (!PyTuple_Check(d) || PyTuple_Size(d) != 2 || !PyUnicode_Check(PyTuple_GetItem(d, 0)))
      raise_type_error("argument 'decay': expected a (str, number) tuple");
    const auto h = opt_number(PyTuple_GetItem(d, 1), "decay");
    if (!h) raise_type_error("argument 'decay': expected a (str, number) tuple");
    // `PyTuple_GetItem` returns borrowed references, which live as long as the tuple passed by the
    // caller.
    o.decay = std::make_pair(nb::cast<std::string>(nb::handle(PyTuple_GetItem(d, 0))), static_cast<float>(*h));
  }
  o.highlight = opt_bool(a.highlight, "highlight");
  // An omitted snippet_len is stored as 0.
  o.snippet_len = opt_u32(a.snippet_len, "snippet_len").value_or(0);
  if (auto w = opt_uint(a.window, "window", UINT32_MAX)) {
    // The window bound is 1..UINT32_MAX; 0 would leave nothing to gather, so it is a ValueError.
    if (*w == 0) raise_value_error("window must be at least 1");
    o.window = *w;
  }
  return o;
}


// `filter`: a predicate in the language of SQL WHERE, parsed now (errors are ValueError, as for SQL) and
// applied to the candidates while they are gathered.
void set_filter(search::TableSearchOptions& options, PyDatabase& db, const std::string& table, nb::handle filter) {
  // Only str is accepted; the text is parsed once here, not on every candidate batch.
  if (!PyUnicode_Check(filter.ptr())) raise_type_error("argument 'filter': expected str");
  std::string text = nb::cast<std::string>(filter);
  auto parsed = sql::parse_where_predicate(text);
  if (!parsed.is_ok()) raise_value_error("filter: " + parsed.message());
  auto predicate = std::make_shared<sql::WherePred>(std::move(parsed).value());
  std::vector<std::string> fields;
  // The column names the predicate references are collected so that a misspelt field fails now,
  // with a ValueError, rather than matching nothing during the search.
  exec::predicate_columns(*predicate, fields);
  if (auto st = exec::check_fields_exist(db.engine(), table, fields, "filter"); !st.is_ok()) raise(st.detail(), PyExc_ValueError);
  search::DagRunner* engine = &db.engine();
  // The closure captures the engine pointer, the table name by value and the predicate through a
  // shared_ptr, so it stays valid after this function returns and when the options are copied.
  options.filter = [engine, table, predicate](core::CandidateSet& candidates) {
    // The current time is read at each filter call, not when the predicate was parsed.
    return exec::filter_candidates_by_where(*engine, table, *predicate, candidates, exec::now_millis());
  };
  // The original text is kept alongside the compiled filter.
  options.filter_text = std::move(text);
}

// The record batches of an object exporting the Arrow PyCapsule stream interface.
std::vector<storage::ArrowBatch> arrow_batches(nb::handle table) {
  // Any object with the Arrow PyCapsule stream method is accepted, not only a pyarrow Table.
  if (!nb::hasattr(table, "__arrow_c_stream__"))
    raise_type_error("argument 'table': expected an object with __arrow_c_stream__ (an Arrow table)");
  nb::object capsule = table.attr("__arrow_c_stream__")();
  // `PyCapsule_GetPointer` checks the capsule name; a wrong name returns null with a Python error
  // set, which is rethrown.
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (stream == nullptr) throw nb::python_error();
  util::Result<std::vector<storage::ArrowBatch>> batches = util::err("");
  {
    nb::gil_scoped_release release;
    // The import runs without the interpreter lock while `capsule` is still held by this frame.
    batches = storage::import_arrow_stream(stream);
  }
  if (!batches.is_ok()) raise(batches.detail(), PyExc_ValueError);
  return std::move(batches).value();
}

// The signature nanobind shows for search(); it must list the lambda's parameters in the same
// order as the `nb::arg` list and `kSearchKeywords`.
constexpr const char* kSearchSig =
    "def search(self, query: str, top_k: int | None = None, offset: int | None = None, strategy: str | None = None, "
    "explain: bool | None = None, graph_expand: bool | None = None, depth: int | None = None, "
    "query_vector: typing.Sequence[float] | numpy.typing.ArrayLike | None = None, "
    "facets: typing.Sequence[str] | None = None, facet_top_n: int | None = None, "
    "sparse: typing.Mapping[str, float] | None = None, k1: float | None = None, b: float | None = None, "
    "boosts: typing.Mapping[str, float] | None = None, decay: tuple[str, float] | None = None, "
    "highlight: bool | None = None, snippet_len: int | None = None, filter: str | None = None, "
    "column: str | None = None, window: int | None = None, columns: typing.Sequence[str] | None = None) -> SearchResults";

constexpr const char* kSearchDoc = R"(Hybrid search of this table; returns a page of SearchResults.

Each row holds id, score, text and the document's metadata fields (a declared field typed by its
declaration: an int field is an int), then snippet with highlight=True; columns=[...] chooses.

query         the text of the query (BM25 over the text column; learned-sparse and dense
              retrieval run as the strategy asks).
top_k         how many results the page holds (default 20).
offset        how many of the best results to skip before the page (default 0).
strategy      "bm25" (also "text", "sparse"): lexical only; "dense" (also "ann", "hnsw",
              "vector"): embeddings only; "hybrid" (also "graph"): both fused, plus a graph
              expansion; "diskann", "ivf", "splade", "seismic", "hyde", "crag", "distributed".
              None lets the engine fuse lexical and dense results.
explain       True records how the scores came about: see explain() and get_provenance().
graph_expand  True also follows the neighbour graph from the first hits.
depth         how many graph hops graph_expand follows (default 2).
query_vector  the query embedding: a sequence of numbers or a 1-D array (numpy float16/32/64,
              ints); its length must be the table's embedding dimension.
facets        metadata fields to count values of over the results (a list, not a lone str).
facet_top_n   how many values each facet keeps (default 20).
sparse        learned-sparse query weights, term -> weight.
k1, b         BM25 parameters for this query (defaults 1.2 and 0.75 when one is given).
boosts        metadata field -> factor multiplied into the score of every document with a
              non-blank value in that field.
decay         (field, half_life_days): the score halves every half_life_days of age of the
              timestamp held in field (future or unreadable timestamps: no change).
highlight     True returns a snippet per result with the matched terms marked.
snippet_len   the length of a snippet in characters (default 160).
filter        a SQL WHERE predicate over the metadata, applied inside retrieval, such as
              "year >= 2020 AND lang = 'en'" (a malformed one raises ValueError).
column        search this metadata column's own BM25 index instead of the text (built by
              reindex(table, column=...) or CREATE INDEX ... (column) USING bm25); takes
              top_k, offset, k1, b and filter only.
window        how deep fused (text + vector) lists are gathered, whatever the page (default
              1000; a page reaching deeper rounds it up to a multiple). Pages inside one window
              are slices of one order: offset=10 gives ranks 11-20 of the same ranking.
columns       the columns each row shows after id and score, in this order: "text", metadata
              fields, "snippet" (with highlight=True). Default: all of them. An unknown name
              raises ValueError naming the closest known one.

Raises TypeError for an argument of the wrong type, OverflowError for a number outside its
range, RuntimeError when the table cannot be searched.)";

// A search of one column's own BM25 index: the page of its best live rows (after the filter, when one is
// given). The other search knobs belong to the text pipeline and are refused here.
search::TableSearchOutput search_column(PyDatabase& db, const search::TableSearchOptions& options,
                                        const std::string& column, const SearchArgs& a) {
  // Any of these given at all, even as False or 0, is refused, because the test is only whether
  // the argument is None.
  const std::pair<const char*, nb::handle> refused[] = {
      {"strategy", a.strategy}, {"explain", a.explain},     {"graph_expand", a.graph_expand}, {"depth", a.depth},
      {"query_vector", a.query_vector}, {"facets", a.facets}, {"facet_top_n", a.facet_top_n},
      {"sparse", a.sparse},     {"boosts", a.boosts},       {"decay", a.decay},                {"highlight", a.highlight},
      {"snippet_len", a.snippet_len}, {"window", a.window}};
  for (const auto& [name, value] : refused) {
    if (!value.is_none())
      raise_value_error(std::string("column= searches that column's BM25 index alone; ") + name +
                        " is not supported with it");
  }
  // The index is asked for the offset plus the page: top_k=10, offset=30 gives want=40, and ranks
  // 31 to 40 are kept.
  const uint64_t offset = options.offset.value_or(0);
  const uint64_t want = uint64_t{options.top_k.value_or(20)} + offset;
  std::optional<std::pair<float, float>> k1_b;
  // The custom BM25 parameters are passed only when k1 or b was given; otherwise the index uses
  // its own.
  if (options.custom_bm25) k1_b = std::make_pair(options.k1, options.b);
  util::Result<core::CandidateSet> found = util::err("");
  {
    nb::gil_scoped_release release;
    // A filter may drop rows, so the index is asked for more until the page is full or it has no more.
    for (uint64_t k = want;; k *= 2) {
      found = search::search_column_index(db.engine(), options.table, column, options.query, k, k1_b);
      if (!found.is_ok() || !options.filter) break;
      const size_t before = found->size();
      // The filter prunes `found` in place; a filter failure replaces the result with its error.
      if (auto st = options.filter(*found); !st.is_ok()) {
        found = st.detail();
        break;
      }
      // The loop stops when the filtered rows fill the page, or when the index returned fewer than
      // k before filtering, which means it holds no more rows.
      if (found->size() >= want || before < k) break;
    }
  }
  if (!found.is_ok()) raise(found.detail(), PyExc_ValueError);
  search::TableSearchOutput out;
  // The page starts at `offset` and holds at most top_k rows; `documents` is left empty for the
  // caller to fill.
  out.page = found->slice_range(static_cast<size_t>(offset), static_cast<size_t>(want - offset));
  return out;
}

// Every keyword of search(), for the one-line error a misspelt one gets.
const std::vector<std::string> kSearchKeywords = {
    "query", "top_k", "offset", "strategy", "explain", "graph_expand", "depth", "query_vector", "facets",
    "facet_top_n", "sparse", "k1", "b", "boosts", "decay", "highlight", "snippet_len", "filter", "column", "window",
    "columns"};

// A keyword the method does not take: one line naming it and the closest keyword, instead of the whole
// signature the binding would print.
void refuse_unknown_keywords(const char* method, const nb::kwargs& unknown, const std::vector<std::string>& known) {
  // The error is raised on the first unknown key, so only one misspelling is named per call.
  for (auto [key, value] : unknown) {
    // `nb::str` is applied first, so the key's text form is what the message shows.
    const std::string name = nb::cast<std::string>(nb::str(key));
    raise_type_error(std::string(method) + "() got an unexpected keyword argument '" + name + "'" +
                     util::did_you_mean(name, known));
  }
}

// columns= of search(): names of result columns, each known (id, score, text, snippet with highlight=True,
// a declared field or one a document of the table holds).
std::vector<std::string> result_columns_arg(PyDatabase& db, const std::string& table, nb::handle value, bool highlight) {
  std::vector<std::string> names = string_list_arg(value, "columns");
  const std::vector<std::string> fixed = {"id", "score", "text", "snippet"};
  for (const std::string& name : names) {
    // "snippet" exists only with highlight=True, so asking for it otherwise is refused before any
    // field lookup.
    if (name == "snippet" && !highlight) raise_value_error("columns: 'snippet' needs highlight=True");
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) continue;
    // Any name other than id, score, text and snippet must be a field the table knows, checked one
    // at a time.
    const auto st = exec::check_fields_exist(db.engine(), table, {name}, "columns");
    if (st.is_ok()) continue;
    // A misspelt fixed column is named as such; anything else gets the field check's own message.
    if (util::closest_name(name, fixed)) raise_value_error("unknown column " + name + " in columns" + util::did_you_mean(name, fixed));
    raise(st.detail(), PyExc_ValueError);
  }
  return names;
}

// Documents are committed in batches of this many, so that Ctrl-C stops a long add at a batch boundary.
constexpr size_t kAddBatchDocs = 10000;


// Called after each committed batch: a pending Ctrl-C ends the call here, saying what stays committed.
void stop_if_interrupted(uint64_t committed, uint64_t total) {
  // `PyErr_CheckSignals` runs pending signal handlers; 0 means none raised.
  if (PyErr_CheckSignals() == 0) return;
  // An exception other than KeyboardInterrupt raised by a handler propagates unchanged.
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw nb::python_error();
  PyErr_Clear();
  // The interrupt is replaced with one stating the committed count, such as "interrupted: 20000 of
  // 25000 documents were committed".
  raise(PyExc_KeyboardInterrupt, "interrupted: " + std::to_string(committed) + " of " + std::to_string(total) +
                                     " documents were committed");
}

// A failed add's error, saying how many documents of the call earlier batches committed.
util::Error committed_before(util::Error e, uint64_t committed, uint64_t total) {
  // Nothing is added when no batch committed; otherwise the message gains, for example, " (10000
  // of 25000 documents were committed before)".
  if (committed > 0)
    e.message += " (" + std::to_string(committed) + " of " + std::to_string(total) + " documents were committed before)";
  return e;
}

}  // namespace

void check_vectors_or_raise(PyDatabase& db, const std::string& table, const std::vector<core::IngestDoc>& docs) {
  // Embeddings are checked against the table's vector dimension as the engine reports it.
  const auto st = index::check_embeddings(db.engine().vector_dim(table), docs);
  if (!st.is_ok()) raise(st.detail(), PyExc_ValueError);
}

void check_declared_or_raise(PyDatabase& db, const std::string& table, const std::vector<core::IngestDoc>& docs,
                             const std::function<std::string(size_t)>& where) {
  // Failing to read the table's declared types is an OSError; values that do not fit them are a
  // ValueError.
  const auto types = db.engine().column_types_for(table);
  if (!types.is_ok()) raise(types.detail(), PyExc_OSError);
  const auto st = core::check_declared_values(
      *types, docs, where ? where : [](size_t i) { return "docs[" + std::to_string(i) + "]"; });
  if (!st.is_ok()) raise(st.detail(), PyExc_ValueError);
}

void emit_warnings(PyDatabase& db) {
  for (const std::string& w : db.engine().take_warnings()) {
    // Each engine warning becomes a RuntimeWarning. When the warning filters turn it into an
    // error, `PyErr_WarnEx` returns -1 and that error propagates.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) < 0) throw nb::python_error();
  }
}

uint64_t add_in_batches(PyDatabase& db, const std::string& table, std::vector<core::IngestDoc> docs,
                        Progress* bar) {
  const uint64_t total = docs.size();
  uint64_t committed = 0;
  for (size_t start = 0; start < docs.size(); start += kAddBatchDocs) {
    // The last batch is clamped to the end: 25000 documents give batches [0, 10000), [10000,
    // 20000) and [20000, 25000).
    const size_t end = std::min(docs.size(), start + kAddBatchDocs);
    // The batch moves documents out of `docs`; the vector's elements are left moved-from and are
    // not read again.
    std::vector<core::IngestDoc> batch(std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(start)),
                                       std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(end)));
    util::Result<uint64_t> n = util::err("");
    {
      nb::gil_scoped_release release;
      // Only the engine call runs without the interpreter lock; warnings, errors and signals are
      // handled with it held again.
      n = db.engine().add_documents(table, std::move(batch));
    }
    // Warnings are surfaced even when the batch failed, before its error is raised.
    emit_warnings(db);
    if (!n.is_ok()) {
      // Earlier batches of this call stay committed; the message says how many documents that is.
      raise(committed_before(n.detail(), committed, total), PyExc_OSError);
    }
    // `committed` sums the counts the engine reports, while the bar advances by the batch's size.
    committed += *n;
    if (bar != nullptr) bar->update(end - start);
    // The signal check follows each commit, so an interrupt always stops at a batch boundary with
    // that batch stored.
    stop_if_interrupted(committed, total);
  }
  return committed;
}

namespace {

// The engine converts and writes the batches on its pool without the interpreter lock; the bar moves
// as batches commit, and Ctrl-C stops the load after the batches already under way.
uint64_t add_arrow_bulk(PyDatabase& db, const std::string& table, const std::vector<storage::ArrowBatch>& batches,
                        uint64_t rows, Progress& bar) {
  uint64_t rows_done = 0;
  uint64_t committed = 0;
  // Read once, so the callback can skip taking the lock when no bar is shown.
  const bool show = bar.enabled();
  util::Result<uint64_t> written = util::err("");
  CtrlCStopsEngine ctrl_c;
  {
    nb::gil_scoped_release release;
    // The callback receives rows converted and documents committed for each batch, summed into the
    // two counters used for progress and for error messages.
    written = db.engine().ingest_record_batches(table, batches, [&](uint64_t batch_rows, uint64_t n) {
      rows_done += batch_rows;
      committed += n;
      if (!show) return;
      // The lock is taken only to move the bar, since the callback runs while this thread has
      // released it.
      nb::gil_scoped_acquire gil;
      bar.set(rows_done, rows);
    });
  }
  // A Ctrl-C that came after the engine's last look at it still stops the caller (the handler that saw it
  // is gone once this returns): the load is then whole, and says so.
  if (ctrl_c.interrupted() && (written.is_ok() || written.code() == util::ErrorCode::kInterrupted)) {
    // After a successful load, the engine's own total is reported; after an interrupt, the tally
    // the callback kept.
    const uint64_t done = written.is_ok() ? *written : committed;
    raise(PyExc_KeyboardInterrupt, "interrupted: " + std::to_string(done) + " of " + std::to_string(rows) +
                                       " documents were committed");
  }
  if (written.is_ok()) return *written;
  // Any other failure is an OSError carrying how many documents earlier batches committed.
  raise(committed_before(written.detail(), committed, rows), PyExc_OSError);
}

}  // namespace

void register_table(nb::module_& m) {
  nb::class_<PyTable> cls(m, "Table", "A table of an open Database: add documents, search them, delete them.");
  register_table_writes(cls);
  cls.def_prop_ro("name", [](const PyTable& t) { return py_str(t.name); }, "The table's name.")
      .def("add",
           [](PyTable& t, nb::handle docs) {
             // Conversion reads Python objects, so it is done before the borrow, with the lock
             // held.
             std::vector<core::IngestDoc> converted = documents_from_python(docs);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             uint64_t added = 0;
             std::vector<search::LogSync> syncs;
             {
               ExclusiveBorrow borrow(db);
               // The order matters: declared values are checked first, embeddings are then filled
               // from the table's function, and every vector, filled or given, is checked against
               // the dimension. All of this happens before any batch commits.
               check_declared_or_raise(db, t.name, converted);
               fill_embeddings(db, t.name, converted);
               check_vectors_or_raise(db, t.name, converted);
               // Log syncs requested while the batches commit are collected rather than awaited
               // under the borrow.
               DeferredLogSyncs deferred(db.engine());
               added = add_in_batches(db, t.name, std::move(converted));
               syncs = deferred.take();
             }
             // After the turn is released: adds of other threads made meanwhile share the fsync.
             wait_for_log_syncs(syncs);
             return added;
           },
           nb::arg("docs"), nb::sig("def add(self, docs: list[str | dict[str, typing.Any]]) -> int"),
           "Add documents; returns how many were written.\n\n"
           "Each document is a str (its text) or a dict with a str \"text\" and optionally \"embedding\"\n"
           "(a sequence or 1-D array of numbers), \"sparse\" (term -> weight) and metadata fields: str,\n"
           "int, float, bool and numpy scalars as they are, lists, tuples and dicts as JSON text,\n"
           "datetime.date and datetime.datetime as ISO-8601 text (an aware datetime in UTC); None is no\n"
           "value. A value of another type raises TypeError; a value that does not fit the field's\n"
           "declared type (\"abc\" or 1.5 in an int field) raises ValueError naming the document\n"
           "(docs[i]) and the field. A table with an embedding function embeds the texts of documents\n"
           "without an embedding. The whole list is checked before anything is stored.")
      .def("add_arrow",
           [](PyTable& t, nb::handle table, nb::handle progress) {
             // The Arrow stream is imported before the database is borrowed.
             const std::vector<storage::ArrowBatch> batches = arrow_batches(table);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             uint64_t added = 0;
             std::vector<search::LogSync> syncs;
             {
               ExclusiveBorrow borrow(db);
               uint64_t rows = 0;
               // The total row count sizes the progress bar and the messages of an interrupted or
               // failed load.
               for (const auto& batch : batches) rows += static_cast<uint64_t>(batch.num_rows());
               const auto types = db.engine().column_types_for(t.name);
               if (!types.is_ok()) raise(types.detail(), PyExc_OSError);
               // Declared types are checked on the Arrow columns themselves, before any conversion
               // to documents.
               if (auto st = storage::check_declared_metadata(batches, *types); !st.is_ok())
                 raise(st.detail(), PyExc_ValueError);
               Progress bar(progress, "add_arrow", rows);
               // During a bulk load, ids are checked and the batches go straight to the engine;
               // this path returns from inside the borrow, without filling embeddings and without
               // the deferred log syncs of the path below.
               if (db.engine().bulk_ingest_active(t.name)) {
                 if (auto st = db.engine().check_bulk_batch_ids(t.name, batches); !st.is_ok())
                   raise(st.detail(), PyExc_ValueError);
                 return add_arrow_bulk(db, t.name, batches, rows, bar);
               }
               // Outside a bulk load, the rows become ordinary documents and then follow the same
               // embedding, dimension and batch steps as add().
               auto docs = storage::ingest_pytable(batches);
               if (!docs.is_ok()) {
                 raise(docs.detail(), PyExc_ValueError);
               }
               fill_embeddings(db, t.name, *docs);
               check_vectors_or_raise(db, t.name, *docs);
               DeferredLogSyncs deferred(db.engine());
               added = add_in_batches(db, t.name, std::move(docs).value(), &bar);
               syncs = deferred.take();
             }
             wait_for_log_syncs(syncs);
             return added;
           },
           nb::arg("table"), nb::arg("progress") = false,
           nb::sig("def add_arrow(self, table: typing.Any, progress: bool = False) -> int"),
           "Ingest a PyArrow Table via the Arrow PyCapsule interface (columns are read in place from the "
           "Arrow buffers, without a copy through Python objects). Outside a bulk load, a table with an "
           "embedding function embeds the rows that have no embedding.\n\n"
           "progress=True shows a progress bar (on a terminal; plain lines otherwise).")
      .def("delete",
           [](PyTable& t, nb::handle ids_arg) {
             // Ids are read before the borrow; already-deleted or unknown ids count 0 in the
             // returned number.
             const std::vector<uint64_t> ids = id_list_arg(ids_arg, "ids");
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             auto n = exec::delete_live_ids(db.engine(), t.name, ids);
             // Warnings are emitted before the result is checked, so they appear even when the
             // delete failed.
             emit_warnings(db);
             if (!n.is_ok()) raise(n.detail(), PyExc_OSError);
             return *n;
           },
           nb::arg("ids"), nb::sig("def delete(self, ids: typing.Sequence[int] | numpy.typing.ArrayLike) -> int"),
           "Delete documents by id; returns how many were newly deleted (ids already deleted or never\n"
           "stored count 0).")
      .def("count",
           [](PyTable& t) {
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             // The engine's live row count; deleted documents are not counted.
             auto n = db.engine().table_row_count(t.name);
             if (!n.is_ok()) raise(n.detail(), PyExc_OSError);
             return *n;
           },
           "The number of documents in the table, deleted ones not counted.")
      .def("compact",
           [](PyTable& t, bool full, nb::handle progress) {
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             // A single-step bar, moved only after the compaction succeeds.
             Progress bar(progress, "compact", 1, "steps");
             util::Result<storage::CompactReport> report = util::err("");
             {
               nb::gil_scoped_release release;
               report = db.engine().compact_table(t.name, full);
             }
             if (!report.is_ok()) raise(report.detail(), PyExc_OSError);
             bar.update(1);
             // The report's three counts are returned as a dict of ints.
             nb::dict out;
             out["merges"] = report->merges;
             out["segments_before"] = report->segments_before;
             out["segments_after"] = report->segments_after;
             return out;
           },
           nb::arg("full") = false, nb::arg("progress") = false,
           nb::sig("def compact(self, full: bool = False, progress: bool = False) -> dict[str, int]"),
           "Merge small segments (all of them with full=True); returns merges and segment counts.")
      .def("set_graph_build",
           [](PyTable& t, const std::string& build) {
             // The build name is validated before the database is borrowed, so an unknown name
             // raises ValueError without touching the engine.
             if (!dense::hnsw::parse_graph_build(build)) raise_value_error(dense::hnsw::kGraphBuildNamesError);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             util::Status st = util::Status::ok();
             {
               nb::gil_scoped_release release;
               st = db.engine().set_graph_build(t.name, build);
             }
             if (!st.is_ok()) raise(st.detail(), PyExc_OSError);
           },
           nb::arg("build"), nb::sig("def set_graph_build(self, build: str) -> None"),
           "Choose how this table's vector graphs are built: \"diversified\" (the default: high recall,\n"
           "built in parallel, extended in place by adds) or \"exact\" (each node keeps its 16 most similar\n"
           "earlier nodes, found by comparing it with all of them). Kept with the table; its graphs are\n"
           "rebuilt at once. Without a setting, QUELMAR_GRAPH_BUILD decides.")
      .def("search",
           [](PyTable& t, const std::string& query, nb::handle top_k, nb::handle offset, nb::handle strategy,
              nb::handle explain, nb::handle graph_expand, nb::handle depth, nb::handle query_vector,
              nb::handle facets, nb::handle facet_top_n, nb::handle sparse, nb::handle k1, nb::handle b,
              nb::handle boosts, nb::handle decay, nb::handle highlight, nb::handle snippet_len, nb::handle filter,
              std::optional<std::string> column, nb::handle window, nb::handle columns, nb::kwargs unknown) {
             // Unknown keywords are refused first, before any argument is converted.
             refuse_unknown_keywords("search", unknown, kSearchKeywords);
             const SearchArgs args{top_k,  offset, strategy, explain, graph_expand, depth, query_vector, facets,
                                   facet_top_n, sparse, k1, b, boosts, decay, highlight, snippet_len, window};
             // A quote without its partner is the caller's mistake, whatever the strategy.
             if (auto phrases = sparse::quoted_phrases(query); !phrases.is_ok()) raise_value_error(phrases.message());
             // Argument conversion may raise before the database is borrowed.
             search::TableSearchOptions options = search_options(t.name, query, args);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             // Lexical searches need no query vector; the others get one from the table's function.
             const bool lexical = (options.strategy && (*options.strategy == "bm25" || *options.strategy == "text" ||
                                                        *options.strategy == "sparse")) ||
                                  (column && !search::is_document_text_column(*column));
             // An explicit query_vector always wins; otherwise non-lexical searches ask the
             // table's embedding function for one.
             if (!options.query_vector && !lexical) options.query_vector = embed_query(db, t.name, query);
             if (options.query_vector) {
               // Whichever source the vector came from, its length must match the table's vector
               // dimension.
               const auto st = index::check_query_vector(db.engine().vector_dim(t.name), *options.query_vector);
               if (!st.is_ok()) raise(st.detail(), PyExc_ValueError);
             }
             // The filter is compiled after the borrow, because its field check reads the table's
             // schema from the engine.
             if (!filter.is_none()) set_filter(options, db, t.name, filter);
             if (auto st = exec::check_fields_exist(db.engine(), t.name, options.facets, "facets"); !st.is_ok())
               raise(st.detail(), PyExc_ValueError);
             std::optional<std::vector<std::string>> selected;
             // Column names are validated against `highlight` as already converted into the
             // options.
             if (!columns.is_none()) selected = result_columns_arg(db, t.name, columns, options.highlight);
             // Only a choice of id, score and snippet alone needs no documents.
             options.documents = !selected || std::any_of(selected->begin(), selected->end(), [](const std::string& c) {
                                   return c != "id" && c != "score" && c != "snippet";
                                 });
             util::Result<search::TableSearchOutput> out = util::err("");
             if (column && !search::is_document_text_column(*column)) {
               // `search_column` raises on its own errors, so `out` holds a page here.
               out = search_column(db, options, *column, args);
               if (options.documents && !out->page.empty()) {
                 // Rows are fetched only for a non-empty page, without the lock.
                 nb::gil_scoped_release release;
                 auto docs = search::page_documents(db.engine(), t.name, out->page.ids);
                 if (docs.is_ok()) {
                   out->documents = std::move(docs).value();
                 } else {
                   // A failed fetch replaces the whole result, so the search raises instead of
                   // returning a page without its documents.
                   out = docs.detail();
                 }
               }
             } else {
               nb::gil_scoped_release release;
               // The table pipeline runs without the lock, with the vector, filter and other
               // options settled above.
               out = search::run_table_search(db.engine(), options);
             }
             // Every search failure, from either path, is raised as RuntimeError.
             if (!out.is_ok()) raise(out.detail(), PyExc_RuntimeError);
             PySearchResults results = PySearchResults::from_search(std::move(out).value(), options.documents);
             results.selected = std::move(selected);
             results.highlight = options.highlight;
             // Declared types let the result present each declared field as its declared type.
             results.declared_types = declared_type_names(db, t.name);
             return results;
           },
           nb::arg("query"), nb::arg("top_k") = nb::none(), nb::arg("offset") = nb::none(),
           nb::arg("strategy") = nb::none(), nb::arg("explain") = nb::none(), nb::arg("graph_expand") = nb::none(),
           nb::arg("depth") = nb::none(), nb::arg("query_vector") = nb::none(), nb::arg("facets") = nb::none(),
           nb::arg("facet_top_n") = nb::none(), nb::arg("sparse") = nb::none(), nb::arg("k1") = nb::none(),
           nb::arg("b") = nb::none(), nb::arg("boosts") = nb::none(), nb::arg("decay") = nb::none(),
           nb::arg("highlight") = nb::none(), nb::arg("snippet_len") = nb::none(), nb::arg("filter") = nb::none(),
           nb::arg("column") = nb::none(), nb::arg("window") = nb::none(), nb::arg("columns") = nb::none(),
           nb::arg("kwargs"), nb::sig(kSearchSig),
           kSearchDoc)
      .def("__repr__", [](const PyTable& t) { return py_str("Table(" + t.name + ")"); });
}

}  // namespace quelmar::sdk
