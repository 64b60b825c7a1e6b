// Where something starts in the statement text, for error messages. It takes no part in equality, so
// tokens and syntax trees compare by content wherever they were written.
#pragma once

#include <cstdint>

namespace quelmar::sql {

struct SourcePos {
  uint32_t at = 0;  // 1-based character position; 0 when the node was not parsed from text
  bool operator==(const SourcePos&) const { return true; }
};

}  // namespace quelmar::sql
