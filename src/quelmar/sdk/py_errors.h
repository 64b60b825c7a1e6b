// Raising Python exceptions of the kinds the API promises, from engine error messages.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quelmar::sdk {

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nanobind::python_error();
}

[[noreturn]] inline void raise_os_error(const std::string& m) { raise(PyExc_OSError, m); }
[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }

}  // namespace quelmar::sdk
