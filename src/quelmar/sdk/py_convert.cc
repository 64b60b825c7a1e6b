/*
 * Turns Python values handed to the SDK into engine inputs, and engine JSON back into Python
 * objects. documents_from_python walks a list of str or dict documents: it fills text, reads
 * embedding or vector through float_sequence, reads sparse weights through real_number, and stores
 * every other field as one string from metadata_text. Number arrays come from the buffer protocol,
 * then __array__, then the sequence protocol, and each element is narrowed to float32 by to_f32.
 * Bad input raises through the py_errors.h helpers with a message naming the argument or the
 * docs[i] field. The only state kept between calls is the datetime C API, which is imported on
 * first use.
 */
#include "quelmar/sdk/py_convert.h"

#include <nanobind/stl/string.h>
#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "quelmar/sdk/py_errors.h"
#include "quelmar/util/numbers.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// Prefix for error messages: arg_prefix("ids") gives "argument 'ids': ".
std::string arg_prefix(const char* name) { return std::string("argument '") + name + "': "; }

// str, bytes and bytearray count as text, so callers can refuse them before treating them as
// sequences or buffers of numbers.
bool is_text(nb::handle v) {
  return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr());
}

// The dtype kind of a numpy scalar or array ('f', 'i', 'u', 'b', ...), without importing numpy.
std::optional<char> dtype_kind(nb::handle v) {
  // Built-in numbers and text have no dtype, so the attribute lookups are skipped for them.
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || is_text(v)) return std::nullopt;
  PyObject* dtype = PyObject_GetAttrString(v.ptr(), "dtype");
  if (dtype == nullptr) {
    // A missing attribute leaves an AttributeError set; clearing it means the caller only sees "no
    // kind".
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object d = nb::steal(dtype);
  PyObject* kind = PyObject_GetAttrString(d.ptr(), "kind");
  if (kind == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object k = nb::steal(kind);
  // The kind must be a one-character str; anything else is treated as having no dtype.
  if (!PyUnicode_Check(k.ptr()) || PyUnicode_GetLength(k.ptr()) != 1) return std::nullopt;
  return static_cast<char>(PyUnicode_ReadChar(k.ptr(), 0));
}

// A numpy scalar (not an array) of a real dtype.
bool is_numpy_real_scalar(nb::handle v, char* kind_out = nullptr) {
  const auto kind = dtype_kind(v);
  if (!kind || (*kind != 'f' && *kind != 'i' && *kind != 'u' && *kind != 'b')) return false;
  // Arrays and their scalars share a dtype, so ndim is what tells them apart: only ndim 0 is a
  // scalar.
  PyObject* ndim = PyObject_GetAttrString(v.ptr(), "ndim");
  if (ndim == nullptr) {
    PyErr_Clear();
    return false;
  }
  const long n = PyLong_AsLong(ndim);
  Py_DECREF(ndim);
  // This also clears the error left when ndim is not an int and PyLong_AsLong returns -1.
  if (n != 0) {
    PyErr_Clear();
    return false;
  }
  if (kind_out) *kind_out = *kind;
  return true;
}

// Python's own int → text, so ints of any size keep every digit.
std::string int_text(nb::handle v) {
  // PyNumber_Index takes any object with __index__, numpy ints included, and Python's str keeps
  // every digit: 2**70 gives "1180591620717411303424".
  PyObject* i = PyNumber_Index(v.ptr());
  if (i == nullptr) throw nb::python_error();
  nb::object idx = nb::steal(i);
  return nb::cast<std::string>(nb::str(idx));
}

// One element of a buffer as a double, by struct format code; absent for codes that are not real numbers.
std::optional<double> buffer_element(const char* p, char code, Py_ssize_t size, bool swap) {
  // Copying the element into a local array means the typed reads below do not depend on the
  // buffer's alignment, and it lets the bytes be reversed in place.
  unsigned char bytes[16];
  if (size > 16) return std::nullopt;
  std::memcpy(bytes, p, static_cast<size_t>(size));
  // Reversing the bytes turns a foreign byte order into the host's before the typed read.
  if (swap) std::reverse(bytes, bytes + size);
  // read copies the first sizeof(T) bytes into a T, where T is the type of the argument, and
  // widens that value to double.
  auto read = [&](auto zero) {
    decltype(zero) x;
    std::memcpy(&x, bytes, sizeof x);
    return static_cast<double>(x);
  };
  switch (code) {
    case 'e':
      // PyFloat_Unpack2 with le=1 reads the two bytes as a little-endian IEEE half float.
      return size == 2 ? std::optional<double>(PyFloat_Unpack2(reinterpret_cast<const char*>(bytes), 1)) : std::nullopt;
    case 'f':
      return size == 4 ? std::optional<double>(read(float{})) : std::nullopt;
    case 'd':
      return size == 8 ? std::optional<double>(read(double{})) : std::nullopt;
    // Any nonzero byte reads as 1.0, zero as 0.0, whatever the itemsize.
    case '?':
      return static_cast<double>(bytes[0] != 0);
    // Signed codes pick their width from itemsize, not from the letter, so 'l' reads 4 or 8 bytes
    // as the buffer reports.
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      switch (size) {
        case 1: return read(int8_t{});
        case 2: return read(int16_t{});
        case 4: return read(int32_t{});
        case 8: return read(int64_t{});
      }
      return std::nullopt;
    // The same for unsigned codes; uint64 values above 2^53 lose low bits once they become
    // doubles.
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      switch (size) {
        case 1: return read(uint8_t{});
        case 2: return read(uint16_t{});
        case 4: return read(uint32_t{});
        case 8: return read(uint64_t{});
      }
      return std::nullopt;
  }
  // Other codes, such as 's' or 'O', give no number, and buffer_numbers then refuses the buffer.
  return std::nullopt;
}

// A one-dimensional buffer of real numbers as doubles; TypeError for any other shape or element type.
std::vector<double> buffer_numbers(nb::handle obj, const char* what) {
  Py_buffer view;
  // PyBUF_RECORDS_RO asks for format, shape and strides in a read-only view.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    raise_type_error(std::string(what) + ": expected a one-dimensional array of real numbers");
  }
  // The guard releases the view on every exit, including the errors raised below.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // A null format means unsigned bytes under the buffer protocol.
  const char* fmt = view.format ? view.format : "B";
  bool swap = false;
  // A leading byte-order character is stripped. On a little-endian host only '>' and '!' set swap,
  // so "<d" and "=d" read as they are.
  if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') {
    const bool big = *fmt == '>' || *fmt == '!';
    swap = big == (std::endian::native == std::endian::little);
    ++fmt;
  }
  // Exactly one code must remain: "<d" leaves "d", while struct formats such as "dd" or "2d" are
  // refused.
  const bool one_code = fmt[0] != '\0' && fmt[1] == '\0';
  // The element type is checked on zero bytes, so that an empty array of strings is refused as well.
  const char probe[16] = {};
  // A code and itemsize that do not fit together, such as 'f' with itemsize 8, fail on the probe
  // just as a non-numeric code does.
  if (view.ndim != 1 || !one_code || !buffer_element(probe, fmt[0], view.itemsize, false))
    raise_type_error(std::string(what) + ": expected a one-dimensional array of real numbers (got format '" +
                     (view.format ? view.format : "B") + "', " + std::to_string(view.ndim) + " dimensions)");
  std::vector<double> out(static_cast<size_t>(view.shape[0]));
  // Null strides means a contiguous buffer, so the step is itemsize. A negative stride from a
  // reversed view still works, because buf points at element 0.
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i)
    out[static_cast<size_t>(i)] = *buffer_element(static_cast<const char*>(view.buf) + i * stride, fmt[0], view.itemsize, swap);
  return out;
}

// Each double goes through to_f32, so a finite value beyond float range raises instead of turning
// into infinity.
std::vector<float> floats_from(const std::vector<double>& values, const char* what) {
  std::vector<float> out;
  out.reserve(values.size());
  for (double d : values) out.push_back(to_f32(d, what));
  return out;
}

}  // namespace

namespace {

// The text of a str, int, float, bool or numpy real scalar; absent for any other value.
std::optional<std::string> scalar_text(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (PyLong_Check(v.ptr())) return int_text(v);  // True/False are ints whose decimal form is 1/0
  if (PyFloat_Check(v.ptr())) return util::format_f64_plain(PyFloat_AS_DOUBLE(v.ptr()));
  char kind = 0;
  if (!is_numpy_real_scalar(v, &kind)) return std::nullopt;
  // numpy bools give "1" or "0", the same text as Python's True and False.
  if (kind == 'b') return std::string(PyObject_IsTrue(v.ptr()) ? "1" : "0");
  // What is left is kinds 'i' and 'u'; going through __index__ keeps every digit of uint64 values.
  if (kind != 'f') return int_text(v);
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // A float32 or float16 value reads best as its own shortest text: float32(0.1) is "0.1".
  const auto size = nb::cast<size_t>(v.attr("dtype").attr("itemsize"));
  return size <= 4 ? util::format_f32_plain(static_cast<float>(d)) : util::format_f64_plain(d);
}

// ISO-8601 text of a datetime.date or datetime.datetime; absent for anything else. An aware datetime is
// written in UTC with a trailing Z, so that every timestamp reads back to the same instant.
std::optional<std::string> date_text(nb::handle v) {
  // The datetime C API is imported once, on the first call, and an import failure becomes a Python
  // exception.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw nb::python_error();
  }
  // PyDate_Check accepts datetime as well, since datetime subclasses date.
  if (!PyDate_Check(v.ptr())) return std::nullopt;
  // Dates and naive datetimes keep plain isoformat, with no offset. An aware time of 10:00 at
  // +02:00 becomes 08:00 followed by Z.
  if (PyDateTime_Check(v.ptr()) && !v.attr("utcoffset")().is_none()) {
    nb::object utc = v.attr("astimezone")(nb::handle(PyDateTime_TimeZone_UTC));
    nb::dict naive;
    // Dropping tzinfo after the UTC conversion keeps "+00:00" out of isoformat, so the only zone
    // marker is the appended Z.
    naive["tzinfo"] = nb::none();
    return nb::cast<std::string>(utc.attr("replace")(**naive).attr("isoformat")()) + "Z";
  }
  return nb::cast<std::string>(v.attr("isoformat")());
}

const char* const kMetadataKinds =
    "metadata values are str, int, float, bool, numpy scalars, lists, tuples, dicts, datetime.date or "
    "datetime.datetime";

// A Python value as JSON, for list and dict metadata; `where` names the value in errors.
util::Json json_of(nb::handle v, const std::string& where) {
  // Order matters: bool comes before the int test because bool subclasses int, and dates are
  // turned into text before the container and number tests.
  if (v.is_none()) return nullptr;
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (auto date = date_text(v)) return *date;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    util::Json out = util::Json::array();
    // Every nested element keeps the same `where`, so errors name the top-level field and not the
    // position inside it.
    nb::object seq = nb::steal(PySequence_Fast(v.ptr(), "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(json_of(PySequence_Fast_GET_ITEM(seq.ptr(), i), where));
    return out;
  }
  if (PyDict_Check(v.ptr())) {
    util::Json out = util::Json::object();
    for (auto [key, value] : nb::borrow<nb::dict>(v)) {
      if (!PyUnicode_Check(key.ptr()))
        raise_type_error(where + ": the keys of a dict value must be str, not " + Py_TYPE(key.ptr())->tp_name);
      out[nb::cast<std::string>(key)] = json_of(value, where);
    }
    return out;
  }
  char kind = 0;
  // kind stays 0 for a Python int, so the 'b' branch only fires for numpy bools; Python bools were
  // already handled above.
  if (PyLong_Check(v.ptr()) || (is_numpy_real_scalar(v, &kind) && kind != 'f')) {
    if (kind == 'b') return PyObject_IsTrue(v.ptr()) != 0;
    nb::object i = nb::steal(PyNumber_Index(v.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    int overflow = 0;
    // Signed 64-bit is tried first, then unsigned. That accepts -2^63 through 2^64-1: 2**63
    // becomes an unsigned 9223372036854775808, and 2**64 raises.
    const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow == 0) return static_cast<int64_t>(n);
    const unsigned long long u = PyLong_AsUnsignedLongLong(i.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(u);
    PyErr_Clear();
    raise_value_error(where + ": the int " + int_text(i) + " in it does not fit in 64 bits, which JSON text here holds");
  }
  // Only Python floats and numpy float scalars get this far. NaN and infinities are refused
  // because JSON has no form for them.
  if (const auto d = real_number(v)) {
    if (!std::isfinite(*d)) raise_value_error(where + ": " + util::format_f64_plain(*d) + " in it has no JSON form");
    return *d;
  }
  // Anything else, such as a set or bytes, is refused with the list of accepted kinds.
  raise_type_error(where + ": " + Py_TYPE(v.ptr())->tp_name + " is not a metadata value; " + kMetadataKinds);
}

}  // namespace

// Top-level scalars are stored as bare text while containers become compact JSON, so "a" is stored
// as a but ["a"] keeps its quotes. True is stored as "1".
std::string metadata_text(nb::handle v, const std::string& where) {
  if (auto text = scalar_text(v)) return std::move(*text);
  if (auto date = date_text(v)) return std::move(*date);
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())) return util::dump_compact(json_of(v, where));
  raise_type_error(where + ": " + Py_TYPE(v.ptr())->tp_name + " is not a metadata value; " + kMetadataKinds);
}

// Returns no value for non-numbers. A Python int too large for a double raises OverflowError, and
// Python bools count as ints, giving 1.0 or 0.0.
std::optional<double> real_number(nb::handle v) {
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  if (PyLong_Check(v.ptr())) {
    const double d = PyLong_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();  // OverflowError for huge ints
    return d;
  }
  char kind = 0;
  if (!is_numpy_real_scalar(v, &kind)) return std::nullopt;
  if (kind == 'b') return PyObject_IsTrue(v.ptr()) ? 1.0 : 0.0;
  if (kind == 'f') {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
  }
  // numpy ints are turned into a Python int through __index__, then into a double.
  PyObject* i = PyNumber_Index(v.ptr());
  if (i == nullptr) throw nb::python_error();
  nb::object idx = nb::steal(i);
  const double d = PyLong_AsDouble(idx.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// Only finite values that overflow float raise: 1e39 raises, NaN and infinities pass through, and
// 1e-50 quietly becomes 0.
float to_f32(double value, const char* what) {
  const float f = static_cast<float>(value);
  if (std::isfinite(value) && !std::isfinite(f))
    raise_overflow_error(std::string(what) + ": " + util::format_f64_plain(value) +
                         " is outside the range of a 32-bit float");
  return f;
}

// No value means "not a number sequence", and the caller decides the error. A buffer or __array__
// of the wrong shape or type raises its own TypeError instead.
std::optional<std::vector<float>> float_sequence(nb::handle value, const char* what) {
  if (is_text(value) || value.is_none()) return std::nullopt;
  if (PyObject_CheckBuffer(value.ptr())) return floats_from(buffer_numbers(value, what), what);
  // Before the sequence protocol: tensors are sequences of 0-d tensors, but convert as one array.
  if (PyObject_HasAttrString(value.ptr(), "__array__")) {
    nb::object array = value.attr("__array__")();
    if (!PyObject_CheckBuffer(array.ptr()))
      raise_type_error(std::string(what) + ": __array__ did not return an array");
    return floats_from(buffer_numbers(array, what), what);
  }
  // Dicts are never read as sequences of numbers.
  if (!PySequence_Check(value.ptr()) || PyDict_Check(value.ptr())) return std::nullopt;
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto d = real_number(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    // One non-number element, as in [1, "2"], makes the whole value no sequence at all.
    if (!d) return std::nullopt;
    out.push_back(to_f32(*d, what));
  }
  return out;
}

std::vector<core::IngestDoc> documents_from_python(nb::handle docs) {
  // Only a list is accepted; a tuple of documents is refused.
  if (!PyList_Check(docs.ptr())) raise_type_error("argument 'docs': expected a list of str or dict documents");
  std::vector<core::IngestDoc> out;
  out.reserve(static_cast<size_t>(PyList_Size(docs.ptr())));
  for (nb::handle item : nb::borrow<nb::list>(docs)) {
    // out.size() equals the index of the current item, because every accepted item is pushed
    // before the next one.
    const std::string where = "docs[" + std::to_string(out.size()) + "]";
    core::IngestDoc doc;
    if (PyUnicode_Check(item.ptr())) {
      doc.text = nb::cast<std::string>(item);
    } else if (PyDict_Check(item.ptr())) {
      nb::dict d = nb::borrow<nb::dict>(item);
      if (!d.contains("text")) raise_value_error(where + ": a dict document requires a 'text' field");
      nb::handle text = d["text"];
      if (!PyUnicode_Check(text.ptr())) raise_type_error(where + ": field 'text' must be str");
      doc.text = nb::cast<std::string>(text);
      // Every key is checked to be a str, "text" included, before any skipping happens.
      for (auto [key, value] : d) {
        if (!PyUnicode_Check(key.ptr())) raise_type_error(where + ": field names must be str");
        const std::string k = nb::cast<std::string>(key);
        const std::string field = where + ", field '" + k + "'";
        // None is no value: the document has no such field.
        if (k == "text" || value.is_none()) continue;
        // "embedding" and "vector" fill the same embedding, so when both are given the one later
        // in the dict wins.
        if (k == "embedding" || k == "vector") {
          auto v = float_sequence(value, field.c_str());
          if (!v) raise_type_error(field + ": expected a sequence or 1-D array of numbers");
          doc.embedding = std::move(*v);
        } else if (k == "sparse") {
          if (!PyDict_Check(value.ptr())) raise_type_error(field + ": expected a dict of str to number");
          // Each sparse term needs a str key and a real-number weight, narrowed to float32; a bool
          // weight counts as 1 or 0.
          for (auto [term, weight] : nb::borrow<nb::dict>(value)) {
            const auto x = PyUnicode_Check(term.ptr()) ? real_number(weight) : std::nullopt;
            if (!x) raise_type_error(field + ": expected a dict of str to number");
            doc.sparse[nb::cast<std::string>(term)] = to_f32(*x, "sparse");
          }
        } else {
          // Every other field is stored as text through metadata_text, with `field` naming it in
          // errors.
          doc.metadata[k] = metadata_text(value, field);
        }
      }
    } else {
      raise_type_error(where + ": a document is a str or a dict, not " + Py_TYPE(item.ptr())->tp_name);
    }
    out.push_back(std::move(doc));
  }
  return out;
}

std::vector<float> float_vector_arg(nb::handle value, const char* name) {
  auto v = float_sequence(value, name);
  if (!v) raise_type_error(arg_prefix(name) + "expected a sequence or array of numbers");
  return std::move(*v);
}

std::vector<std::string> string_list_arg(nb::handle value, const char* name) {
  // A str is itself a sequence of str, so it is refused outright, with a hint that wraps it in a
  // list.
  if (PyUnicode_Check(value.ptr()))
    raise_type_error(arg_prefix(name) + "expected a list of str, got a str (write [\"" + nb::cast<std::string>(value) + "\"])");
  if (!PySequence_Check(value.ptr())) raise_type_error(arg_prefix(name) + "expected a sequence of str");
  std::vector<std::string> out;
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(item)) raise_type_error(arg_prefix(name) + "expected a sequence of str");
    out.push_back(nb::cast<std::string>(nb::handle(item)));
  }
  return out;
}

std::map<std::string, float> float_map_arg(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) raise_type_error(arg_prefix(name) + "expected a dict of str to number");
  std::map<std::string, float> out;
  for (auto [k, v] : nb::borrow<nb::dict>(value)) {
    const auto x = PyUnicode_Check(k.ptr()) ? real_number(v) : std::nullopt;
    if (!x) raise_type_error(arg_prefix(name) + "expected a dict of str to number");
    out[nb::cast<std::string>(k)] = to_f32(*x, name);
  }
  return out;
}

std::vector<uint64_t> id_list_arg(nb::handle value, const char* name) {
  if (is_text(value)) raise_type_error(arg_prefix(name) + "expected a list of ints, got text");
  // A buffer with an int dtype, or with no dtype at all, is copied into a list and checked element
  // by element. Lists are not buffers, so the recursion stops after one step.
  if (PyObject_CheckBuffer(value.ptr())) {
    const auto kind = dtype_kind(value);
    if (kind && *kind != 'i' && *kind != 'u') raise_type_error(arg_prefix(name) + "expected an array of ints");
    nb::object list = nb::steal(PySequence_List(value.ptr()));
    if (!list.is_valid()) throw nb::python_error();
    return id_list_arg(list, name);
  }
  if (!PySequence_Check(value.ptr())) raise_type_error(arg_prefix(name) + "expected a sequence of ints");
  nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    // Floats, bools and objects without __index__ are refused, while numpy integer scalars pass
    // through __index__.
    if (PyFloat_Check(item) || !PyIndex_Check(item) || PyBool_Check(item))
      raise_type_error(arg_prefix(name) + "ids must be ints, got " + Py_TYPE(item)->tp_name);
    nb::object idx = nb::steal(PyNumber_Index(item));
    if (!idx.is_valid()) throw nb::python_error();
    const unsigned long long id = PyLong_AsUnsignedLongLong(idx.ptr());
    // Negative ids and ids above 2^64-1 both fail the unsigned conversion and raise OverflowError.
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise_overflow_error(arg_prefix(name) + "id " + nb::cast<std::string>(nb::str(idx)) +
                           " is outside 0..18446744073709551615");
    }
    out.push_back(id);
  }
  return out;
}

std::string path_arg(nb::handle value) {
  // PyOS_FSPath accepts str, bytes and os.PathLike, returning str or bytes.
  PyObject* fs = PyOS_FSPath(value.ptr());
  if (fs == nullptr) {
    PyErr_Clear();
    raise_type_error(std::string("argument 'path': expected str, bytes or os.PathLike, not ") +
                     Py_TYPE(value.ptr())->tp_name);
  }
  nb::object path = nb::steal(fs);
  if (PyUnicode_Check(path.ptr())) {
    // str paths are encoded with the filesystem encoding, and bytes paths are used as given.
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw nb::python_error();
    path = nb::steal(encoded);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0) throw nb::python_error();
  std::string out(data, static_cast<size_t>(size));
  // The embedded-NUL and empty checks run on the final bytes, whichever way they were reached.
  if (out.find('\0') != std::string::npos) raise_value_error("path contains a NUL byte");
  if (out.empty()) raise_value_error("path is empty");
  return out;
}

nb::object json_to_py(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null:
      return nb::none();
    case util::Json::value_t::boolean:
      return nb::bool_(value.get<bool>());
    case util::Json::value_t::number_unsigned:
      // Signed and unsigned JSON integers stay apart, so values above INT64_MAX come back exactly.
      return nb::int_(value.get<uint64_t>());
    case util::Json::value_t::number_integer:
      return nb::int_(value.get<int64_t>());
    case util::Json::value_t::number_float:
      return nb::float_(value.get<double>());
    case util::Json::value_t::string:
      return py_str(value.get_ref<const std::string&>());
    case util::Json::value_t::array: {
      nb::list out;
      for (const auto& e : value) out.append(json_to_py(e));
      return out;
    }
    case util::Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      // Object keys are sorted bytewise, so the dict's order does not depend on how the JSON
      // stores its members.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      nb::dict out;
      for (const std::string* k : keys) out[py_str(*k)] = json_to_py(value.at(*k));
      return out;
    }
    default:
      // Any other JSON type, such as discarded or binary, becomes None.
      return nb::none();
  }
}

}  // namespace quelmar::sdk
