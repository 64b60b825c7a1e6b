// Python values to engine values, with the errors the API promises.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/util/json.h"

namespace quelmar::sdk {

// str or dict documents; the whole list is converted before anything is written. Errors name the
// document by its position ("docs[3], field 'year': ...").
std::vector<core::IngestDoc> documents_from_python(nanobind::handle docs);

// The metadata text of a Python value: str as it is; int, float, bool and numpy scalars in decimal; lists,
// tuples and dicts as JSON text; datetime.date and datetime.datetime as ISO-8601 text (an aware datetime in
// UTC with a trailing Z). Anything else raises TypeError, a list holding an int beyond 64 bits or a
// non-finite float ValueError; `where` names the value in the message.
std::string metadata_text(nanobind::handle value, const std::string& where);

// A real number: int, float, bool, or a numpy scalar of an integer, bool or floating dtype. Absent for
// anything else; an int too large for a double raises OverflowError.
std::optional<double> real_number(nanobind::handle value);

// A number as a 32-bit float; a finite value beyond the float range raises OverflowError naming `what`.
float to_f32(double value, const char* what);

// Numbers as 32-bit floats from a buffer (numpy arrays, array.array, memoryview), an object with
// __array__, or a sequence of numbers. Absent when the value is none of these or a sequence holds a
// non-number (a str never counts); an array that is not one-dimensional or not of a real dtype raises
// TypeError, a value outside the float range OverflowError.
std::optional<std::vector<float>> float_sequence(nanobind::handle value, const char* what);

// Strict conversions for keyword arguments; the error names the argument.
std::vector<float> float_vector_arg(nanobind::handle value, const char* name);
std::vector<std::string> string_list_arg(nanobind::handle value, const char* name);
std::map<std::string, float> float_map_arg(nanobind::handle value, const char* name);
// Document ids: a sequence or integer array of non-negative ints; a negative or too large id raises
// OverflowError, anything not an int TypeError.
std::vector<uint64_t> id_list_arg(nanobind::handle value, const char* name);
// str, bytes or os.PathLike, as file-system bytes; a NUL byte raises ValueError.
std::string path_arg(nanobind::handle value);

// A JSON value as Python objects; object keys are inserted in ascending byte order.
nanobind::object json_to_py(const util::Json& value);

}  // namespace quelmar::sdk
