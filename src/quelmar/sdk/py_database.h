// The Python Database object: the engine facade opened on a directory, with a borrow flag that makes a
// second call on the same object fail at once while another holds it. Every handle of this process on
// one directory shares one engine.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quelmar/search/dag_runner.h"
#include "quelmar/sql/binder.h"
#include "quelmar/sdk/py_errors.h"

namespace quelmar::sdk {

// What the handles on one real path share inside this process: the engine (which holds the directory's
// writer lock) and the SQL binder with its catalog, so that two handles never overwrite each other's
// files, and a turn that lets one call at a time run on them. Calls from other threads wait for the turn
// (without the interpreter lock); only a call made from inside another on the same thread is refused.
struct SharedDatabase {
  std::unique_ptr<search::DagRunner> engine;
  sql::Binder binder;
  std::mutex turn;
  // The process that opened it: after fork() a child holds a copy it must never use (two writers behind
  // one lock lose data).
  int owner_pid = 0;
  // The thread whose call holds the turn, how many of its borrows are open, and whether one of them may
  // change the database. Written only by the holder while it holds the turn.
  std::atomic<std::thread::id> holder{};
  int depth = 0;
  bool exclusive = false;
  // Table → the embedding function this process was given for it (see py_embedding.h).
  std::map<std::string, nanobind::object> embedding_functions;

  // The background checkpoint: a commit that leaves a table's unflushed documents past its threshold
  // wakes this thread, which takes the turn like a call and writes them into a segment, so that the
  // caller of the add returns without waiting for the segment write or a merge.
  void start_checkpointer();
  // Before the engine goes: lets a running checkpoint finish, then ends the thread.
  void stop_checkpointer();

  std::thread checkpointer_{};
  std::mutex checkpoint_mu_{};
  std::condition_variable checkpoint_cv_{};
  bool checkpoint_wanted_ = false;
  bool stopping_ = false;
};

int current_pid();

class PyDatabase {
 public:
  PyDatabase(std::string path, std::shared_ptr<SharedDatabase> shared)
      : path_(std::move(path)), shared_(std::move(shared)) {}

  // The open state of `path`'s directory: the one every live handle of this process shares, else a
  // newly opened engine (whose catalog is loaded; an unreadable catalog starts empty).
  // `wait_ms`: how long to wait for another process's writer lock.
  static std::shared_ptr<SharedDatabase> open_shared(const std::string& path, bool reload, uint64_t wait_ms);
  static PyDatabase* open(const std::string& path, bool reload, uint64_t wait_ms);

  const std::string& path() const { return path_; }
  search::DagRunner& engine() { return *shared_->engine; }
  // Releases this handle; the engine (its files, caches and memory, and the directory lock) goes with
  // the last handle of the process. Every later call on this handle raises.
  void close() { shared_.reset(); }
  bool closed() const { return shared_ == nullptr; }
  sql::Binder& binder() { return shared_->binder; }
  const std::shared_ptr<SharedDatabase>& shared() const { return shared_; }

 private:
  std::string path_;
  std::shared_ptr<SharedDatabase> shared_;
};

inline void require_open(const PyDatabase& db) {
  if (db.closed()) raise_value_error("Database is closed: " + db.path());
  if (db.shared()->owner_pid != current_pid())
    raise_runtime_error("Database " + db.path() + " was opened in process " + std::to_string(db.shared()->owner_pid) +
                        " and cannot be used in process " + std::to_string(current_pid()) +
                        " (made by fork): call quelmar.connect in this process, after the fork");
}

// The database for one call. A call of another thread that holds it is waited for, without the
// interpreter lock so that it can finish; a call made from inside a call on the same thread (a callback)
// may only read beside a reading call, and is refused otherwise.
class Borrow {
 public:
  Borrow(PyDatabase& db, bool exclusive) {
    require_open(db);
    shared_ = db.shared();
    SharedDatabase& s = *shared_;
    if (s.holder.load() == std::this_thread::get_id()) {
      if (exclusive || s.exclusive)
        raise_runtime_error("Already borrowed: a call on this Database is running on this thread (from a callback, "
                            "use the Database after that call returns)");
      ++s.depth;
      return;
    }
    if (!s.turn.try_lock()) {
      nanobind::gil_scoped_release release;
      s.turn.lock();
    }
    s.holder.store(std::this_thread::get_id());
    s.depth = 1;
    s.exclusive = exclusive;
    // Closed by another thread's call while this one waited.
    if (db.closed()) {
      release();
      raise_value_error("Database is closed: " + db.path());
    }
  }
  ~Borrow() { release(); }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  void release() {
    if (shared_ == nullptr) return;
    SharedDatabase& s = *shared_;
    if (--s.depth == 0) {
      s.exclusive = false;
      s.holder.store(std::thread::id());
      s.turn.unlock();
    }
    shared_.reset();
  }
  std::shared_ptr<SharedDatabase> shared_;
};

// Adds made while this lives leave their log fsyncs to take(); the caller waits for them (wait_for_log_syncs)
// after its borrow ends, so that other threads' commits share them. What was not taken is fsynced when
// this ends.
class DeferredLogSyncs {
 public:
  explicit DeferredLogSyncs(search::DagRunner& engine) : engine_(engine) { engine_.defer_log_syncs(true); }
  ~DeferredLogSyncs() { engine_.defer_log_syncs(false); }
  DeferredLogSyncs(const DeferredLogSyncs&) = delete;
  DeferredLogSyncs& operator=(const DeferredLogSyncs&) = delete;
  std::vector<search::LogSync> take() { return engine_.take_log_syncs(); }

 private:
  search::DagRunner& engine_;
};

// Waits (without the interpreter lock) until the commits are durable; raises the OSError of a failed fsync.
void wait_for_log_syncs(const std::vector<search::LogSync>& syncs);

// A call that may change the database, and one that only reads it.
class ExclusiveBorrow : public Borrow {
 public:
  explicit ExclusiveBorrow(PyDatabase& db) : Borrow(db, true) {}
};
class SharedBorrow : public Borrow {
 public:
  explicit SharedBorrow(PyDatabase& db) : Borrow(db, false) {}
};

void register_database(nanobind::module_& m);
void register_sql(nanobind::class_<PyDatabase>& cls);
// Module-level SQL helpers that need no database (the formatter round trip).
void register_sql_tools(nanobind::module_& m);
void register_table(nanobind::module_& m);
void register_results(nanobind::module_& m);

}  // namespace quelmar::sdk
