// Raising Python exceptions of the kinds the API promises, from engine error messages.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quelmar::sdk {

// Messages may hold NUL bytes (they quote user values), so they are passed with their length.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nanobind::python_error();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw nanobind::python_error();
}

[[noreturn]] inline void raise_os_error(const std::string& m) { raise(PyExc_OSError, m); }
[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_overflow_error(const std::string& m) { raise(PyExc_OverflowError, m); }

// A Python str of the whole text, NUL bytes included; invalid UTF-8 is replaced rather than raised.
inline nanobind::str py_str(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw nanobind::python_error();
  return nanobind::steal<nanobind::str>(o);
}

}  // namespace quelmar::sdk
