// Python values to engine values, with the errors the API promises.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/util/json.h"

namespace quelmar::sdk {

// str or dict documents; the whole list is converted before anything is written.
std::vector<core::IngestDoc> documents_from_python(nanobind::handle docs);

// A sequence of numbers as 32-bit floats; absent when the value is not such a sequence (a str is not).
std::optional<std::vector<float>> float_sequence(nanobind::handle value);

// Strict conversions for keyword arguments; the error names the argument.
std::vector<float> float_vector_arg(nanobind::handle value, const char* name);
std::vector<std::string> string_list_arg(nanobind::handle value, const char* name);
std::map<std::string, float> float_map_arg(nanobind::handle value, const char* name);

// A JSON value as Python objects; object keys are inserted in ascending byte order.
nanobind::object json_to_py(const util::Json& value);

}  // namespace quelmar::sdk
