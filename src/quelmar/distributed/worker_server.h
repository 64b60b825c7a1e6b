// The worker side of the cluster protocol: answers health and segment-search requests for the tables of
// one database directory, which it only reads (no writer lock, no log replay), so it can run beside the
// process that writes the database.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quelmar/distributed/rpc.h"
#include "quelmar/persist/table_state.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {
struct StorageCaches;
}

namespace quelmar::distributed {

struct WorkerOptions {
  std::string db_path;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see WorkerServer::port)
  // Binding anything but a loopback address needs allow_remote and a token; with a token, every request
  // must carry it.
  bool allow_remote = false;
  std::string token;
  uint32_t threads = 4;  // requests answered at once
  uint32_t queue = 64;   // whole requests waiting for a thread; more are refused with "worker busy"
  // Requests arrive on one thread that waits on every connection at once, so a slow or idle peer holds
  // no thread that answers; these bound what such peers can hold instead.
  uint32_t read_timeout_ms = 30'000;  // a client must send its whole request within this of connecting
  uint32_t idle_timeout_ms = 5'000;   // a connection that sends nothing for this long is closed
  uint32_t max_connections = 1024;    // open at once; more are refused with "worker busy"
  uint32_t max_connections_per_client = 32;  // open at once from one address; more are refused
};

class WorkerServer {
 public:
  using Clock = rpc::Clock;

  static util::Result<std::unique_ptr<WorkerServer>> start(WorkerOptions options);
  ~WorkerServer();
  WorkerServer(const WorkerServer&) = delete;
  WorkerServer& operator=(const WorkerServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  // Stops accepting, lets the requests in progress finish, joins every thread. Idempotent.
  void stop();

  // One request's answer, without the socket (also what tests drive directly).
  rpc::Response answer(const std::string& frame_body);

 private:
  explicit WorkerServer(WorkerOptions options);
  struct Incoming;
  struct Ready {
    int fd = -1;
    std::string client;
    std::string body;
  };
  // Accepts connections and reads their requests without blocking; hands whole ones to the pool.
  void io_loop();
  // Accepts waiting connections; false when the process ran out of file descriptors (or memory).
  bool accept_new(std::vector<Incoming>& incoming, const std::string& token_prefix);
  // Settles a connection whose request is whole, failed, timed out or gone; false while it is still due.
  bool settle(Incoming& c, Clock::time_point now);
  void serve_loop();
  void serve(Ready ready);
  // Forgets a closed connection of `client` in the connection counts.
  void release(const std::string& client);
  rpc::Response segment_search(const rpc::SegmentSearchRequest& req);
  void forget_if_replaced(const std::string& path);

  WorkerOptions options_;
  std::unique_ptr<storage::StorageCaches> caches_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written by stop() to end the accept loop's poll
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ready> pending_;
  uint32_t open_ = 0;  // connections accepted and not yet closed
  std::unordered_map<std::string, uint32_t> per_client_;
  // The identity (device, inode, size, mtime) of each file last opened: the writer may replace a
  // segment's file under the same name, and the cache must not keep serving the old one.
  std::mutex files_mu_;
  std::unordered_map<std::string, std::array<int64_t, 4>> file_ids_;
  // What each table's directory says, checked against its manifest at every request.
  persist::TableStates states_{/*watch_other_writers=*/true};
  std::thread io_;
  std::vector<std::thread> pool_;
};

// Whether `host` names only this machine (127.0.0.0/8, ::1, "localhost").
bool is_loopback_host(const std::string& host);

}  // namespace quelmar::distributed
