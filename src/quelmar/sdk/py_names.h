// Table names from Python: every method that takes one sends it through the engine's single name check,
// so a name is refused (ValueError) or lower-cased the same way whichever method receives it.
#pragma once

#include <string>

#include "quelmar/core/table_name.h"
#include "quelmar/sdk/py_errors.h"

namespace quelmar::sdk {

inline std::string table_name_arg(const std::string& name) {
  auto normalized = core::normalize_table_name(name);
  if (!normalized.is_ok()) raise_value_error(normalized.message());
  return std::move(normalized).value();
}

}  // namespace quelmar::sdk
