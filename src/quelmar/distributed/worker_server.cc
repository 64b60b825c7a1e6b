/*
 * Runs a worker that answers cluster RPCs from one database directory. start checks the options,
 * binds a non-blocking listener, makes a wake pipe, then starts the pool threads and the single
 * I/O thread. The I/O thread polls the listener, the pipe and every half-read connection, and
 * feeds bytes to each connection's RequestReader. settle queues whole bodies in pending_ under mu_
 * and signals cv_; a pool thread pops one, answers it through answer, writes the reply, closes the
 * socket and releases its counts. open_ and per_client_ are shared under mu_ and are decremented
 * when a connection is settled without queueing or after it is served.
 */
#include "quelmar/distributed/worker_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include "quelmar/core/table_name.h"
#include "quelmar/distributed/request_reader.h"
#include "quelmar/persist/bm25_sidecars.h"
#include "quelmar/persist/segment_bm25_search.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/storage/caches.h"
#include "quelmar/util/files.h"

namespace quelmar::distributed {
namespace {

rpc::Response error(std::string message) { return rpc::ErrorResponse{std::move(message)}; }

// The write's status is dropped: the peer may already be gone, and the socket is closed right
// after either way.
void send_response(int fd, const rpc::Response& r) {
  (void)rpc::write_frame(fd, util::dump_compact(rpc::response_to_json(r)));
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // ntohl puts the first octet in the top byte, so 127.x.y.z shifted right by 24 gives 127.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

WorkerServer::WorkerServer(WorkerOptions options)
    : options_(std::move(options)), caches_(storage::StorageCaches::default_from_env()) {}

util::Result<std::unique_ptr<WorkerServer>> WorkerServer::start(WorkerOptions options) {
  if (!util::is_directory(options.db_path)) return util::err("database directory " + options.db_path + " not found");
  // A non-loopback host needs both allow_remote and a non-empty token, or start fails before any
  // socket exists.
  if (!is_loopback_host(options.host)) {
    if (!options.allow_remote)
      return util::err("refusing to listen on " + options.host + ": only loopback addresses unless remote listening is allowed explicitly");
    if (options.token.empty()) return util::err("listening on " + options.host + " requires a shared token");
  }
  if (options.threads == 0) return util::err("worker threads must be >= 1");
  if (options.read_timeout_ms == 0) return util::err("worker read timeout must be >= 1 ms");
  if (options.idle_timeout_ms == 0) return util::err("worker idle timeout must be >= 1 ms");
  if (options.max_connections == 0 || options.max_connections_per_client == 0)
    return util::err("worker connection limits must be >= 1");
  // The constructor is private, hence new instead of make_unique.
  std::unique_ptr<WorkerServer> s(new WorkerServer(std::move(options)));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s->options_.port);
  if (int rc = ::getaddrinfo(s->options_.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return util::err(util::ErrorCode::kIo, "listen " + s->options_.host + ": " + ::gai_strerror(rc));
  std::string last = "no address";
  int last_errno = 0;
  // Tries each resolved address until one binds and listens; the last failure's text and errno go
  // into the error if none does.
  for (addrinfo* ai = res; ai != nullptr && s->listen_fd_ < 0; ai = ai->ai_next) {
    // Non-blocking: the I/O thread accepts until none are left.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      s->listen_fd_ = fd;
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      // The port is read back from the socket so that a requested port 0 reports the one the
      // kernel chose.
      s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else {
      last_errno = errno;
      last = util::os_error_text(last_errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  if (s->listen_fd_ < 0)
    return util::Error("listen " + s->options_.host + ":" + port + ": " + last, util::ErrorCode::kIo, last_errno);
  // The pipe exists before any thread starts, so stop always has a way to wake the I/O thread's
  // poll.
  if (::pipe2(s->wake_fds_, O_CLOEXEC) != 0)
    return util::Error("worker pipe: " + util::os_error_text(errno), util::ErrorCode::kIo, errno);

  for (uint32_t i = 0; i < s->options_.threads; ++i) s->pool_.emplace_back(&WorkerServer::serve_loop, s.get());
  s->io_ = std::thread(&WorkerServer::io_loop, s.get());
  return s;
}

WorkerServer::~WorkerServer() {
  stop();
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
}

std::string WorkerServer::address() const {
  // A host containing ':' is taken as an IPv6 literal and bracketed: "::1" on port 9000 gives
  // "[::1]:9000".
  const bool v6 = options_.host.find(':') != std::string::npos;
  return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void WorkerServer::stop() {
  // A repeated call only joins the I/O thread if it is still joinable, then returns.
  if (stopping_.exchange(true)) {
    if (io_.joinable()) io_.join();
    return;
  }
  // One byte makes the wake pipe readable, so io_loop's poll returns and the loop breaks.
  if (wake_fds_[1] >= 0) {
    const char b = 1;
    (void)::write(wake_fds_[1], &b, 1);
  }
  // The listener is closed only after the I/O thread has exited, so that thread never polls or
  // accepts on a closed descriptor.
  if (io_.joinable()) io_.join();
  // New connections are refused from here on instead of waiting in the backlog.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // Pool threads return only once pending_ is empty, so queued requests are still answered before
  // the joins finish.
  cv_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(mu_);
  for (const Ready& r : pending_) ::close(r.fd);
  pending_.clear();
}

// A connection whose request is still arriving.
struct WorkerServer::Incoming {
  int fd = -1;
  std::string client;
  Clock::time_point deadline;    // the whole request, counted from accept
  Clock::time_point idle_until;  // the next byte
  RequestReader reader;
  bool gone = false;  // the peer closed or the socket failed
};

void WorkerServer::io_loop() {
  const std::string prefix = options_.token.empty() ? "" : rpc::token_prefix(options_.token);
  std::vector<Incoming> incoming;
  std::vector<pollfd> fds;
  // One receive buffer is shared by all connections; at most 64 KiB is read per connection per
  // round.
  std::vector<char> buf(64 * 1024);
  // Out of file descriptors, the listening socket stays readable: it is left alone for a moment instead
  // of being polled in a busy loop.
  Clock::time_point accept_again{};
  while (!stopping_) {
    const bool accepting = Clock::now() >= accept_again;
    // fds[0] is the listener (-1 makes poll skip it during a back-off), fds[1] the wake pipe, and
    // fds[i + 2] pairs with incoming[i].
    fds.assign({{accepting ? listen_fd_ : -1, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}});
    Clock::time_point next = accepting ? Clock::time_point::max() : accept_again;
    for (const Incoming& c : incoming) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min({next, c.deadline, c.idle_until});
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up so poll does not wake just before a deadline and spin: 2.3 ms left gives 3.
      // Deadlines already past give 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
    }
    // Any poll failure other than an interrupted call ends the loop.
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping_) break;
    for (size_t i = 0; i < incoming.size(); ++i) {
      // The index pairing still holds here because accepts and removals happen only after this
      // loop.
      if (fds[i + 2].revents == 0) continue;
      Incoming& c = incoming[i];
      const ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (r > 0) {
        c.reader.feed(std::string_view(buf.data(), static_cast<size_t>(r)));
        c.idle_until = Clock::now() + std::chrono::milliseconds(options_.idle_timeout_ms);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.gone = true;
      }
    }
    // When accept fails for lack of descriptors or memory, the listener is left out of the poll
    // set for 100 ms.
    if ((fds[0].revents & POLLIN) && !accept_new(incoming, prefix))
      accept_again = Clock::now() + std::chrono::milliseconds(100);
    const auto now = Clock::now();
    std::erase_if(incoming, [&](Incoming& c) { return settle(c, now); });
  }
  // Connections still mid-request at shutdown are closed without a reply.
  for (const Incoming& c : incoming) ::close(c.fd);
}

bool WorkerServer::accept_new(std::vector<Incoming>& incoming, const std::string& token_prefix) {
  // A bounded number per wake-up, so that a flood of connections cannot keep requests from being read.
  for (int n = 0; n < 64; ++n) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // EAGAIN means the backlog is empty and returns true; only resource exhaustion returns false
    // and starts the back-off.
    if (fd < 0) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    // A peer of another family keeps "?" and shares one per-client count with every such peer.
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
    else if (peer.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
    std::string refused;
    {
      std::lock_guard<std::mutex> g(mu_);
      // operator[] creates a zero entry for a new host; it is erased below if the connection is
      // refused.
      uint32_t& mine = per_client_[host];
      // With the defaults, the 33rd open connection from one address, or the 1025th overall, is
      // refused.
      if (open_ >= options_.max_connections) {
        refused = "worker busy";
      } else if (mine >= options_.max_connections_per_client) {
        refused = "worker busy: too many connections from " + std::string(host);
      } else {
        ++open_;
        ++mine;
      }
      if (mine == 0) per_client_.erase(host);
    }
    if (!refused.empty()) {
      // A refused connection was never counted, so it is closed here without release.
      send_response(fd, error(std::move(refused)));
      ::close(fd);
      continue;
    }
    const auto now = Clock::now();
    // The request deadline counts from accept; the idle deadline is reset each time bytes arrive.
    incoming.push_back(Incoming{fd, host, now + std::chrono::milliseconds(options_.read_timeout_ms),
                                now + std::chrono::milliseconds(options_.idle_timeout_ms),
                                RequestReader(token_prefix)});
  }
  return true;
}

bool WorkerServer::settle(Incoming& c, Clock::time_point now) {
  using State = RequestReader::State;
  const State state = c.reader.state();
  // A connection still reading, present and within both deadlines stays in the list.
  if (state == State::reading && !c.gone && now < c.deadline && now < c.idle_until) return false;
  if (state == State::complete) {
    std::unique_lock<std::mutex> g(mu_);
    if (pending_.size() < options_.queue) {
      // The descriptor and its counts pass to the pool; serve closes and releases it, so this path
      // skips both.
      pending_.push_back(Ready{c.fd, std::move(c.client), c.reader.take_body()});
      g.unlock();
      cv_.notify_one();
      return true;
    }
    g.unlock();
    // The queue is full: the client gets "worker busy" and the connection is closed and released
    // below.
    send_response(c.fd, error("worker busy"));
  } else if (state == State::failed) {
    // Writes on this thread never wait: the socket is non-blocking and a reply this small fits its buffer.
    const std::string& why = c.reader.error();
    // Reader errors that start with "unauthorized" are sent unchanged; any other error gets the
    // "invalid request: " prefix.
    send_response(c.fd, error(why.rfind("unauthorized", 0) == 0 ? why : "invalid request: " + why));
  } else if (!c.gone) {
    send_response(c.fd, error("invalid request: timed out"));
  }
  ::close(c.fd);
  release(c.client);
  return true;
}

void WorkerServer::release(const std::string& client) {
  std::lock_guard<std::mutex> g(mu_);
  --open_;
  if (auto it = per_client_.find(client); it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

void WorkerServer::serve_loop() {
  for (;;) {
    Ready ready;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [&] { return stopping_ || !pending_.empty(); });
      // This returns only when stopping and the queue is empty.
      if (pending_.empty()) return;
      ready = std::move(pending_.front());
      pending_.pop_front();
    }
    serve(std::move(ready));
  }
}

void WorkerServer::serve(Ready ready) {
  // Back to blocking for the reply, bounded so that a client that stops reading frees the thread.
  const int flags = ::fcntl(ready.fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(ready.fd, F_SETFL, flags & ~O_NONBLOCK);
  // For example, read_timeout_ms 30500 gives 30 s and 500000 µs, which bounds each blocking send
  // of the reply.
  timeval tv{static_cast<time_t>(options_.read_timeout_ms / 1000),
             static_cast<suseconds_t>(options_.read_timeout_ms % 1000) * 1000};
  ::setsockopt(ready.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  send_response(ready.fd, answer(ready.body));
  ::close(ready.fd);
  release(ready.client);
}

rpc::Response WorkerServer::answer(const std::string& frame_body) {
  auto json = util::parse_json(frame_body);
  if (!json.is_ok()) return error("invalid request: " + json.message());
  // The token is checked again on the parsed body, beside the reader's check on the raw prefix.
  if (!options_.token.empty()) {
    const util::Json& j = *json;
    const bool has = j.is_object() && j.contains("token") && j["token"].is_string();
    if (!has || !same_secret(j["token"].get<std::string>(), options_.token)) return error("unauthorized");
  }
  auto req = rpc::request_from_json(*json);
  if (!req.is_ok()) return error("invalid request: " + req.message());
  if (std::holds_alternative<rpc::HealthRequest>(*req)) return rpc::OkResponse{"ok", {}};
  // Request has two alternatives, so anything that is not a health request is a segment search.
  return segment_search(std::get<rpc::SegmentSearchRequest>(*req));
}

rpc::Response WorkerServer::segment_search(const rpc::SegmentSearchRequest& req) {
  auto table = core::normalize_table_name(req.table);
  if (!table.is_ok()) return error(table.message());
  const std::string& db = options_.db_path;
  // Another process writes the directory: the state is checked against the manifest at every request.
  const std::shared_ptr<const persist::TableState> state = states_.get_shared(db, *table);
  if (!state->manifest_error().empty()) return error(state->manifest_error());
  if (!state->has_segment_bm25())
    return error("table " + *table + " has no segment BM25 files in this worker's database");
  const uint32_t count = state->segment_count();
  // Segment numbers run from 0 to count − 1; a larger one is an error that names the count.
  if (req.segment >= count)
    return error("segment " + std::to_string(req.segment) + " out of range: table " + *table + " has " +
                 std::to_string(count) + " segments");
  // The same file and the same search as the coordinator's local path for this segment number. A listed
  // segment whose file the state did not see is looked for again (a rebuild does not replace the manifest).
  const auto& bins = state->segment_bm25_bins();
  const auto& segments = state->manifest()->segments;
  std::string path;
  // A file the state already knows is checked for replacement, so a stale cached index is dropped
  // before the search.
  if (req.segment < bins.size() && bins[req.segment]) {
    path = *bins[req.segment];
    forget_if_replaced(path);
  } else if (req.segment < segments.size()) {
    path = persist::segment_bm25_bin_path(db, *table, segments[req.segment]);
  } else {
    // A segment within count but absent from both lists gets an empty OK result rather than an
    // error.
    return rpc::OkResponse{"", core::CandidateSet{}};
  }
  // The query is split as the table's documents were.
  util::Result<core::CandidateSet> found =
      persist::search_segment_bm25_at_path(path, req.query, req.k, caches_.get(), state->tokenizer(),
                                           req.bm25.value_or(sparse::Bm25Params{}));
  if (!found.is_ok()) return error(found.message());
  return rpc::OkResponse{"", std::move(found).value()};
}

void WorkerServer::forget_if_replaced(const std::string& path) {
  struct stat st {};
  // If the file cannot be stat'ed, nothing is recorded and the cache is left as is.
  if (::stat(path.c_str(), &st) != 0) return;
  // The modification time is folded into nanoseconds: seconds × 1e9 + the nanosecond part.
  const std::array<int64_t, 4> id = {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                     static_cast<int64_t>(st.st_size),
                                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> g(files_mu_);
    auto [it, inserted] = file_ids_.try_emplace(path, id);
    // The first sighting of a path only records its identity; an unchanged identity keeps the
    // cached entry.
    if (inserted || it->second == id) return;
    it->second = id;
  }
  // The cache is invalidated under its own write lock, taken after files_mu_ is released.
  auto& cache = caches_->segment_bm25;
  std::unique_lock write(cache.mutex);
  cache.value.invalidate(path);
}

}  // namespace quelmar::distributed
