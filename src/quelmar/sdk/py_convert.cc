#include "quelmar/sdk/py_convert.h"

#include <nanobind/stl/string.h>

#include <algorithm>

#include "quelmar/sdk/py_errors.h"
#include "quelmar/util/numbers.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// The metadata text of a Python value; absent for values that are dropped.
std::optional<std::string> metadata_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (PyFloat_Check(v.ptr())) return util::format_f64_plain(PyFloat_AsDouble(v.ptr()));
  return std::nullopt;
}

std::string int_text(nb::handle v) {
  // True/False are ints whose decimal form is 1/0.
  return nb::cast<std::string>(nb::str(nb::int_(v)));
}

}  // namespace

std::optional<std::vector<float>> float_sequence(nb::handle value) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!is_number(item)) return std::nullopt;
    out.push_back(static_cast<float>(PyFloat_AsDouble(item.ptr())));
  }
  return out;
}

std::vector<core::IngestDoc> documents_from_python(nb::handle docs) {
  if (!PyList_Check(docs.ptr())) raise_type_error("argument 'docs': expected a list of str or dict documents");
  std::vector<core::IngestDoc> out;
  out.reserve(static_cast<size_t>(PyList_Size(docs.ptr())));
  for (nb::handle item : nb::borrow<nb::list>(docs)) {
    core::IngestDoc doc;
    if (PyUnicode_Check(item.ptr())) {
      doc.text = nb::cast<std::string>(item);
    } else if (PyDict_Check(item.ptr())) {
      nb::dict d = nb::borrow<nb::dict>(item);
      if (!d.contains("text")) raise_value_error("dict document requires a 'text' field");
      nb::handle text = d["text"];
      if (!PyUnicode_Check(text.ptr())) raise_type_error("document field 'text' must be str");
      doc.text = nb::cast<std::string>(text);
      for (auto [key, value] : d) {
        if (!PyUnicode_Check(key.ptr())) raise_type_error("document keys must be str");
        const std::string k = nb::cast<std::string>(key);
        if (k == "text") continue;
        if (k == "embedding" || k == "vector") {
          if (auto v = float_sequence(value)) doc.embedding = std::move(*v);
        } else if (k == "sparse") {
          if (PyDict_Check(value.ptr())) {
            core::SparseWeights w;
            bool ok = true;
            for (auto [term, weight] : nb::borrow<nb::dict>(value)) {
              if (!PyUnicode_Check(term.ptr()) || !is_number(weight)) {
                ok = false;
                break;
              }
              w[nb::cast<std::string>(term)] = static_cast<float>(PyFloat_AsDouble(weight.ptr()));
            }
            if (ok) doc.sparse = std::move(w);
          }
        } else if (PyLong_Check(value.ptr())) {
          doc.metadata[k] = int_text(value);
        } else if (auto text = metadata_text(value)) {
          doc.metadata[k] = std::move(*text);
        }
      }
    } else {
      raise_type_error("document must be str or dict");
    }
    out.push_back(std::move(doc));
  }
  return out;
}

std::vector<float> float_vector_arg(nb::handle value, const char* name) {
  auto v = float_sequence(value);
  if (!v) raise_type_error(std::string("argument '") + name + "': expected a sequence of numbers");
  return std::move(*v);
}

std::vector<std::string> string_list_arg(nb::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) raise_type_error(std::string("argument '") + name + "': expected a sequence of str");
  std::vector<std::string> out;
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(item)) raise_type_error(std::string("argument '") + name + "': expected a sequence of str");
    out.push_back(nb::cast<std::string>(nb::handle(item)));
  }
  return out;
}

std::map<std::string, float> float_map_arg(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) raise_type_error(std::string("argument '") + name + "': expected a dict of str to number");
  std::map<std::string, float> out;
  for (auto [k, v] : nb::borrow<nb::dict>(value)) {
    if (!PyUnicode_Check(k.ptr()) || !is_number(v))
      raise_type_error(std::string("argument '") + name + "': expected a dict of str to number");
    out[nb::cast<std::string>(k)] = static_cast<float>(PyFloat_AsDouble(v.ptr()));
  }
  return out;
}

nb::object json_to_py(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null:
      return nb::none();
    case util::Json::value_t::boolean:
      return nb::bool_(value.get<bool>());
    case util::Json::value_t::number_unsigned:
      return nb::int_(value.get<uint64_t>());
    case util::Json::value_t::number_integer:
      return nb::int_(value.get<int64_t>());
    case util::Json::value_t::number_float:
      return nb::float_(value.get<double>());
    case util::Json::value_t::string:
      return nb::str(value.get_ref<const std::string&>().c_str(), value.get_ref<const std::string&>().size());
    case util::Json::value_t::array: {
      nb::list out;
      for (const auto& e : value) out.append(json_to_py(e));
      return out;
    }
    case util::Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      nb::dict out;
      for (const std::string* k : keys) out[nb::str(k->c_str(), k->size())] = json_to_py(value.at(*k));
      return out;
    }
    default:
      return nb::none();
  }
}

}  // namespace quelmar::sdk
