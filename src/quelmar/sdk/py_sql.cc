// Database.sql, sql_stream, create_table and reindex: SQL text through the statement executor.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cctype>

#include "quelmar/exec/dispatch.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/sdk/py_embedding.h"
#include "quelmar/sdk/py_names.h"
#include "quelmar/sdk/py_results.h"
#include "quelmar/sdk/py_table.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/sql/formatter.h"
#include "quelmar/sql/params.h"
#include "quelmar/sql/parser.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// Builds the Python result by moving each field out of the executor's result, so `r` is left
// hollow; columns keep the executor's order, and `stats` is the only field copied.
PySearchResults from_sql(exec::SqlSearchResult r) {
  PySearchResults out;
  out.candidates.ids = std::move(r.ids);
  out.candidates.scores = std::move(r.scores);
  for (auto& [name, column] : r.columns) {
    ResultColumn c{name, {}};
    // The generic lambda moves whichever typed vector the column's variant holds into `c.values`,
    // so every alternative of `column.values` must be assignable to it.
    std::visit([&](auto& values) { c.values = std::move(values); }, column.values);
    out.columns.push_back(std::move(c));
  }
  out.facets = std::move(r.facets);
  out.explain_line = std::move(r.plan);
  out.stats = r.stats;
  return out;
}

// Only the four grouping fields move across; `declared_types` stays empty here and is filled in by
// `outcome_to_python`.
PyAnalyticsResults from_analytics(exec::AnalyticsResult r) {
  PyAnalyticsResults out;
  out.group_columns = std::move(r.group_columns);
  out.group_keys = std::move(r.group_keys);
  out.agg_names = std::move(r.agg_names);
  out.values = std::move(r.values);
  return out;
}

// One parameter value: str, int, float or bool (numpy scalars of those kinds too).
sql::ParamValue param_value(nb::handle v, const std::string& which) {
  // bool is tested first because Python's bool is a subclass of int; without this, True would take
  // the int branch and bind as 1.
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  // `PyIndex_Check` also admits objects with `__index__`, such as numpy integer scalars, which the
  // conversion below turns into a Python int first.
  if (PyLong_Check(v.ptr()) || PyIndex_Check(v.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // A result of -1 is only a failure when an exception is pending, for example one raised by
    // `__index__`; a real -1 passes through.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // A nonzero `overflow` means the value lies outside int64: 2**63 or -2**63-1 raises
    // OverflowError naming the parameter, such as ":limit" or "value 2".
    if (overflow != 0) raise_overflow_error("params: " + which + " is out of range");
    return static_cast<int64_t>(n);
  }
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  // Anything else that converts to float is accepted, unless it has `__len__`, so sized containers
  // are refused even when they define `__float__`.
  if (nb::hasattr(v, "__float__") && !nb::hasattr(v, "__len__")) return nb::cast<double>(nb::float_(v));
  raise_type_error("params: " + which + " is of type " + nb::type_name(v.type()).c_str() +
                   "; parameter values are str, int, float or bool");
}

// The values of `params`: None (no values), a mapping (for :name) or a sequence (for ?).
sql::Params params_arg(nb::handle params) {
  // `given` is set for every non-None argument, even an empty list, so the executor can tell "no
  // params passed" from "params passed but empty".
  sql::Params out;
  if (params.is_none()) return out;
  out.given = true;
  // `PyMapping_Check` is also true for lists and tuples, so sequences are excluded here to keep
  // them on the positional path.
  if (PyMapping_Check(params.ptr()) && !PySequence_Check(params.ptr())) {
    // Any mapping: its items are read through dict(), as keyword arguments are.
    nb::object as_dict = nb::module_::import_("builtins").attr("dict")(params);
    for (auto [key, value] : nb::borrow<nb::dict>(as_dict)) {
      if (!PyUnicode_Check(key.ptr())) raise_type_error("params: names of a mapping are str");
      const std::string name = nb::cast<std::string>(key);
      // The label `':name'` is what a bad value's error message shows, matching how the parameter
      // is written in the SQL.
      out.named.emplace_back(name, param_value(value, "':" + name + "'"));
    }
    return out;
  }
  // str and bytes are sequences, but they are refused so that "abc" is never split into three
  // positional values; objects that are neither a mapping nor a sequence are refused too.
  if (PyUnicode_Check(params.ptr()) || PyBytes_Check(params.ptr()) || !PySequence_Check(params.ptr()))
    raise_type_error("params: expected a sequence (for ?) or a mapping (for :name)");
  size_t i = 0;
  // Positions are numbered from 1 in messages: a bad third value is reported as "value 3".
  for (nb::handle value : params) out.positional.push_back(param_value(value, "value " + std::to_string(++i)));
  return out;
}

// Runs statement text; errors raise the exception kind the statement calls for.
exec::SqlOutcome run_sql(PyDatabase& db, const std::string& text, bool release_gil, const sql::Params& params = {},
                         bool single = false) {
  // A session is built afresh for each call, from the database's engine, binder and path.
  exec::SqlSession session{db.engine(), db.binder(), db.path(), db.path()};
  exec::SqlOutcome outcome;
  // `sql()` passes true so that other Python threads run during execution; `create_table` and
  // `reindex` pass false.
  if (release_gil) {
    // The release lasts only for the call, so the interpreter lock is held again before `raise`
    // builds the Python exception.
    nb::gil_scoped_release release;
    outcome = exec::execute_sql(session, text, params, single);
  } else {
    outcome = exec::execute_sql(session, text, params, single);
  }
  if (const auto* e = outcome.error()) {
    // Only the OS error kind maps to OSError; every other kind is ValueError.
    raise(e->detail(), e->kind == exec::SqlErrorKind::OS ? PyExc_OSError : PyExc_ValueError);
  }
  return outcome;
}

// The table a single SELECT reads, found again from its text; empty for anything else.
std::string select_table(const std::string& text, const sql::Params& params) {
  // The text is parsed again with the same params. A parse failure, several statements, or a
  // non-SELECT all give an empty name.
  auto parsed = sql::parse(text, params);
  if (!parsed.is_ok() || parsed->size() != 1) return {};
  const auto* select = std::get_if<sql::Select>(&(*parsed)[0]);
  return select == nullptr ? std::string() : select->select.table;
}

nb::object outcome_to_python(PyDatabase& db, const std::string& text, exec::SqlOutcome outcome,
                             const sql::Params& params = {}) {
  // A message outcome (DDL, writes) becomes a plain str. Otherwise the value is a search result
  // or, failing that, taken as an analytics result.
  if (const auto* m = outcome.message()) return py_str(*m);
  if (auto* s = std::get_if<exec::SqlSearchResult>(&outcome.value)) {
    // Read before `from_sql` moves `s->plan` away.
    const bool plan = s->plan.has_value();  // a plan's rows are text, whatever the table declares
    PySearchResults r = from_sql(std::move(*s));
    // EXPLAIN rows get no declared types, so their text is not converted to the table's declared
    // column types.
    if (!plan) r.declared_types = declared_type_names(db, select_table(text, params));
    return nb::cast(std::move(r));
  }
  PyAnalyticsResults r = from_analytics(std::move(std::get<exec::AnalyticsResult>(outcome.value)));
  r.declared_types = declared_type_names(db, select_table(text, params));
  return nb::cast(std::move(r));
}

// A word that SQL text is built from must stay one word: letters, digits and underscores.
void require_word(const std::string& value, const char* what) {
  // Empty is rejected, and only ASCII letters, digits and `_` pass. "BM25" passes; "bm 25" fails
  // on the space, so the value cannot end the word it is spliced into.
  bool ok = !value.empty();
  for (unsigned char c : value) ok = ok && (std::isalnum(c) || c == '_');
  if (!ok) raise_value_error(std::string("invalid ") + what + " \"" + value + "\": use letters, digits and underscores");
}

// A column type may carry a parameter list such as VECTOR(384) or DECIMAL(10, 2), nothing else.
void require_type(const std::string& value) {
  // At most one open bracket at a time is allowed. "VECTOR(384)" goes to depth 1, then back to 0;
  // "A((1))" reaches 2; "A)(" drops to -1; "A(1" ends at 1. All three of those are rejected.
  bool ok = !value.empty();
  int depth = 0;
  for (unsigned char c : value) {
    if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else ok = ok && (std::isalnum(c) || c == '_' || c == ' ' || c == ',' || c == '+');
    // Checked after every character, so an excursion to depth 2 fails even when the brackets
    // balance by the end.
    ok = ok && depth >= 0 && depth <= 1;
  }
  if (!ok || depth != 0) raise_value_error("invalid column type \"" + value + "\"");
}

std::string upper(std::string s) {
  // Only ASCII letters change and no locale is consulted; bytes of UTF-8 text are left as they
  // are.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

void register_sql_tools(nb::module_& m) {
  // The query text a materialized view stores for a SELECT, and whether it parses back to the same tree:
  // (formatted text, error of parsing it again or None, same tree).
  m.def(
      "_sql_round_trip",
      [](const std::string& text) {
        // Parsed without params, so a statement using `?` or `:name` goes through the parser's
        // handling of unbound parameters.
        auto parsed = sql::parse(text);
        if (!parsed.is_ok()) raise(parsed.detail(), PyExc_ValueError);
        if (parsed->size() != 1 || !std::holds_alternative<sql::Select>((*parsed)[0]))
          raise_value_error("expected a single SELECT");
        const sql::SelectStmt& select = std::get<sql::Select>((*parsed)[0]).select;
        const std::string formatted = sql::format_select(select);
        auto again = sql::parse(formatted);
        // A formatted text that no longer parses is reported in the tuple rather than raised, so
        // the caller can see both the text and the error.
        if (!again.is_ok()) return nb::make_tuple(formatted, again.message(), false);
        // Equality of the two SelectStmt trees decides "same"; a second parse giving several
        // statements or a non-SELECT counts as different.
        const bool same = again->size() == 1 && std::holds_alternative<sql::Select>((*again)[0]) &&
                          std::get<sql::Select>((*again)[0]).select == select;
        return nb::make_tuple(formatted, nb::none(), same);
      },
      nb::arg("text"));
}

void register_sql(nb::class_<PyDatabase>& cls) {
  cls.def("sql",
          [](PyDatabase& db, const std::string& query, nb::handle params, bool single) {
            // Converted before the borrow and with the interpreter lock held, because reading the
            // values calls into Python.
            const sql::Params values = params_arg(params);
            ExclusiveBorrow borrow(db);
            // The same converted params go to execution and to `outcome_to_python`, whose re-parse
            // must find the same table.
            return outcome_to_python(db, query, run_sql(db, query, true, values, single), values);
          },
          nb::arg("query"), nb::arg("params") = nb::none(), nb::kw_only(), nb::arg("single") = false,
          nb::sig("def sql(self, query: str, params: collections.abc.Sequence[str | int | float | bool] | "
                  "collections.abc.Mapping[str, str | int | float | bool] | None = None, *, single: bool = False) "
                  "-> str | SearchResults | AnalyticsResults"),
          "Run SQL: a message (str) for DDL and writes, SearchResults for a SELECT (EXPLAIN: its plan, a\n"
          "`plan` row per line), AnalyticsResults for aggregates. A SELECT without LIMIT returns every\n"
          "matching row of a table scan, and the first 20 of a retrieval (SPARSE/VECTOR SEARCH). Errors\n"
          "raise ValueError (OSError for file errors).\n\n"
          "params: values for the statement's parameters, bound as values and never read as SQL: a\n"
          "sequence for ``?`` (in order) or a mapping for ``:name``. Pass user input this way, never by\n"
          "formatting it into the text. single: refuse text that holds more than one statement.")
      .def("sql_stream",
           [](PyDatabase& db, const std::string& query, size_t batch_size, nb::handle params) {
             // As in `sql()`, params are read with the lock held before the database is borrowed
             // for the whole paging loop.
             const sql::Params values = params_arg(params);
             ExclusiveBorrow borrow(db);
             // A batch size of 0 is raised to 1, so every page can return at least one row and the
             // loop can advance.
             if (batch_size == 0) batch_size = 1;
             auto parsed = sql::parse(query, values);
             if (!parsed.is_ok()) raise(parsed.detail(), PyExc_ValueError);
             if (parsed->empty()) raise_value_error("expected a single SELECT");
             if (parsed->size() > 1)
               raise_value_error("sql_stream runs exactly one SELECT; the text holds " +
                                 std::to_string(parsed->size()) + " statements");
             auto* select = std::get_if<sql::Select>(&(*parsed)[0]);
             if (select == nullptr) raise_value_error("sql_stream requires a retrieval SELECT");
             // A copy: its `limit` and `offset` are overwritten for each page, so the statement's
             // own LIMIT is replaced by `batch_size`.
             sql::SelectStmt stmt = select->select;
             if (!stmt.group_by.empty()) raise_value_error("sql_stream does not support GROUP BY");
             if (stmt.explain) raise_value_error("sql_stream does not support EXPLAIN");
             // Paging starts at the statement's own OFFSET, 0 when it has none.
             uint64_t offset = stmt.offset;
             nb::list pages;
             std::vector<std::pair<std::string, std::string>> types;
             for (;;) {
               // `batch_size` is a size_t, while the statement field is 32-bit, so the value is
               // capped at UINT32_MAX.
               stmt.limit = static_cast<uint32_t>(std::min<size_t>(batch_size, UINT32_MAX));
               stmt.offset = static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
               // A placeholder error, overwritten by the call inside the released block; the lock
               // is reacquired before any raise.
               util::Result<exec::SqlSelectResult> page = util::err("");
               {
                 nb::gil_scoped_release release;
                 page = exec::run_select(db.engine(), stmt);
               }
               if (!page.is_ok()) raise(page.detail(), PyExc_ValueError);
               // A SELECT that yields an analytics result, such as aggregates without GROUP BY, is
               // refused here rather than at parse time.
               auto* rows = std::get_if<exec::SqlSearchResult>(&*page);
               if (rows == nullptr) raise_value_error("sql_stream requires a retrieval SELECT");
               const size_t n = rows->ids.size();
               if (n == 0) break;
               PySearchResults r = from_sql(std::move(*rows));
               // Declared types are looked up once, on the first non-empty page, and shared by all
               // later pages.
               if (pages.size() == 0) types = declared_type_names(db, stmt.table);
               r.declared_types = types;
               pages.append(nb::cast(std::move(r)));
               // A short page means the rows are exhausted, which saves a final empty query. With
               // batch_size 128 and 300 rows, the pages hold 128, 128 and 44, and the loop stops
               // after the third.
               if (n < batch_size) break;
               // The next offset advances by the rows actually returned, not by `batch_size`.
               offset += n;
             }
             // All pages are gathered before returning, so the list holds every matching row at
             // once.
             return pages;
           },
           nb::arg("query"), nb::arg("batch_size") = 128, nb::arg("params") = nb::none(),
           nb::sig("def sql_stream(self, query: str, batch_size: int = 128, params: "
                   "collections.abc.Sequence[str | int | float | bool] | collections.abc.Mapping[str, str | int | "
                   "float | bool] | None = None) -> list[SearchResults]"),
           "Run a retrieval `SELECT` in pages (uses `LIMIT` / `OFFSET` under the hood).")
      .def("create_table",
           [](nb::handle self, const std::string& written, std::optional<std::string> mode, nb::handle schema,
              std::optional<std::string> tokenizer, nb::handle embedding, bool exist_ok) {
             // `self` is taken as a handle so that the returned Table can keep a reference to the
             // Python Database object.
             PyDatabase& db = nb::cast<PyDatabase&>(self);
             const std::string name = table_name_arg(written);
             // The mode defaults to "text" and is upper-cased: "hybrid" becomes "HYBRID" in the
             // USING clause.
             const std::string using_mode = upper(mode.value_or("text"));
             require_word(using_mode, "mode");
             // `exist_ok` only chooses IF NOT EXISTS; checking an existing table against the
             // arguments is left to the statement.
             std::string text = std::string(exist_ok ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ") + name;
             if (!schema.is_none()) {
               // Only a dict or dict subclass is accepted; keys and values must both be str, since
               // each is spliced into the text.
               if (!PyDict_Check(schema.ptr())) raise_type_error("argument 'schema': expected a dict of str to str");
               std::string columns;
               for (auto [k, v] : nb::borrow<nb::dict>(schema)) {
                 if (!PyUnicode_Check(k.ptr()) || !PyUnicode_Check(v.ptr()))
                   raise_type_error("argument 'schema': expected a dict of str to str");
                 const std::string col = nb::cast<std::string>(k), type = nb::cast<std::string>(v);
                 require_word(col, "column name");
                 require_type(type);
                 if (!columns.empty()) columns += ", ";
                 // Columns follow the dict's order: {"title": "text", "emb": "vector(384)"} adds
                 // "title text, emb vector(384)".
                 columns += col + " " + type;
               }
               // An empty dict adds no column list at all, the same as passing None.
               if (!columns.empty()) text += " (" + columns + ")";
             }
             text += " USING " + using_mode;
             if (tokenizer) {
               // Checked here so that the name can never change the statement it is quoted into.
               if (!sparse::parse_tokenizer_kind(*tokenizer)) raise_value_error(sparse::unknown_tokenizer_message(*tokenizer));
               // The finished text then reads like "CREATE TABLE docs (title text) USING TEXT WITH
               // (tokenizer = 'english')".
               text += " WITH (tokenizer = '" + *tokenizer + "')";
             }
             // Checked before the statement runs, so a non-callable embedding leaves no table
             // behind.
             if (!embedding.is_none() && !PyCallable_Check(embedding.ptr()))
               raise_type_error("argument 'embedding': expected a callable mapping a list of str to a 2-D array");
             // The borrow starts only here; everything above builds and checks text without
             // touching the engine.
             ExclusiveBorrow borrow(db);
             run_sql(db, text, false);
             db.engine().ensure_table(name);
             // Called with the embedding handle even when it is None.
             attach_embedding_function(db, name, embedding);
             return PyTable{name, nb::borrow(self)};
           },
           nb::arg("name"), nb::arg("mode") = nb::none(), nb::arg("schema") = nb::none(),
           nb::arg("tokenizer") = nb::none(), nb::arg("embedding") = nb::none(), nb::kw_only(),
           nb::arg("exist_ok") = false,
           nb::sig("def create_table(self, name: str, mode: str | None = None, "
                   "schema: typing.Mapping[str, str] | None = None, tokenizer: str | None = None, "
                   "embedding: typing.Callable[[list[str]], typing.Any] | None = None, *, exist_ok: bool = False) "
                   "-> Table"),
           "Create a table. mode: \"text\" (default), \"hybrid\" or \"vector\"; schema: column name ->\n"
           "SQL type (text, int, float, bool, date, timestamp, json, uuid, vector(N)); tokenizer: \"ascii\"\n"
           "(default: ASCII letters and digits), \"unicode\" (words of every script, case-folded, CJK as\n"
           "character bigrams, each emoji a term) or a language analyzer such as \"english\" (unicode words,\n"
           "stop words dropped, Snowball stems), fixed for the table's life; embedding: a function mapping\n"
           "a list of texts to a 2-D array (or quelmar.embeddings.SentenceTransformer(...)): add() then embeds\n"
           "documents without an embedding and search(text) the query. The table records its name and\n"
           "dimension (`fn.name` and `fn.dim` when it has them); a reopened database needs it passed again\n"
           "through table(name, embedding=fn).\n\n"
           "A table of that name raises ValueError; with ``exist_ok`` it is returned when its mode, schema and\n"
           "tokenizer are the ones given (ValueError naming the difference otherwise).\n\n"
           "A name is letters, digits and underscores starting with a letter, optionally as `namespace.name`; "
           "names are case-insensitive (`Docs` and `docs` are one table, held under the lower-cased name) and "
           "names starting with `_` are reserved. The same name reaches the table from `table()` and SQL.")
      .def("reindex",
           [](PyDatabase& db, const std::string& written, std::optional<std::string> using_arg,
              std::optional<std::string> column) {
             const std::string table = table_name_arg(written);
             // With no arguments, the index is BM25 over the "text" column.
             const std::string method = using_arg.value_or("BM25");
             const std::string col = column.value_or("text");
             // Both words are spliced into the statement, so each must pass `require_word` first.
             require_word(method, "index method");
             require_word(col, "column name");
             ExclusiveBorrow borrow(db);
             exec::SqlOutcome outcome =
                 run_sql(db, "CREATE INDEX sdk_reindex ON " + table + " (" + col + ") USING " + method, false);
             // The executor's message is returned when it gives one; otherwise a fixed
             // confirmation is built from the same names.
             if (const auto* m = outcome.message()) return *m;
             return "ok: reindexed " + table + " USING " + method;
           },
           nb::arg("table"), nb::arg("using") = nb::none(), nb::arg("column") = nb::none(),
           nb::sig("def reindex(self, table: str, using: str | None = None, column: str | None = None) -> str"),
           "Rebuild an index of a table (BM25 over the text column by default).");
}

}  // namespace quelmar::sdk
