// Kill-and-reopen campaign. A child process adds, deletes, bulk-loads and compacts (full merges included)
// in a loop and appends every acknowledged change to a log outside the database; the parent kills it with
// SIGKILL at random instants, reopens the database (never calling resume_index_build) and checks that
//   - every acknowledged document is present exactly once (documents are identified by a unique key in
//     their metadata and text), and any document is present at most once;
//   - no document whose delete was acknowledged is back;
//   - every table opens with no index build left owed, every search answers, the row count equals the
//     live documents, and a search for a live document's key finds it: every key of the killed run (a
//     bulk load cut short included) and a random sample of the older ones, and every key at the end.
//
//   crash_test [--kills N] [--seed S] [--root DIR] [--keep]
//
// `make test` runs it briefly (see tests/crash/README.md for the long run by hand).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelmar/exec/upsert.h"
#include "quelmar/persist/build_status.h"
#include "quelmar/search/dag_runner.h"
#include "quelmar/search/table_search.h"

namespace {

using quelmar::core::IngestDoc;
using quelmar::search::DagRunner;

constexpr int kDim = 8;
const char* const kTables[] = {"docs", "bulk"};  // "bulk" also receives bulk loads

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "crash_test: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// ---- the acknowledgement log: "A table key" (add), "P table key" (delete requested), "D table key"
// (delete acknowledged). One write() per record group, so a kill never tears a line in the middle of a
// group; a torn last line is ignored.
class AckLog {
 public:
  explicit AckLog(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) die("cannot open " + path);
  }
  ~AckLog() { ::close(fd_); }
  void write(char kind, const std::string& table, const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& k : keys) text += std::string(1, kind) + " " + table + " " + k + "\n";
    if (text.empty()) return;
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("ack log write failed");
  }

 private:
  int fd_ = -1;
};

// ---- what the child was doing: one byte at offset 0 of a file beside the log, written before each
// operation, read by the parent after the kill.
enum Op : char { kOpening = 'o', kAdd = 'a', kDelete = 'd', kUpsert = 'u', kBulkLoad = 'b', kCompact = 'c',
                 kCompactFull = 'f', kCheckpoint = 'k', kSearch = 's' };
const std::pair<Op, const char*> kOpNames[] = {{kOpening, "opening"},   {kAdd, "add"},
                                               {kDelete, "delete"},     {kUpsert, "upsert"},
                                               {kBulkLoad, "bulk load"},
                                               {kCompact, "compaction"}, {kCompactFull, "full compaction"},
                                               {kCheckpoint, "checkpoint"}, {kSearch, "search"}};

class OpMarker {
 public:
  explicit OpMarker(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) die("cannot open " + path);
  }
  ~OpMarker() { ::close(fd_); }
  void set(Op op) {
    const char c = op;
    if (::pwrite(fd_, &c, 1, 0) != 1) die("op marker write failed");
  }

 private:
  int fd_ = -1;
};

Op read_op(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char c = kOpening;
  in.get(c);
  return static_cast<Op>(c);
}

struct KeyState {
  bool acked_add = false;
  bool delete_requested = false;
  bool delete_acked = false;
};
using Ledger = std::map<std::string, std::map<std::string, KeyState>>;  // table -> key -> state

Ledger read_ledger(const std::string& path) {
  Ledger ledger;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed: torn by a kill
    std::istringstream fields(line);
    char kind = 0;
    std::string table, key;
    if (!(fields >> kind >> table >> key)) continue;
    KeyState& s = ledger[table][key];
    if (kind == 'A') s.acked_add = true;
    if (kind == 'P') s.delete_requested = true;
    if (kind == 'D') s.delete_acked = true;
  }
  return ledger;
}

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

std::vector<IngestDoc> make_docs(std::mt19937_64& rng, const std::string& prefix, uint64_t& seq, size_t n,
                                 std::vector<std::string>& keys) {
  static const char* const kWords[] = {"river", "stone", "cloud", "ember", "maple", "orbit", "quartz", "lantern"};
  std::vector<IngestDoc> docs;
  for (size_t i = 0; i < n; ++i) {
    IngestDoc d;
    // One token ("r12x7"), so that a search for the key finds exactly this document.
    const std::string key = prefix + "x" + std::to_string(seq++);
    d.text = std::string(kWords[rng() % 8]) + " " + kWords[rng() % 8] + " " + key;
    d.metadata["key"] = key;
    if (rng() % 4 != 0) d.embedding = random_vector(rng);
    keys.push_back(key);
    docs.push_back(std::move(d));
  }
  return docs;
}

// key -> ids of the live (not tombstoned) rows carrying it.
std::map<std::string, std::vector<uint64_t>> live_keys(DagRunner& engine, const std::string& table) {
  std::map<std::string, std::vector<uint64_t>> out;
  auto st = engine.scan_table_id_metadata(table, [&](uint64_t id, const quelmar::core::Metadata& m) {
    auto k = m.find("key");
    if (k != m.end()) out[k->second].push_back(id);
    return quelmar::util::Status::ok();
  });
  if (!st.is_ok()) die("scan of " + table + ": " + st.message());
  return out;
}

void check_search(DagRunner& engine, const std::string& table, std::mt19937_64& rng) {
  quelmar::search::TableSearchOptions o;
  o.table = table;
  o.query = "river ember";
  o.top_k = 5;
  if (rng() % 2) o.query_vector = random_vector(rng);
  auto out = quelmar::search::run_table_search(engine, o);
  if (!out.is_ok()) die("search of " + table + ": " + out.message());
}

// The document a search for its key puts first, if any.
std::optional<uint64_t> found_by_key(DagRunner& engine, const std::string& table, const std::string& key) {
  quelmar::search::TableSearchOptions o;
  o.table = table;
  o.query = key;
  o.top_k = 1;
  o.strategy = "bm25";
  auto out = quelmar::search::run_table_search(engine, o);
  if (!out.is_ok()) die("search of " + table + " for " + key + ": " + out.message());
  if (out->page.ids.empty()) return std::nullopt;
  return out->page.ids.front();
}

// ---- child ----

[[noreturn]] void run_child(const std::string& root, uint64_t run, uint64_t seed, int ready_fd) {
  const std::string db = root + "/db";
  auto opened = DagRunner::open_with_reload(db, true);
  if (!opened.is_ok()) die("child open: " + opened.message());
  DagRunner& engine = **opened;
  // Every durability: a killed process loses no acknowledged add in any of them.
  static const quelmar::search::Durability kDurabilities[] = {quelmar::search::Durability::kFull,
                                                              quelmar::search::Durability::kNormal,
                                                              quelmar::search::Durability::kOff};
  engine.set_durability(kDurabilities[run % 3]);
  AckLog acks(root + "/acks.log");
  OpMarker marker(root + "/op");
  std::mt19937_64 rng(seed);
  (void)!::write(ready_fd, "r", 1);
  ::close(ready_fd);

  uint64_t seq = 0;
  const std::string prefix = "r" + std::to_string(run);
  for (;;) {
    const std::string table = kTables[rng() % 2];
    const unsigned op = rng() % 100;
    if (op < 42) {
      marker.set(kAdd);
      std::vector<std::string> keys;
      auto docs = make_docs(rng, prefix, seq, 1 + rng() % 12, keys);
      auto n = engine.add_documents(table, std::move(docs));
      if (!n.is_ok()) die("add: " + n.message());
      acks.write('A', table, keys);
    } else if (op < 52) {
      marker.set(kDelete);
      const auto live = live_keys(engine, table);
      if (live.empty()) continue;
      std::vector<std::string> keys;
      std::vector<uint64_t> ids;
      for (const auto& [key, key_ids] : live) {
        if (rng() % 10 != 0) continue;
        keys.push_back(key);
        ids.insert(ids.end(), key_ids.begin(), key_ids.end());
      }
      acks.write('P', table, keys);
      auto n = engine.delete_by_ids(table, ids);
      if (!n.is_ok()) die("delete: " + n.message());
      acks.write('D', table, keys);
    } else if (op < 68) {
      // Live keys rewritten in place plus one new key, in one commit: a kill leaves each rewritten key
      // stored once, in its old or its new version (the check below finds a key stored twice or lost).
      marker.set(kUpsert);
      std::vector<std::string> fresh;
      std::vector<IngestDoc> docs = make_docs(rng, prefix, seq, 1, fresh);
      for (const auto& [key, ids] : live_keys(engine, table)) {
        if (rng() % 8 != 0) continue;
        IngestDoc d;
        d.text = "rewritten " + key;
        d.metadata["key"] = key;
        if (rng() % 2) d.embedding = random_vector(rng);
        docs.push_back(std::move(d));
      }
      auto done = quelmar::exec::upsert_documents(engine, table, std::move(docs), "key");
      if (!done.is_ok()) die("upsert: " + done.message());
      acks.write('A', table, fresh);
    } else if (op < 80) {
      marker.set(kBulkLoad);
      engine.begin_bulk_ingest("bulk");
      std::vector<std::string> keys;
      for (int b = 0, batches = 1 + static_cast<int>(rng() % 6); b < batches; ++b) {
        auto n = engine.add_documents("bulk", make_docs(rng, prefix, seq, 1 + rng() % 40, keys));
        if (!n.is_ok()) die("bulk add: " + n.message());
      }
      auto st = engine.finish_bulk_ingest("bulk", rng() % 2 == 0);
      if (!st.is_ok()) die("finish_bulk_ingest: " + st.message());
      acks.write('A', "bulk", keys);
    } else if (op < 86) {
      const bool full = rng() % 2 == 0;
      marker.set(full ? kCompactFull : kCompact);
      auto report = engine.compact_table(table, full);
      if (!report.is_ok()) die("compact: " + report.message());
    } else if (op < 90) {
      marker.set(kCheckpoint);
      if (auto st = engine.checkpoint(); !st.is_ok()) die("checkpoint: " + st.message());
    } else {
      marker.set(kSearch);
      check_search(engine, table, rng);
    }
    for (const auto& w : engine.take_warnings()) die("warning: " + w);
  }
}

// ---- parent ----

struct Totals {
  uint64_t acked = 0;
  uint64_t deleted = 0;
  uint64_t found = 0;  // key searches made by the checks, over the whole campaign
};

// Reopens the database and checks it. `killed_prefix` names the keys of the run just killed, all of which
// are searched for; of the older keys a random sample, or all of them when `every_key`.
void verify(const std::string& root, std::mt19937_64& rng, const std::string& killed_prefix, bool every_key,
            Totals& totals) {
  const std::string db = root + "/db";
  auto opened = DagRunner::open_with_reload(db, true);
  if (!opened.is_ok()) die("reopen: " + opened.message());
  DagRunner& engine = **opened;
  const Ledger ledger = read_ledger(root + "/acks.log");
  totals.acked = totals.deleted = 0;
  for (const char* table : kTables) {
    // The open completes every build a kill left owed: nothing waits for a manual resume.
    if (const auto status = quelmar::persist::read_index_build_status(db, table);
        status && status->state != quelmar::persist::IndexBuildState::Ready) {
      die(std::string(table) + ": index build status " +
          std::string(quelmar::persist::index_build_state_name(status->state)) + " after reopening");
    }
    const auto live = live_keys(engine, table);
    uint64_t rows_live = 0;
    for (const auto& [key, ids] : live) {
      if (ids.size() > 1) die(std::string(table) + ": key " + key + " is stored " + std::to_string(ids.size()) + " times");
      rows_live += ids.size();
    }
    auto it = ledger.find(table);
    if (it != ledger.end()) {
      for (const auto& [key, s] : it->second) {
        const bool present = live.count(key) != 0;
        if (s.delete_acked && present) die(std::string(table) + ": deleted key " + key + " is back");
        if (s.acked_add && !s.delete_requested && !present) die(std::string(table) + ": acknowledged key " + key + " is lost");
        totals.acked += s.acked_add;
        totals.deleted += s.delete_acked;
      }
    }
    auto rows = engine.table_row_count(table);
    if (!rows.is_ok()) die(std::string(table) + ": row count: " + rows.message());
    if (*rows != rows_live) {
      die(std::string(table) + ": row count " + std::to_string(*rows) + " but " + std::to_string(rows_live) +
          " live documents");
    }
    auto names = engine.list_tables();
    if (!names.is_ok()) die("list_tables: " + names.message());
    bool on_disk = false;
    for (const auto& n : *names) on_disk |= n == table;
    if (!on_disk) continue;
    check_search(engine, table, rng);
    // Every row a read shows is found by a search, acknowledged or not (a bulk load cut short).
    const size_t sample = 100;
    for (const auto& [key, ids] : live) {
      const bool killed_run = key.rfind(killed_prefix, 0) == 0;
      if (!every_key && !killed_run && rng() % std::max<size_t>(live.size() / sample, 1) != 0) continue;
      const auto hit = found_by_key(engine, table, key);
      if (!hit || *hit != ids.front()) {
        die(std::string(table) + ": a search for key " + key + " (id " + std::to_string(ids.front()) + ") finds " +
            (hit ? "id " + std::to_string(*hit) : std::string("nothing")));
      }
      ++totals.found;
    }
  }
}

std::string make_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelmar_crash_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kills = 30, seed = 1;
  std::string root;
  bool keep = false, child = false;
  uint64_t run = 0;
  int ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--kills") kills = std::stoull(next());
    else if (a == "--seed") seed = std::stoull(next());
    else if (a == "--root") root = next();
    else if (a == "--keep") keep = true;
    else if (a == "--child") child = true;
    else if (a == "--run") run = std::stoull(next());
    else if (a == "--ready-fd") ready_fd = std::stoi(next());
    else die("unknown argument " + a);
  }
  // Small merge thresholds so that compactions happen often.
  ::setenv("QUELMAR_COMPACT_TIER_THRESHOLD", "3", 0);
  ::setenv("QUELMAR_COMPACT_MAX_SEGMENTS", "6", 0);
  ::setenv("QUELMAR_INGEST_THREADS", "2", 0);
  // Adds stay in the documents log until a few dozen documents pass: kills land before, during and after
  // the checkpoints that write them out.
  ::setenv("QUELMAR_FLUSH_DOCS", "40", 0);
  if (child) run_child(root, run, seed, ready_fd);

  const bool own_root = root.empty();
  if (own_root) root = make_root();
  std::filesystem::create_directories(root);
  std::mt19937_64 rng(seed);
  Totals totals;
  std::map<Op, uint64_t> kills_during;
  OpMarker marker(root + "/op");
  for (uint64_t k = 0; k < kills; ++k) {
    marker.set(kOpening);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe failed");
    // Built before the fork: the child may only make async-signal-safe calls until it execs.
    const std::string run_s = std::to_string(k), seed_s = std::to_string(seed * 1000003 + k),
                      fd_s = std::to_string(pipe_fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::execl("/proc/self/exe", argv[0], "--child", "--root", root.c_str(), "--run", run_s.c_str(), "--seed",
              seed_s.c_str(), "--ready-fd", fd_s.c_str(), static_cast<char*>(nullptr));
      std::_Exit(3);
    }
    ::close(pipe_fds[1]);
    // Most kills land while the child works; some while it is still opening (and recovering).
    if (rng() % 5 != 0) {
      char c;
      (void)!::read(pipe_fds[0], &c, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 600));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);  // only now: a child that reports ready later must not meet a closed pipe
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      die("child " + std::to_string(k) + " ended before the kill (" +
          (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status))) +
          ")");
    }
    ++kills_during[read_op(root + "/op")];
    verify(root, rng, "r" + std::to_string(k) + "x", k + 1 == kills, totals);
  }
  std::string during;
  for (const auto& [op, name] : kOpNames) {
    during += std::string(during.empty() ? "" : ", ") + std::to_string(kills_during[op]) + " " + name;
  }
  std::printf("crash_test: %llu kills (during: %s), %llu acknowledged documents, %llu acknowledged deletes, "
              "%llu key searches found their document, all checks held\n",
              static_cast<unsigned long long>(kills), during.c_str(), static_cast<unsigned long long>(totals.acked),
              static_cast<unsigned long long>(totals.deleted), static_cast<unsigned long long>(totals.found));
  if (own_root && !keep) std::filesystem::remove_all(root);
  return 0;
}
