// A SELECT printed back as one line of query text, as a materialized view records its defining query.
// Every part of the tree is rendered, so parsing the text gives the same tree back: select list, CTEs,
// WHERE, HAVING, the search clauses with their columns, knobs and flags. Strings are quoted with their
// quotes doubled; numbers keep their sign and read back to the same value.
#pragma once

#include <string>

#include "quelmar/sql/ast.h"

namespace quelmar::sql {

std::string format_select(const SelectStmt& select);

}  // namespace quelmar::sql
