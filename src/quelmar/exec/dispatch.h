// The single entry point of the SQL dialect: parse, bind or execute, and one outcome per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quelmar/exec/analytics.h"
#include "quelmar/exec/select.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/binder.h"
#include "quelmar/sql/params.h"

namespace quelmar::exec {

// Which exception the binding raises for a failed statement when its error has no kind of its own:
// ValueError for everything except the failures of DROP TABLE and SHOW TABLES, which are OSError.
enum class SqlErrorKind : uint8_t { Value = 0, OS };

struct SqlError {
  SqlErrorKind kind = SqlErrorKind::Value;
  std::string message;
  // The engine's error kind, and for file-system failures the errno and the file.
  util::ErrorCode code = util::ErrorCode::kUnknown;
  int sys_errno = 0;
  std::string path;
  bool operator==(const SqlError&) const = default;

  util::Error detail() const { return util::Error{message, code, sys_errno, path}; }
};

struct SqlOutcome {
  enum class Kind : uint8_t { Message = 0, Search, Analytics, Error };
  std::variant<std::string, SqlSearchResult, AnalyticsResult, SqlError> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const std::string* message() const { return std::get_if<std::string>(&value); }
  const SqlSearchResult* search() const { return std::get_if<SqlSearchResult>(&value); }
  const AnalyticsResult* analytics() const { return std::get_if<AnalyticsResult>(&value); }
  const SqlError* error() const { return std::get_if<SqlError>(&value); }
};

// What the database handle lends a call: the engine facade, the SQL catalog (through its binder), the
// database root directory and, for the statements that need one, the local directory.
struct SqlSession {
  search::DagRunner& engine;
  sql::Binder& binder;
  std::string root;
  std::optional<std::string> local_dir;
};

// Runs the statements of `text` with `params` bound; with `single`, text holding more than one statement
// is refused before anything runs.
SqlOutcome execute_sql(SqlSession& session, std::string_view text, const sql::Params& params = {}, bool single = false);

}  // namespace quelmar::exec
