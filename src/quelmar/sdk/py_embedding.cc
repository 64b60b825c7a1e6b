#include "quelmar/sdk/py_embedding.h"

#include <nanobind/ndarray.h>

#include "quelmar/persist/table_settings.h"
#include "quelmar/sdk/py_errors.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quelmar::sdk {
namespace {

// Texts per call of the function: large enough for a model to batch well, small enough that one call's
// output stays modest.
constexpr size_t kEmbedBatch = 512;

std::string function_name(nb::handle fn) {
  if (nb::hasattr(fn, "name")) {
    nb::object name = fn.attr("name");
    if (PyUnicode_Check(name.ptr())) return nb::cast<std::string>(name);
  }
  nb::handle named = nb::hasattr(fn, "__qualname__") ? fn : nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(fn.ptr())));
  std::string out = nb::cast<std::string>(named.attr("__qualname__"));
  if (nb::hasattr(named, "__module__")) {
    nb::object module = named.attr("__module__");
    if (PyUnicode_Check(module.ptr())) out = nb::cast<std::string>(module) + "." + out;
  }
  return out;
}

// The rows of one call's output as float vectors: a 2-D array (or nested sequences) of `rows` rows of
// equal length.
std::vector<std::vector<float>> call_function(nb::handle fn, const std::vector<std::string>& texts) {
  nb::list arg;
  for (const std::string& t : texts) arg.append(py_str(t));
  nb::object out = fn(arg);
  nb::object numpy = nb::module_::import_("numpy");
  nb::object array;
  try {
    array = numpy.attr("ascontiguousarray")(out, "dtype"_a = numpy.attr("float32"));
  } catch (nb::python_error& e) {
    raise_type_error("embedding function: expected a 2-D array of numbers, got " +
                     nb::cast<std::string>(nb::str(out.type().attr("__name__"))));
  }
  auto matrix = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(array);
  if (matrix.ndim() != 2 || matrix.shape(0) != texts.size()) {
    std::string shape;
    for (size_t d = 0; d < matrix.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(matrix.shape(d));
    raise_value_error("embedding function: expected a 2-D array of " + std::to_string(texts.size()) +
                      " rows, got shape (" + shape + ")");
  }
  const size_t dim = matrix.shape(1);
  if (dim == 0) raise_value_error("embedding function: returned vectors of dimension 0");
  std::vector<std::vector<float>> rows(texts.size());
  for (size_t r = 0; r < rows.size(); ++r) rows[r].assign(matrix.data() + r * dim, matrix.data() + (r + 1) * dim);
  return rows;
}

uint32_t function_dim(nb::handle fn) {
  if (nb::hasattr(fn, "dim")) {
    nb::object dim = fn.attr("dim");
    if (PyCallable_Check(dim.ptr())) dim = dim();
    if (!PyLong_Check(dim.ptr()) || PyBool_Check(dim.ptr()))
      raise_type_error("embedding function: 'dim' must be an int");
    const long long d = PyLong_AsLongLong(dim.ptr());
    if (d <= 0 || d > UINT32_MAX) raise_value_error("embedding function: 'dim' must be a positive int");
    return static_cast<uint32_t>(d);
  }
  return static_cast<uint32_t>(call_function(fn, {"dimension probe"})[0].size());
}

// From the table's state in memory (no file read per search). A damaged table records nothing here: the
// call that follows reports the damage, naming the file.
std::optional<storage::EmbeddingFunctionSetting> recorded(PyDatabase& db, const std::string& table) {
  search::DagRunner& engine = db.engine();
  if (!engine.db_path() || !engine.check_table_intact(table).is_ok()) return std::nullopt;
  const auto& manifest = engine.table_state(table).manifest();
  if (!manifest) return std::nullopt;
  return manifest->embedding_function;
}

// The table's function with its dimension (a tuple), or null; ValueError when the table records one that
// this process lacks.
nb::object function_for(PyDatabase& db, const std::string& table) {
  auto& fns = db.shared()->embedding_functions;
  if (auto it = fns.find(table); it != fns.end()) return it->second;
  if (auto setting = recorded(db, table)) {
    raise_value_error("table " + table + " embeds its texts with '" + setting->name + "' (dimension " +
                      std::to_string(setting->dim) + "), which is not stored with it: pass it again, as in "
                      "db.table('" + table + "', embedding=fn)");
  }
  return nb::object();
}

// One call of a registered (function, dimension) entry; vectors of another dimension raise ValueError.
std::vector<std::vector<float>> call_embedding(nb::handle entry, const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> rows = call_function(entry[0], texts);
  const auto dim = nb::cast<uint32_t>(entry[1]);
  if (rows[0].size() != dim)
    raise_value_error("embedding function: returned vectors of dimension " + std::to_string(rows[0].size()) +
                      ", the table's is " + std::to_string(dim));
  return rows;
}

// The databases that hold functions. A function defined in a module whose globals also hold the
// Database forms a cycle the garbage collector cannot see (the engine's reference is C++), so the
// functions are released at interpreter exit (an atexit hook, registered with the first function).
std::vector<std::weak_ptr<SharedDatabase>>& holders() {
  static auto* list = new std::vector<std::weak_ptr<SharedDatabase>>();
  std::erase_if(*list, [](const std::weak_ptr<SharedDatabase>& w) { return w.expired(); });
  return *list;
}

}  // namespace

void attach_embedding_function(PyDatabase& db, const std::string& table, nb::handle fn) {
  if (fn.is_none()) return;
  if (!PyCallable_Check(fn.ptr()))
    raise_type_error("argument 'embedding': expected a callable mapping a list of str to a 2-D array");
  const uint32_t dim = function_dim(fn);
  const std::string name = function_name(fn);
  const auto setting = recorded(db, table);
  if (setting && setting->dim != dim) {
    raise_value_error("table " + table + " was created with embedding function '" + setting->name +
                      "' of dimension " + std::to_string(setting->dim) + "; '" + name + "' makes vectors of dimension " +
                      std::to_string(dim));
  }
  if (const auto stored = db.engine().vector_dim(table); stored && *stored != dim) {
    raise_value_error("table " + table + " holds vectors of dimension " + std::to_string(*stored) + "; '" + name +
                      "' makes vectors of dimension " + std::to_string(dim));
  }
  if (!setting && db.engine().db_path()) {
    const auto st = persist::set_table_embedding_function(*db.engine().db_path(), table, {name, dim});
    if (!st.is_ok()) raise(st.detail(), PyExc_OSError);
  }
  db.shared()->embedding_functions[table] = nb::make_tuple(nb::borrow(fn), dim);
  static const bool at_exit = [] {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&release_embedding_functions));
    return true;
  }();
  (void)at_exit;
  holders().push_back(db.shared());
}

void release_embedding_functions() {
  for (const auto& weak : holders()) {
    if (auto shared = weak.lock()) shared->embedding_functions.clear();
  }
  holders().clear();
}

void fill_embeddings(PyDatabase& db, const std::string& table, std::vector<core::IngestDoc>& docs) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < docs.size(); ++i)
    if (!docs[i].embedding) missing.push_back(i);
  if (missing.empty()) return;
  nb::object entry = function_for(db, table);
  if (!entry.is_valid()) return;
  for (size_t start = 0; start < missing.size(); start += kEmbedBatch) {
    const size_t end = std::min(missing.size(), start + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (size_t k = start; k < end; ++k) texts.push_back(docs[missing[k]].text);
    std::vector<std::vector<float>> rows = call_embedding(entry, texts);
    for (size_t k = start; k < end; ++k) docs[missing[k]].embedding = std::move(rows[k - start]);
  }
}

std::optional<std::vector<float>> embed_query(PyDatabase& db, const std::string& table, const std::string& query) {
  nb::object entry = function_for(db, table);
  if (!entry.is_valid()) return std::nullopt;
  return std::move(call_embedding(entry, {query})[0]);
}

}  // namespace quelmar::sdk
