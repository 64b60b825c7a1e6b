// A SELECT printed back as one line of query text, as a materialized view records its defining query.
// Only the retrieval-relevant parts are rendered: the select list, WHERE, HAVING, CTEs and several knobs
// are left out.
#pragma once

#include <string>

#include "quelmar/sql/ast.h"

namespace quelmar::sql {

std::string format_select(const SelectStmt& select);

}  // namespace quelmar::sql
