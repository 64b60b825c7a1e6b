// The Python Database object: the engine facade opened on a directory, with a borrow flag that makes a
// second call on the same object fail at once while another holds it. Every handle of this process on
// one directory shares one engine.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/binder.h"
#include "quelmar/sdk/py_errors.h"

namespace quelmar::sdk {

int current_pid();

// What the handles on one real path share inside this process: the engine (which holds the directory's
// writer lock) and the SQL binder with its catalog, so that two handles never overwrite each other's
// files, and a turn that lets only one call at a time run on them.
struct SharedDatabase {
  std::unique_ptr<search::DagRunner> engine;
  sql::Binder binder;
  std::recursive_mutex turn;
  // The process that opened it: after fork() a child holds a copy it must never use (two writers behind
  // one lock lose data).
  int owner_pid = 0;
};

class PyDatabase {
 public:
  PyDatabase(std::string path, std::shared_ptr<SharedDatabase> shared)
      : path_(std::move(path)), shared_(std::move(shared)) {}

  // The open state of `path`'s directory: the one every live handle of this process shares, else a
  // newly opened engine (whose catalog is loaded; an unreadable catalog starts empty).
  static std::shared_ptr<SharedDatabase> open_shared(const std::string& path, bool reload);
  static PyDatabase* open(const std::string& path, bool reload);

  const std::string& path() const { return path_; }
  search::DagRunner& engine() { return *shared_->engine; }
  // Releases this handle; the engine (its files, caches and memory, and the directory lock) goes with
  // the last handle of the process. Every later call on this handle raises.
  void close() { shared_.reset(); }
  bool closed() const { return shared_ == nullptr; }
  sql::Binder& binder() { return shared_->binder; }
  const std::shared_ptr<SharedDatabase>& shared() const { return shared_; }

  // -1 while an exclusive borrow is held, the number of shared borrows otherwise. Only changed while the
  // interpreter lock is held, so a check-and-set cannot interleave.
  std::atomic<int> borrows{0};

 private:
  std::string path_;
  std::shared_ptr<SharedDatabase> shared_;
};

// The engine's turn for one call. Handles share an engine, so a call of another handle (on another
// thread) may hold it: then this waits, without the interpreter lock so that the holder can finish.
class EngineTurn {
 public:
  explicit EngineTurn(std::shared_ptr<SharedDatabase> shared) : shared_(std::move(shared)) {
    if (!shared_->turn.try_lock()) {
      nanobind::gil_scoped_release release;
      shared_->turn.lock();
    }
  }
  ~EngineTurn() { shared_->turn.unlock(); }
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;

 private:
  std::shared_ptr<SharedDatabase> shared_;
};

inline constexpr const char* kBorrowHint =
    ": this Database is in use by a call from another thread; use one connection (quelmar.connect) per thread";

inline void require_open(const PyDatabase& db) {
  if (db.closed()) raise_value_error("Database is closed: " + db.path());
  if (db.shared()->owner_pid != current_pid())
    raise_runtime_error("Database " + db.path() + " was opened in process " + std::to_string(db.shared()->owner_pid) +
                        " and cannot be used in process " + std::to_string(current_pid()) +
                        " (made by fork): call quelmar.connect in this process, after the fork");
}

// Exclusive use of the database for one call; fails at once when another call holds it.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyDatabase& db) : db_(db) {
    require_open(db_);
    int expected = 0;
    if (!db_.borrows.compare_exchange_strong(expected, -1))
      raise_runtime_error(std::string("Already borrowed") + kBorrowHint);
    turn_.emplace(db_.shared());
  }
  ~ExclusiveBorrow() {
    turn_.reset();
    db_.borrows.store(0);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  PyDatabase& db_;
  std::optional<EngineTurn> turn_;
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
    turn_.emplace(db_.shared());
  }
  ~SharedBorrow() {
    turn_.reset();
    db_.borrows.fetch_sub(1);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  PyDatabase& db_;
  std::optional<EngineTurn> turn_;
};

void register_database(nanobind::module_& m);
void register_sql(nanobind::class_<PyDatabase>& cls);
// Module-level SQL helpers that need no database (the formatter round trip).
void register_sql_tools(nanobind::module_& m);
void register_table(nanobind::module_& m);
void register_results(nanobind::module_& m);

}  // namespace quelmar::sdk
