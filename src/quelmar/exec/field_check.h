// Fields a query names must exist in its table: a misspelt field is an error naming the closest one,
// never a filter that silently matches nothing or a facet of nothing but nulls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelmar/exec/scalar.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/ast.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// Whether a document of the table has the field or the table declares it (id, score and text always
// exist). Tables held in memory answer from the fields they have seen; others are scanned until a row has it.
util::Result<bool> field_known(search::DagRunner& engine, const std::string& table, const std::string& name,
                               const ColumnTypes& types);

// Ok when every name is a known field; else "unknown field {name} in {where} (did you mean '{x}'?) (no document
// of {table} has it and the table does not declare it)", an invalid-argument error.
util::Status check_fields_exist(search::DagRunner& engine, const std::string& table,
                                const std::vector<std::string>& names, std::string_view where);

// check_fields_exist for the columns a WHERE compares.
util::Status check_predicate_fields(search::DagRunner& engine, const std::string& table,
                                    const sql::WherePred& predicate);

// The columns a predicate compares, each once, in order of appearance.
void predicate_columns(const sql::WherePred& predicate, std::vector<std::string>& out);

}  // namespace quelmar::exec
