/*
 * Binds the Python `connect`/`local` functions and the `Database` class. Opening goes through a
 * per-process registry keyed by process id and real path, so every handle of a process on one
 * directory holds the same `SharedDatabase`: its engine, SQL binder, turn mutex and checkpointer
 * thread. Most bound methods take an `ExclusiveBorrow` or `SharedBorrow` before touching the
 * engine and release the interpreter lock around long work. Index builds go through `run_build`,
 * which lets Ctrl-C stop the engine and can show a progress bar. `close` only drops the handle's
 * shared pointer; the registry's deleter stops the checkpointer and destroys the engine once the
 * last handle is gone.
 */
#include "quelmar/sdk/py_database.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "quelmar/exec/table_names.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/persist/search_log.h"
#include "quelmar/sdk/py_arrow.h"
#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_embedding.h"
#include "quelmar/sdk/py_progress.h"
#include "quelmar/sdk/py_names.h"
#include "quelmar/sdk/py_results.h"
#include "quelmar/sdk/py_table.h"
#include "quelmar/sql/catalog_store.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// How long an open waits for another process's writer lock unless told: short writers let go soon.
constexpr uint64_t kDefaultLockWaitMs = 5000;

// Converts the `timeout` argument in seconds into whole milliseconds. None gives the 5 s default,
// and anything other than a non-bool int or float raises TypeError.
uint64_t timeout_arg(nb::handle timeout) {
  if (timeout.is_none()) return kDefaultLockWaitMs;
  // The bool test comes first because Python's True and False also pass PyLong_Check, so
  // `timeout=True` would otherwise count as one second.
  if (PyBool_Check(timeout.ptr()) || !(PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())))
    raise_type_error("argument 'timeout': expected a number of seconds or None");
  const double seconds = nb::cast<double>(timeout);
  // The negated comparison also rejects NaN, which compares false with everything. Infinity fails
  // the upper bound of 365 days.
  if (!(seconds >= 0) || seconds > 86400.0 * 365) raise_value_error("argument 'timeout': expected seconds from 0 up");
  // Truncates toward zero: 2.5 gives 2500 ms and 0.0004 gives 0, which fails at once when the lock
  // is held.
  return static_cast<uint64_t>(seconds * 1000.0);
}

// None means no choice was made, and the caller keeps the engine's current setting. A str that
// `parse_durability` does not know raises ValueError with the engine's list of names.
std::optional<search::Durability> durability_arg(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!nb::isinstance<nb::str>(value)) raise_type_error("argument 'durability': expected str or None");
  const auto parsed = search::parse_durability(nb::cast<std::string>(value));
  if (!parsed) raise_value_error(search::kDurabilityNamesError);
  return parsed;
}

// None means reload, matching the `connect` docstring. Only a real bool is accepted, so 0 or 1
// raise TypeError. The identity test with Py_True is enough because bools are singletons.
bool reload_arg(nb::handle reload) {
  if (reload.is_none()) return true;
  if (!PyBool_Check(reload.ptr())) raise_type_error("argument 'reload': expected bool or None");
  return reload.ptr() == Py_True;
}

// Copies the on-disk build status into the Python-facing struct, turning the state and phase enums
// into their names. The phase stays empty when the status has none.
PyIndexBuildStatus status_for_python(const persist::IndexBuildStatus& s) {
  PyIndexBuildStatus out;
  out.state = std::string(persist::index_build_state_name(s.state));
  if (s.phase) out.phase = std::string(persist::index_build_phase_name(*s.phase));
  out.segments_done = s.segments_done;
  out.segments_total = s.segments_total;
  out.message = s.message;
  out.updated_unix_secs = s.updated_unix_secs;
  return out;
}

// Runs `work` without the interpreter lock while a watcher thread shows the engine's steps, a bar each,
// moved along as the step advances (every 0.1 s); a step that began and ended between two looks gets its
// line too.
util::Status with_build_progress(Progress& bar, const std::function<util::Status()>& work) {
  // Tells the watcher loop to stop. It is set by `Join`'s destructor once `work` has returned or
  // thrown.
  std::atomic<bool> done{false};
  util::StepProgress shown = util::current_step();  // used by the watcher, then (after it ended) by this thread
  const auto show = [&] {
    const util::StepProgress now = util::current_step();
    // Nothing moved since the last look: return without taking the interpreter lock, so the 0.1 s
    // polls of a slow step stay cheap.
    if (now.generation == shown.generation && now.done == shown.done) return;
    // The watcher runs without the interpreter lock, but the bar writes through Python objects, so
    // each update takes the lock.
    nb::gil_scoped_acquire acquire;
    // Each generation from `shown` up to `now` is a step that has ended. Example: shown at 3 and
    // now at 5 sets step 3 to its final count, starts and finishes step 4, and then starts step 5
    // below.
    for (uint64_t g = shown.generation; g < now.generation; ++g) {
      const auto ended = util::step_at(g);
      // A generation whose record `step_at` no longer returns, or one without a step name, is
      // skipped rather than drawn.
      if (!ended || ended->step == nullptr) continue;
      // The step at `shown.generation` already has its bar from an earlier look, so only the later
      // ones are started.
      if (g != shown.generation) bar.start(ended->step, ended->total, ended->unit);
      bar.set(ended->done, ended->total);
    }
    // A new current step gets a bar; within the same step only its count moves.
    if (now.generation != shown.generation && now.step != nullptr) bar.start(now.step, now.total, now.unit);
    if (now.step != nullptr) bar.set(now.done, now.total);
    shown = now;
  };
  util::Status st = util::Status::ok();
  {
    // The work and the watcher both run without the interpreter lock; it is taken again only when
    // this scope ends, after `Join` has stopped the watcher.
    nb::gil_scoped_release release;
    std::thread watcher([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // `done` is checked again after the sleep so the watcher never draws once the work is
        // over; the last update belongs to the show() after the scope.
        if (!done.load()) show();
      }
    });
    // The watcher is joined without the lock (it may be waiting for it), also if `work` throws.
    struct Join {
      std::atomic<bool>& done;
      std::thread& watcher;
      ~Join() {
        done.store(true);
        watcher.join();
      }
    } join{done, watcher};
    // Its status is kept for after the scope; an exception still runs Join's destructor first.
    st = work();
  }
  show();  // the steps since the watcher's last look, each to its end
  // An interrupted build leaves its bar marked as stopped rather than completed.
  if (st.code() == util::ErrorCode::kInterrupted) bar.mark_stopped();
  return st;
}

// The message reports how many documents the table holds. If the count itself fails, it just says
// "documents". For 1200 rows in `docs` it reads "the 1200 documents of table docs stay committed".
[[noreturn]] void raise_finish_interrupted(PyDatabase& db, const std::string& table) {
  const auto rows = db.engine().table_row_count(table);
  const std::string count = rows.is_ok() ? std::to_string(*rows) + " documents" : "documents";
  raise(PyExc_KeyboardInterrupt, "interrupted: the " + count + " of table " + table +
                                     " stay committed; its index build stopped early and is completed by "
                                     "resume_index_build or the table's first search");
}

// A long build of `table` with an optional progress display: Ctrl-C stops it within a fraction of a
// second (the engine checks between steps and inside the long ones). Raises KeyboardInterrupt when it
// stopped; a build that finished although Ctrl-C came at its very end returns normally.
void run_build(PyDatabase& db, const std::string& table, nb::handle progress,
               const std::function<util::Status()>& work) {
  // Whether a bar is shown is decided by `progress` through `bar.enabled()`.
  Progress bar(progress, nullptr, 0);
  util::Status st = util::Status::ok();
  {
    // The Ctrl-C stopper lives only while `work` runs; the status is examined after it has ended.
    CtrlCStopsEngine ctrl_c;
    // Without a bar, the work still runs without the interpreter lock, in a lambda invoked on the
    // spot.
    st = bar.enabled() ? with_build_progress(bar, work) : [&] {
      nb::gil_scoped_release release;
      return work();
    }();
  }
  // An interruption becomes KeyboardInterrupt with the row count; any other failure becomes
  // OSError with the engine's detail.
  if (st.code() == util::ErrorCode::kInterrupted) raise_finish_interrupted(db, table);
  if (!st.is_ok()) raise(st.detail(), PyExc_OSError);
}

}  // namespace

// Read on every check rather than cached, so a forked child sees its own pid and not its parent's.
int current_pid() { return static_cast<int>(::getpid()); }

namespace {

// Open databases by real path. An entry is erased, and its engine (with the directory lock) destroyed,
// under the mutex, so that a new open never meets a lock its own process is still releasing.
std::mutex& registry_mutex() {
  // A function-local static, created on first use, so opens before or during module set-up find it
  // ready.
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<SharedDatabase>>& registry() {
  // Allocated and never freed, so it is not destroyed at exit and a deleter that runs late still
  // finds it.
  static auto* r = new std::map<std::string, std::weak_ptr<SharedDatabase>>();
  return *r;
}

// Called without the interpreter lock.
util::Result<std::shared_ptr<SharedDatabase>> open_shared_unlocked(const std::string& path, bool reload,
                                                                   uint64_t wait_ms) {
  // The directory is created first because realpath fails on a path that does not exist. A
  // creation error is returned as it is.
  QM_RETURN_IF_ERROR(util::create_dir_all(path));
  char resolved[PATH_MAX];
  // A failing realpath becomes an OS error that carries errno and the path as given.
  if (::realpath(path.c_str(), resolved) == nullptr) return util::os_err(errno, path, util::os_error_text(errno));
  // Keyed by process too: a child made by fork() never shares the parent's engine it copied.
  const std::string key = std::to_string(current_pid()) + ":" + resolved;
  std::unique_lock<std::mutex> lock(registry_mutex());
  // An entry found under the key is either returned live or waited on until its deleter erases it.
  // The search repeats after each 1 ms pause with the mutex let go, so the deleter can take it.
  for (auto it = registry().find(key); it != registry().end(); it = registry().find(key)) {
    if (auto live = it->second.lock()) return live;
    // The last handle is going away and its deleter is about to erase the entry and release the lock.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  // The engine opens with the registry mutex held, so two threads opening the same directory never
  // make two engines. Opens of other paths wait meanwhile too.
  QM_ASSIGN_OR_RETURN(std::unique_ptr<search::DagRunner> engine, search::DagRunner::open_with_reload(path, reload, wait_ms));
  // The binder and turn start default-constructed; the owner is this process.
  auto* state = new SharedDatabase{std::move(engine), {}, {}, current_pid()};
  // The checkpointer runs before the catalog is loaded, since the engine may ask for a checkpoint
  // from the start.
  state->start_checkpointer();
  // A catalog that fails to load is ignored, and the binder starts with no tables.
  if (auto catalog = sql::load_catalog(path); catalog.is_ok()) {
    for (const auto* manifest : catalog->iter_tables()) state->binder.catalog().register_table(*manifest);
  }
  std::shared_ptr<SharedDatabase> shared(state, [key](SharedDatabase* s) {
    // A forked child's copy is left as it is: closing the engine would write the parent's files.
    if (s->owner_pid != current_pid()) return;
    std::lock_guard<std::mutex> guard(registry_mutex());
    auto it = registry().find(key);
    // Erases the entry only when it is still expired, leaving any live handle registered under the
    // key.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
    // The checkpoint thread is stopped before the engine is deleted, so a running checkpoint
    // completes against a live engine. Both happen under the registry mutex.
    s->stop_checkpointer();
    delete s;
  });
  // Only a weak pointer is kept, so the registry never keeps a database open on its own.
  registry()[key] = shared;
  return shared;
}

}  // namespace

// The engine calls the requester when a commit wants a checkpoint. The requester only sets a flag
// and wakes the thread, so the committing call does not write segments itself.
void SharedDatabase::start_checkpointer() {
  engine->set_checkpoint_requester([this] {
    std::lock_guard lock(checkpoint_mu_);
    checkpoint_wanted_ = true;
    checkpoint_cv_.notify_one();
  });
  checkpointer_ = std::thread([this] {
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mu_);
        // Sleeps until a checkpoint is asked for or the thread is told to stop.
        checkpoint_cv_.wait(lock, [this] { return checkpoint_wanted_ || stopping_; });
        // Stopping wins over a pending request, which is then dropped; the engine's close is left
        // to write what remains.
        if (stopping_) return;
        // Cleared before the checkpoint runs, so a request arriving during it triggers one more
        // round.
        checkpoint_wanted_ = false;
      }
      // Holds the turn as a call does: calls of other threads wait meanwhile, none runs beside it.
      std::lock_guard hold(turn);
      // Records the turn exactly as an exclusive Borrow would. A Borrow made on this thread is
      // then refused, and other threads see the turn held.
      holder.store(std::this_thread::get_id());
      depth = 1;
      exclusive = true;
      engine->checkpoint_due();
      exclusive = false;
      depth = 0;
      // The fields are cleared in reverse before the lock_guard hands the turn back.
      holder.store(std::thread::id());
    }
  });
}

// Sets the stop flag under the mutex so the thread cannot miss the wake-up, then joins it; a
// checkpoint in progress completes first.
void SharedDatabase::stop_checkpointer() {
  {
    std::lock_guard lock(checkpoint_mu_);
    stopping_ = true;
    checkpoint_cv_.notify_one();
  }
  if (checkpointer_.joinable()) checkpointer_.join();
  // The requester is cleared after the join; until then a commit could still set the flag, which
  // does no harm once the thread has ended.
  engine->set_checkpoint_requester({});
}

void wait_for_log_syncs(const std::vector<search::LogSync>& syncs) {
  util::Status st = util::Status::ok();
  {
    nb::gil_scoped_release release;
    // Waits in order and stops at the first failed sync; later ones are not waited for here.
    for (const auto& sync : syncs)
      if (st = sync.wait(); !st.is_ok()) break;
  }
  if (!st.is_ok()) raise(st.detail(), PyExc_OSError);
}

// Opens or joins the shared state with the interpreter lock released and Ctrl-C able to stop the
// engine.
std::shared_ptr<SharedDatabase> PyDatabase::open_shared(const std::string& path, bool reload, uint64_t wait_ms) {
  util::Result<std::shared_ptr<SharedDatabase>> shared = util::err("");
  bool interrupted = false;
  {
    // An open completes index builds a crashed process owed, which may take long: Ctrl-C stops them.
    CtrlCStopsEngine ctrl_c;
    nb::gil_scoped_release release;
    shared = open_shared_unlocked(path, reload, wait_ms);
    // Read inside the scope, while the Ctrl-C stopper still exists.
    interrupted = ctrl_c.interrupted();
  }
  // An interruption is reported even when the open returned a database. That handle is then
  // released when `shared` goes out of scope.
  if (interrupted) {
    // A build it stopped stays owed (see resume_index_build); the committed documents are all there.
    raise(PyExc_KeyboardInterrupt, "interrupted while opening " + path);
  }
  if (!shared.is_ok()) raise(shared.detail(), PyExc_OSError);
  return std::move(shared).value();
}

// The raw pointer is handed to Python, which takes ownership through take_ownership in the
// bindings.
PyDatabase* PyDatabase::open(const std::string& path, bool reload, uint64_t wait_ms) {
  return new PyDatabase(path, open_shared(path, reload, wait_ms));
}

void register_database(nb::module_& m) {
  const auto open = [](nb::handle path, nb::handle reload, nb::handle timeout, nb::handle durability) {
    // Durability is checked before opening, so a bad value raises without touching the directory.
    const std::optional<search::Durability> chosen = durability_arg(durability);
    PyDatabase* db = PyDatabase::open(path_arg(path), reload_arg(reload), timeout_arg(timeout));
    // The setting goes to the shared engine and so holds for every handle of this process on the
    // directory. The borrow waits for calls running on other threads.
    if (chosen) {
      ExclusiveBorrow borrow(*db);
      db->engine().set_durability(*chosen);
    }
    return db;
  };
  const auto open_sig = [](const std::string& name) {
    return "def " + name + "(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], reload: bool | None = None, *, "
           "timeout: float | None = None, durability: str | None = None) -> Database";
  };
  // Static, so the c_str() pointers given to nb::sig refer to strings that live for the whole
  // program.
  static const std::string local_sig = open_sig("local"), connect_sig = open_sig("connect");
  m.def("local", open, nb::arg("path"), nb::arg("reload") = nb::none(), nb::kw_only(), nb::arg("timeout") = nb::none(),
        nb::arg("durability") = nb::none(), nb::rv_policy::take_ownership, nb::sig(local_sig.c_str()),
        "The same as :func:`connect`.");
  m.def("connect", open, nb::arg("path"), nb::arg("reload") = nb::none(), nb::kw_only(),
        nb::arg("timeout") = nb::none(), nb::arg("durability") = nb::none(), nb::rv_policy::take_ownership,
        nb::sig(connect_sig.c_str()),
        "Open the database in directory ``path`` (created with its parents when missing).\n\n"
        "reload: load the tables stored on disk (the default); False opens without loading them.\n"
        "timeout: seconds to wait while another process writes the database (default 5; 0 fails at once);\n"
        "the error after the wait names that process.\n"
        "durability: when an add is durable (see Database.durability); None keeps the setting of the\n"
        "database's open handles in this process, else \"full\".\n"
        "Use the result as a context manager, or call close(), to release it.");

  nb::class_<PyIndexBuildStatus> status(m, "IndexBuildStatus", "On-disk progress of a table's index build.");
  status
      .def_ro("state", &PyIndexBuildStatus::state)
      .def_ro("phase", &PyIndexBuildStatus::phase)
      .def_ro("segments_done", &PyIndexBuildStatus::segments_done)
      .def_ro("segments_total", &PyIndexBuildStatus::segments_total)
      .def_ro("message", &PyIndexBuildStatus::message)
      .def_ro("updated_unix_secs", &PyIndexBuildStatus::updated_unix_secs)
      .def("__repr__", [](const PyIndexBuildStatus& s) {
        // The phase and message are shown only when present, for example
        // "IndexBuildStatus(state=running, phase=merge, segments=3/8)".
        std::string out = "IndexBuildStatus(state=" + s.state;
        if (s.phase) out += ", phase=" + *s.phase;
        out += ", segments=" + std::to_string(s.segments_done) + "/" + std::to_string(s.segments_total);
        if (s.message) out += ", message=" + *s.message;
        return py_str(out + ")");
      });

  nb::class_<PyDatabase> database(m, "Database", "An open database directory. Threads may share it: each call "
                                  "waits for the running call of another thread to finish.");
  database.def("__init__",
           [](PyDatabase* self, nb::handle path_obj) {
             const std::string path = path_arg(path_obj);
             // Builds the object in place with reload on and the default lock wait; this form
             // takes no timeout or durability.
             new (self) PyDatabase(path, PyDatabase::open_shared(path, true, kDefaultLockWaitMs));
           },
           nb::arg("path"),
           nb::sig("def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None"))
      .def("close",
           [](PyDatabase& db) {
             // Closing twice is a no-op.
             if (db.closed()) return;
             // A forked child lets go of its copy without touching it (see require_open).
             if (db.shared()->owner_pid != current_pid()) return db.close();
             // The borrow holds its own shared pointer. The engine therefore outlives close()
             // until the borrow ends, and is destroyed there, after the turn is unlocked, when
             // this was the last handle.
             ExclusiveBorrow borrow(db);
             db.close();
           },
           "Release the database: its files, caches and memory (kept while another handle of this process "
           "on the same directory is open). Later calls on it, or on its tables, raise ValueError. Closing "
           "twice is harmless.")
      .def_prop_ro("closed", &PyDatabase::closed, "True after close().")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> Database"))
      .def("__exit__",
           [](PyDatabase& db, nb::handle, nb::handle, nb::handle) {
             // Returns None: an exception raised in the block propagates.
             if (db.closed()) return;
             // The same steps as close(): closed, forked and normal handles are handled alike.
             if (db.shared()->owner_pid != current_pid()) return db.close();
             ExclusiveBorrow borrow(db);
             db.close();
           },
           nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
           nb::sig("def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None, "
                   "traceback: types.TracebackType | None) -> None"))
      .def("drop_table",
           [](PyDatabase& db, const std::string& written, bool missing_ok) {
             // The name is checked and lower-cased before the borrow, so a bad name never waits
             // for the turn.
             const std::string name = table_name_arg(written);
             ExclusiveBorrow borrow(db);
             // Only without `missing_ok` is a missing table an error. With it, drop_table is
             // called whether or not the table exists.
             if (!missing_ok) {
               if (auto found = exec::existing_table(db.engine(), name); !found.is_ok()) raise(found.detail(), PyExc_ValueError);
             }
             if (auto st = db.engine().drop_table(name); !st.is_ok()) raise(st.detail(), PyExc_OSError);
           },
           nb::arg("name"), nb::kw_only(), nb::arg("missing_ok") = false,
           "Delete the table ``name`` with all its data and index files. A table that does not exist raises "
           "ValueError unless ``missing_ok``.")
      .def("table",
           [](nb::handle self, const std::string& written, bool create, nb::handle embedding) {
             // The Python object is kept, not only the C++ reference, because the returned Table
             // holds it and so keeps the Database alive.
             PyDatabase& db = nb::cast<PyDatabase&>(self);
             const std::string name = table_name_arg(written);
             ExclusiveBorrow borrow(db);
             // A misspelt name must not answer with an empty table, nor create one at its first add.
             if (!create) {
               if (auto found = exec::existing_table(db.engine(), name); !found.is_ok()) raise(found.detail(), PyExc_ValueError);
             }
             // Runs after the existence check, so with `create=False` it only ever sees a table
             // that exists.
             db.engine().ensure_table(name);
             // Attached under the borrow, so other threads see the table and its function
             // together.
             attach_embedding_function(db, name, embedding);
             return PyTable{name, nb::borrow(self)};
           },
           nb::arg("name"), nb::kw_only(), nb::arg("create") = false, nb::arg("embedding") = nb::none(),
           nb::sig("def table(self, name: str, *, create: bool = False, "
                   "embedding: typing.Callable[[list[str]], typing.Any] | None = None) -> Table"),
           "Open an existing table; a name no table has raises ValueError (naming the closest table). With "
           "``create=True`` a missing table is made by its first add (as ``create_table`` without a schema).\n\n"
           "embedding: the table's embedding function, passed again after a reopen (see create_table);\n"
           "one of another dimension than the table records raises ValueError.\n\n"
           "Names are checked as `create_table` checks them and are case-insensitive: `Docs` and `docs` are one "
           "table, held under the lower-cased name; `ns.name` names a table in a namespace.")
      .def("list_tables",
           [](PyDatabase& db) {
             // Listing only reads, so a callback running inside a reading call may list too.
             SharedBorrow borrow(db);
             auto tables = db.engine().list_tables();
             if (!tables.is_ok()) raise(tables.detail(), PyExc_OSError);
             return std::move(tables).value();
           })
      .def("begin_bulk_ingest",
           [](PyDatabase& db, const std::string& written) {
             const std::string table = table_name_arg(written);
             ExclusiveBorrow borrow(db);
             db.engine().begin_bulk_ingest(table);
           },
           nb::arg("table"),
           "Start bulk ingest: defer per-batch dense rebuilds and table index writes until "
           "finish_bulk_ingest().")
      .def("finish_bulk_ingest",
           [](PyDatabase& db, const std::string& written, bool compact, bool reindex_bm25, nb::handle progress) {
             const std::string table = table_name_arg(written);
             ExclusiveBorrow borrow(db);
             // The BM25 rebuild runs only when the finish succeeded, because run_build raises on
             // failure. It runs as an index build without compaction.
             run_build(db, table, progress, [&] { return db.engine().finish_bulk_ingest(table, compact); });
             if (reindex_bm25) {
               run_build(db, table, progress, [&] { return db.engine().resume_index_build(table, false); });
             }
           },
           nb::arg("table"), nb::arg("compact") = false, nb::arg("reindex_bm25") = false, nb::arg("progress") = false,
           nb::sig("def finish_bulk_ingest(self, table: str, compact: bool = False, reindex_bm25: bool = False, "
                   "progress: bool = False) -> None"),
           "Finalize table indexes after bulk load. Optionally compact segments and reindex BM25.")
      .def("resume_index_build",
           [](PyDatabase& db, const std::string& written, bool compact, nb::handle progress) {
             const std::string table = table_name_arg(written);
             ExclusiveBorrow borrow(db);
             run_build(db, table, progress, [&] { return db.engine().resume_index_build(table, compact); });
           },
           nb::arg("table"), nb::arg("compact") = false, nb::arg("progress") = false,
           nb::sig("def resume_index_build(self, table: str, compact: bool = False, progress: bool = False) -> None"),
           "Run the index build of a table again: after a crash, a stop (Ctrl-C) or a failed finish.\n\n"
           "progress=True shows each step of the build (a bar on a terminal; plain lines otherwise).\n"
           "Ctrl-C stops it within a fraction of a second; the build is then still owed.")
      .def("bulk_ingest_active",
           [](PyDatabase& db, const std::string& written) {
             const std::string table = table_name_arg(written);
             SharedBorrow borrow(db);
             // Name conversion happens before the borrow, as in the other methods.
             return db.engine().bulk_ingest_active(table);
           },
           nb::arg("table"))
      .def("index_build_status",
           [](PyDatabase& db, const std::string& written) -> std::optional<PyIndexBuildStatus> {
             const std::string table = table_name_arg(written);
             SharedBorrow borrow(db);
             const auto& path = db.engine().db_path();
             // Gives None when the engine has no directory or no status is stored for the table.
             if (!path) return std::nullopt;
             const auto status = persist::read_index_build_status(*path, table);
             if (!status) return std::nullopt;
             return status_for_python(*status);
           },
           nb::arg("table"), "Read on-disk index build progress without loading the full corpus.")
      .def("fetch_documents",
           [](PyDatabase& db, const std::string& written, nb::handle ids_arg) {
             const std::string table = table_name_arg(written);
             // Ids are converted before the borrow, so a type or range error never holds the turn.
             const std::vector<uint64_t> ids = id_list_arg(ids_arg, "ids");
             ExclusiveBorrow borrow(db);
             util::Result<search::FetchedDocs> docs = util::err("");
             {
               // The fetch runs without the interpreter lock while the borrow still excludes other
               // calls on this database.
               nb::gil_scoped_release release;
               docs = db.engine().fetch_documents(table, ids);
             }
             if (!docs.is_ok()) raise(docs.detail(), PyExc_OSError);
             std::vector<core::DocId> found;
             std::vector<std::optional<core::StoredDoc>> held;
             // Ids without a live document are skipped. `found` and `held` stay parallel, entry i
             // of one matching entry i of the other.
             for (auto& [id, doc] : *docs) {
               if (!doc) continue;
               found.push_back(id);
               held.push_back(std::move(doc));
             }
             // Typed as search results type them: through the same Arrow columns.
             std::vector<std::string> fields;
             // `fields` is filled by documents_stream with the column names the Python helper
             // needs.
             nb::object rows = documents_stream(found, held, declared_type_names(db, table), fields);
             nb::list names;
             for (const std::string& f : fields) names.append(py_str(f));
             return nb::module_::import_("quelmar._results").attr("documents_by_id")(rows, names);
           },
           nb::arg("table"), nb::arg("ids"),
           nb::sig("def fetch_documents(self, table: str, ids: typing.Sequence[int] | numpy.typing.ArrayLike) -> "
                   "dict[int, dict[str, typing.Any]]"),
           "The text and metadata of documents by id: {id: {\"id\", \"text\", \"metadata\"}}; ids that are not\n"
           "live documents are left out. Metadata is typed as in search results (a declared int field is an\n"
           "int, a declared date a datetime.date); a field a document lacks is absent from its dict.")
      .def("search_log",
           [](PyDatabase& db, const std::string& written, size_t limit) {
             const std::string table = table_name_arg(written);
             SharedBorrow borrow(db);
             const auto& path = db.engine().db_path();
             // The search log lives in the database directory, so an engine without one raises.
             if (!path) raise_runtime_error("database has no on-disk path");
             auto records = persist::read_search_log(*path, table, limit);
             if (!records.is_ok()) raise(records.detail(), PyExc_RuntimeError);
             nb::list out;
             // Each record goes through its JSON form, so its keys come out in ascending byte
             // order.
             for (const auto& r : *records) out.append(json_to_py(core::to_json(r)));
             return out;
           },
           nb::arg("table"), nb::arg("limit") = 50,
           nb::sig("def search_log(self, table: str, limit: int = 50) -> list[dict[str, typing.Any]]"),
           "The provenance records of the most recent searches of a table (at most limit).")
      .def_prop_rw(
          "durability",
          [](PyDatabase& db) {
            SharedBorrow borrow(db);
            return std::string(search::durability_name(db.engine().durability()));
          },
          [](PyDatabase& db, nb::handle value) {
            // None is accepted by durability_arg but is not a valid value here, so it raises
            // TypeError.
            const std::optional<search::Durability> chosen = durability_arg(value);
            if (!chosen) raise_type_error("argument 'durability': expected str");
            ExclusiveBorrow borrow(db);
            db.engine().set_durability(*chosen);
          },
          nb::for_getter(nb::sig("def durability(self) -> str")),
          nb::for_setter(nb::sig("def durability(self, value: str, /) -> None")),
          "When an add is durable, for every handle of this process on the database:\n"
          "\"full\" (the default): its log record is fsynced before add returns (adds of several threads\n"
          "share one fsync); nothing acknowledged is lost.\n"
          "\"normal\": the log is not fsynced, segments and manifests are at every checkpoint; a crash of\n"
          "the process loses nothing, a power loss may lose the adds since the last checkpoint.\n"
          "\"off\": nothing is fsynced at commits; for bulk jobs and tests.")
      .def("checkpoint",
           [](PyDatabase& db) {
             // Taken exclusively because the checkpoint writes segments; the write itself runs
             // without the interpreter lock.
             ExclusiveBorrow borrow(db);
             util::Status st = util::Status::ok();
             {
               nb::gil_scoped_release release;
               st = db.engine().checkpoint();
             }
             if (!st.is_ok()) raise(st.detail(), PyExc_OSError);
           },
           "Write the documents that adds left in the log (and in memory) into segments now. Happens by\n"
           "itself when a table's unflushed documents pass its threshold, before deletes, upserts and\n"
           "compaction, and at close.")
      .def("cache_stats",
           [](PyDatabase& db) {
             SharedBorrow borrow(db);
             return db.engine().cache_stats();
           },
           "LRU cache hits/misses for segment BM25, segment parquet, and index blobs.")
      .def("__repr__", [](PyDatabase& db) {
        // A closed handle is shown without a borrow, which would raise.
        if (db.closed()) return py_str("Database(" + db.path() + ", closed)");
        SharedBorrow borrow(db);
        return py_str("Database(" + db.path() + ")");
      });
  // The SQL methods are added to this same class, so they share its borrow rules.
  register_sql(database);
  // Instances of the status class are returned, but the class itself is not part of the module. The
  // module's reference is the only one: keep the type alive without it, or returning one fails.
  status.inc_ref();
  nb::delattr(m, "IndexBuildStatus");
}

}  // namespace quelmar::sdk
