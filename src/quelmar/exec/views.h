// Materialized views: a retrieval SELECT's page of ids and scores cached under a name, with its query
// text, and answered from that cache until refreshed. The files themselves are persist/views.h's.
#pragma once

#include <cstdint>
#include <string>

#include "quelmar/exec/select.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/ast.h"
#include "quelmar/util/status.h"

namespace quelmar::exec {

// Runs the select as a retrieval and caches its page; returns the number of cached rows.
util::Result<uint64_t> create_materialized_view(search::DagRunner& engine, const std::string& base,
                                                const std::string& name, const sql::SelectStmt& select);

// Runs the stored query text again and replaces the cache.
util::Result<uint64_t> refresh_materialized_view(search::DagRunner& engine, const std::string& base,
                                                 const std::string& name);

// Pages and projects the cached rows for an outer select whose FROM names the view.
util::Result<SqlSearchResult> query_materialized_view(search::DagRunner& engine, const std::string& base,
                                                      const std::string& name, const sql::SelectStmt& select);

}  // namespace quelmar::exec
