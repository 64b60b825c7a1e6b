// Metadata values against a table's declared column types, checked before a write: a value the segment
// writer could not store as its column's type would otherwise become null there without a word.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/core/column_types.h"
#include "quelmar/core/document.h"
#include "quelmar/util/status.h"

namespace quelmar::core {

// What a value of `type` must look like ("a whole number from ... to ..."), when `text` is not one;
// absent when it is (text columns take anything).
std::optional<std::string> declared_type_mismatch(const ColumnTypeSpec& type, std::string_view text);

// Ok when every declared field of every document holds a value of its type; else an invalid-argument
// error "{where(i)}, field '{name}': '{value}' is not {type} (expected {what})" for the first that does
// not, where i is the document's position in `docs`.
util::Status check_declared_values(const TypedColumns& types, const std::vector<IngestDoc>& docs,
                                   const std::function<std::string(size_t)>& where);

// The message of one misfit value, shared by every path that checks values.
std::string declared_misfit_message(std::string_view where, std::string_view field, std::string_view value,
                                    const ColumnTypeSpec& type, std::string_view expected);

}  // namespace quelmar::core
