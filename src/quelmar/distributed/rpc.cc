/*
 * Client side of the cluster RPC: JSON encoding of requests and responses, length-prefixed frames
 * over TCP, and a connect, send and receive call bounded by timeouts. call connects through
 * connect_tcp under the connect timeout, sets a send timeout, and writes one frame holding the
 * compact JSON request. It then reads one reply frame under a deadline of read_timeout_ms and
 * parses and validates the reply. A frame is a 4-byte length written low byte first, then the
 * body, with kMaxFrameBytes checked when writing and when reading. Once connected, the Socket
 * guard closes the descriptor on every return path.
 */
#include "quelmar/distributed/rpc.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quelmar/util/files.h"
#include "quelmar/util/json_read.h"

namespace quelmar::distributed::rpc {
namespace {

namespace jr = util::json_read;
using util::Json;

// send may write only part of the buffer, so the loop advances past w bytes and retries.
// MSG_NOSIGNAL makes a closed peer produce an EPIPE error instead of a SIGPIPE that would end the
// process.
util::Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A send timeout on the socket shows as EAGAIN: the peer stopped reading.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return util::Status::error("timed out");
      return util::Status::error(util::os_error_text(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return util::Status::ok();
}

// Milliseconds left before the deadline (at least 0); -1 (wait for ever) without one.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The value is clamped to INT32_MAX because poll takes an int timeout. A result of 0 makes poll
  // return at once, which reports "timed out" when nothing is ready.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

// Waits until fd is ready for `events`; "timed out" once the deadline passes.
util::Status wait_ready(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The timeout is recomputed on each pass, so retrying after EINTR never waits past the
    // deadline.
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return util::Status::ok();
    if (rc == 0) return util::Status::error("timed out");
    if (errno != EINTR) return util::Status::error(util::os_error_text(errno));
  }
}

util::Status read_exact(int fd, char* p, size_t n, std::optional<Clock::time_point> deadline) {
  while (n > 0) {
    // Without a deadline recv simply blocks; with one, poll bounds each wait so a silent peer ends
    // in "timed out".
    if (deadline) QM_RETURN_IF_ERROR(wait_ready(fd, POLLIN, deadline));
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return util::Status::error(util::os_error_text(errno));
    }
    // recv returning 0 means the peer closed the connection before n bytes arrived.
    if (r == 0) return util::Status::error("failed to fill whole buffer");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return util::Status::ok();
}

// Owns one descriptor and closes it on destruction. Copying is deleted so the descriptor is closed
// exactly once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Json request_to_json(const Request& r, const std::string& token) {
  Json j = Json::object();
  if (!token.empty()) j["token"] = token;
  // Any alternative other than HealthRequest is read as a SegmentSearchRequest.
  if (std::holds_alternative<HealthRequest>(r)) {
    j["method"] = "health";
  } else {
    const auto& s = std::get<SegmentSearchRequest>(r);
    j["method"] = "segment_search";
    j["table"] = s.table;
    j["segment"] = s.segment;
    j["query"] = s.query;
    j["k"] = s.k;
    // k1 and b are sent only together, and only when the query carries its own BM25 parameters.
    if (s.bm25) {
      j["k1"] = s.bm25->k1;
      j["b"] = s.bm25->b;
    }
  }
  return j;
}

// The bytes a token-protected worker expects a serialized request to start with. dump_compact
// quotes and escapes the token, so the token abc gives {"token":"abc".
std::string token_prefix(const std::string& token) { return "{\"token\":" + util::dump_compact(Json(token)); }

util::Result<Request> request_from_json(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "internally tagged enum Request"));
  QM_ASSIGN_OR_RETURN(const Json* method, jr::field(j, "method"));
  QM_ASSIGN_OR_RETURN(std::string m, jr::as_string(*method));
  // A health request needs no field besides method.
  if (m == "health") return Request{HealthRequest{}};
  if (m != "segment_search") return util::err("unknown variant `" + m + "`, expected `health` or `segment_search`");
  SegmentSearchRequest s;
  QM_ASSIGN_OR_RETURN(const Json* table, jr::field(j, "table"));
  QM_ASSIGN_OR_RETURN(s.table, jr::as_string(*table));
  QM_ASSIGN_OR_RETURN(const Json* segment, jr::field(j, "segment"));
  // Values above UINT32_MAX are rejected before the narrowing cast, so the cast loses no bits.
  QM_ASSIGN_OR_RETURN(uint64_t seg, jr::as_unsigned(*segment, UINT32_MAX, "u32"));
  s.segment = static_cast<uint32_t>(seg);
  QM_ASSIGN_OR_RETURN(const Json* query, jr::field(j, "query"));
  QM_ASSIGN_OR_RETURN(s.query, jr::as_string(*query));
  QM_ASSIGN_OR_RETURN(const Json* k, jr::field(j, "k"));
  QM_ASSIGN_OR_RETURN(uint64_t kk, jr::as_unsigned(*k, UINT32_MAX, "u32"));
  s.k = static_cast<uint32_t>(kk);
  // If either k1 or b is present, both are required; a request carrying only one fails on the
  // missing field.
  if (j.contains("k1") || j.contains("b")) {
    QM_ASSIGN_OR_RETURN(const Json* k1, jr::field(j, "k1"));
    QM_ASSIGN_OR_RETURN(const Json* b, jr::field(j, "b"));
    QM_ASSIGN_OR_RETURN(const double k1_value, jr::as_number(*k1));
    QM_ASSIGN_OR_RETURN(const double b_value, jr::as_number(*b));
    // Both values are narrowed from double to float to match Bm25Params.
    s.bm25 = sparse::Bm25Params{static_cast<float>(k1_value), static_cast<float>(b_value)};
  }
  return Request{std::move(s)};
}

Json response_to_json(const Response& r) {
  Json j = Json::object();
  if (const auto* ok = std::get_if<OkResponse>(&r)) {
    j["status"] = "ok";
    j["message"] = ok->message;
    j["candidates"] = core::to_json(ok->candidates);
  } else {
    j["status"] = "error";
    j["message"] = std::get<ErrorResponse>(r).message;
  }
  return j;
}

util::Result<Response> response_from_json(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "internally tagged enum Response"));
  QM_ASSIGN_OR_RETURN(const Json* status, jr::field(j, "status"));
  QM_ASSIGN_OR_RETURN(std::string st, jr::as_string(*status));
  QM_ASSIGN_OR_RETURN(const Json* message, jr::field(j, "message"));
  QM_ASSIGN_OR_RETURN(std::string msg, jr::as_string(*message));
  // An error response needs only status and message; candidates are read only for "ok".
  if (st == "error") return Response{ErrorResponse{std::move(msg)}};
  if (st != "ok") return util::err("unknown variant `" + st + "`, expected `ok` or `error`");
  QM_ASSIGN_OR_RETURN(const Json* cands, jr::field(j, "candidates"));
  QM_ASSIGN_OR_RETURN(core::CandidateSet c, core::candidate_set_from_json(*cands));
  // The same length rule check_reply applies, enforced here as well so a malformed ok reply never
  // becomes a Response.
  if (c.ids.size() != c.scores.size()) return util::err("candidate ids and scores differ in length");
  return Response{OkResponse{std::move(msg), std::move(c)}};
}

util::Status write_frame(int fd, const std::string& payload) {
  // Oversized payloads are refused before any byte is written, so the peer never receives a
  // partial frame.
  if (payload.size() > kMaxFrameBytes) return util::Status::error("RPC request too large");
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // For example, a 300-byte payload (0x12C) gives the length bytes 0x2C, 0x01, 0x00, 0x00.
  const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  QM_RETURN_IF_ERROR(write_all(fd, len, 4));
  return write_all(fd, payload.data(), payload.size());
}

util::Result<std::string> read_frame(int fd, std::optional<Clock::time_point> deadline, std::string_view what) {
  unsigned char len[4];
  QM_RETURN_IF_ERROR(read_exact(fd, reinterpret_cast<char*>(len), 4, deadline));
  const uint32_t n = frame_length(len);
  // The error names the frame by `what`, so a reply and a request over the limit are told apart.
  if (n > kMaxFrameBytes) return util::err("RPC " + std::string(what) + " too large");
  // The body grows as its bytes arrive: a length prefix alone never makes the reader reserve 64 MiB.
  constexpr size_t kChunk = 1u << 20;
  std::string body;
  // For example, a body of 2.5 MiB is read in steps of 1 MiB, 1 MiB and 0.5 MiB, each extending
  // the string just before its bytes are read.
  while (body.size() < n) {
    const size_t at = body.size();
    const size_t step = std::min<size_t>(kChunk, n - at);
    body.resize(at + step);
    QM_RETURN_IF_ERROR(read_exact(fd, body.data() + at, step, deadline));
  }
  return body;
}

util::Result<std::pair<std::string, std::string>> split_host_port(const std::string& addr) {
  // In the bracketed form, "[::1]:9000" gives host ::1 and port 9000. A bracket with no "]:" after
  // it is an error.
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find("]:");
    if (close == std::string::npos) return util::err("invalid socket address");
    return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  // rfind splits at the last colon, so "db1:9000" gives host db1 and port 9000. Empty parts are
  // not rejected here; getaddrinfo judges them.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return util::err("invalid socket address");
  return std::pair{addr.substr(0, colon), addr.substr(colon + 1)};
}

namespace {

// A non-blocking connect bounded by the deadline; the socket is left blocking again on success.
util::Status connect_within(int fd, const sockaddr* a, socklen_t len, Clock::time_point deadline) {
  // The original flags are kept so blocking mode can be restored once connected. The later reads
  // and writes are blocking calls bounded by poll and SO_SNDTIMEO.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return util::Status::error(util::os_error_text(errno));
  if (::connect(fd, a, len) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect. Writability then signals
    // completion, and SO_ERROR tells whether the connect succeeded.
    if (errno != EINPROGRESS) return util::Status::error(util::os_error_text(errno));
    QM_RETURN_IF_ERROR(wait_ready(fd, POLLOUT, deadline));
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) return util::Status::error(util::os_error_text(so_error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return util::Status::error(util::os_error_text(errno));
  return util::Status::ok();
}

}  // namespace

util::Result<int> connect_tcp(const std::string& addr, uint32_t timeout_ms) {
  auto parts = split_host_port(addr);
  if (!parts.is_ok()) return util::err("connect " + addr + ": " + parts.message());
  const auto& [host, port] = *parts;
  // One deadline covers all resolved addresses together, so a slow first address leaves less time
  // for the ones after it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return util::err("connect " + addr + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "could not resolve to any address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = util::os_error_text(errno);
      continue;
    }
    const auto st = connect_within(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    // On the first successful connect the loop stops with fd still open; that fd is returned to
    // the caller, who must close it.
    if (st.is_ok()) break;
    last_error = st.message();
    ::close(fd);
    // Resetting fd to -1 after each failure means fd < 0 after the loop shows that every address
    // failed, with last_error holding the last attempt's reason.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return util::err("connect " + addr + ": " + last_error);
  return fd;
}

util::Result<Response> call(const std::string& addr, const Request& request, const CallOptions& options) {
  QM_ASSIGN_OR_RETURN(int fd, connect_tcp(addr, options.connect_timeout_ms));
  Socket sock(fd);
  // The read deadline starts right after connect, so time spent sending also uses it up. The same
  // milliseconds bound each send through SO_SNDTIMEO; for example, 1500 becomes 1 s and 500000 µs.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.read_timeout_ms);
  // Bounds a send that a peer stops draining; reads are bounded by the deadline itself.
  timeval tv{static_cast<time_t>(options.read_timeout_ms / 1000), static_cast<suseconds_t>(options.read_timeout_ms % 1000) * 1000};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  QM_RETURN_IF_ERROR(write_frame(sock.fd(), util::dump_compact(request_to_json(request, options.token))));
  QM_ASSIGN_OR_RETURN(std::string body, read_frame(sock.fd(), deadline));
  QM_ASSIGN_OR_RETURN(Json j, util::parse_json(body));
  // JSON or field errors become the call's error. An ErrorResponse counts as success at this level
  // and is left for the caller to inspect.
  return response_from_json(j);
}

}  // namespace quelmar::distributed::rpc
