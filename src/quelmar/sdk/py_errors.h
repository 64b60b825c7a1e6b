// Raising Python exceptions of the kinds the API promises, from engine error messages.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::sdk {

// Sets the Python error of `type` with the message as text. Messages may hold NUL bytes (they quote user
// values) and bytes that are not UTF-8 (they quote damaged files): the length is passed, and such bytes
// are escaped as \xNN.
inline void set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (text == nullptr) return;  // out of memory: that error stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw nanobind::python_error();
}

// The exception class of an error kind; `fallback` for errors that have none of their own.
inline PyObject* exception_type(const util::Error& e, PyObject* fallback) {
  switch (e.code) {
    case util::ErrorCode::kInvalidArgument:
    case util::ErrorCode::kNotFound:
      return PyExc_ValueError;
    case util::ErrorCode::kIo:
    case util::ErrorCode::kCorruption:
    case util::ErrorCode::kBusy:
      return PyExc_OSError;
    case util::ErrorCode::kInterrupted:
      return PyExc_KeyboardInterrupt;
    case util::ErrorCode::kOutOfRange:
      return PyExc_OverflowError;
    case util::ErrorCode::kWrongType:
      return PyExc_TypeError;
    case util::ErrorCode::kUnknown:
      break;
  }
  return fallback;
}

// Sets the Python error of an engine error. A failure of the operating system becomes the OSError
// subclass of its errno (PermissionError, FileNotFoundError, ...) with `errno` and `filename` set, as
// Python's own file functions raise them.
inline void set_error(const util::Error& e, PyObject* fallback) {
  if (e.sys_errno == 0) {
    set_error(exception_type(e, fallback), e.message);
    return;
  }
  PyObject* text = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "backslashreplace");
  PyObject* file = e.path.empty() ? nullptr
                                  : PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
  PyObject* args = nullptr;
  if (text != nullptr && (e.path.empty() || file != nullptr)) {
    args = file == nullptr ? Py_BuildValue("(iO)", e.sys_errno, text) : Py_BuildValue("(iOO)", e.sys_errno, text, file);
  }
  PyObject* exc = args == nullptr ? nullptr : PyObject_Call(PyExc_OSError, args, nullptr);
  if (exc != nullptr) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_XDECREF(exc);
  Py_XDECREF(args);
  Py_XDECREF(file);
  Py_XDECREF(text);
}

[[noreturn]] inline void raise(const util::Error& e, PyObject* fallback) {
  set_error(e, fallback);
  throw nanobind::python_error();
}

[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_overflow_error(const std::string& m) { raise(PyExc_OverflowError, m); }

// A Python str of the whole text, NUL bytes included; invalid UTF-8 is replaced rather than raised.
// (Error messages escape such bytes instead, so that the damaged bytes can be read from them.)
inline nanobind::str py_str(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw nanobind::python_error();
  return nanobind::steal<nanobind::str>(o);
}

}  // namespace quelmar::sdk
