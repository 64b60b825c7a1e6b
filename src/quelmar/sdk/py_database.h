// The Python Database object: the engine facade opened on a directory, with a borrow flag that makes a
// second call on the same object fail at once while another holds it.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <string>

#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/binder.h"
#include "quelmar/sdk/py_errors.h"

namespace quelmar::sdk {

class PyDatabase {
 public:
  // Loads the SQL catalog of the directory; an unreadable catalog starts empty.
  PyDatabase(std::string path, std::unique_ptr<search::DagRunner> engine);

  static std::unique_ptr<search::DagRunner> open_engine(const std::string& path, bool reload);
  static PyDatabase* open(const std::string& path, bool reload);

  const std::string& path() const { return path_; }
  search::DagRunner& engine() { return *engine_; }
  // Releases the engine (its files, caches and memory); every later call raises.
  void close() { engine_.reset(); }
  bool closed() const { return engine_ == nullptr; }
  sql::Binder& binder() { return binder_; }

  // -1 while an exclusive borrow is held, the number of shared borrows otherwise. Only changed while the
  // interpreter lock is held, so a check-and-set cannot interleave.
  std::atomic<int> borrows{0};

 private:
  std::string path_;
  std::unique_ptr<search::DagRunner> engine_;
  sql::Binder binder_;
};

inline constexpr const char* kBorrowHint =
    ": this Database is in use by a call from another thread; use one connection (quelmar.connect) per thread";

inline void require_open(const PyDatabase& db) {
  if (db.closed()) raise_value_error("Database is closed: " + db.path());
}

// Exclusive use of the database for one call; fails at once when another call holds it.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyDatabase& db) : db_(db) {
    require_open(db_);
    int expected = 0;
    if (!db_.borrows.compare_exchange_strong(expected, -1))
      raise_runtime_error(std::string("Already borrowed") + kBorrowHint);
  }
  ~ExclusiveBorrow() { db_.borrows.store(0); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  PyDatabase& db_;
};

// Shared use: fails only while an exclusive borrow is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyDatabase& db) : db_(db) {
    require_open(db_);
    int n = db_.borrows.load();
    do {
      if (n < 0) raise_runtime_error(std::string("Already mutably borrowed") + kBorrowHint);
    } while (!db_.borrows.compare_exchange_weak(n, n + 1));
  }
  ~SharedBorrow() { db_.borrows.fetch_sub(1); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  PyDatabase& db_;
};

void register_database(nanobind::module_& m);
void register_sql(nanobind::class_<PyDatabase>& cls);
// Module-level SQL helpers that need no database (the formatter round trip).
void register_sql_tools(nanobind::module_& m);
void register_table(nanobind::module_& m);
void register_results(nanobind::module_& m);

}  // namespace quelmar::sdk
