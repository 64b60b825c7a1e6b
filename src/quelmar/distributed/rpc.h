// The cluster wire protocol: one request and one response per TCP connection, each framed as a 4-byte
// little-endian length followed by compact JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/util/json.h"
#include "quelmar/util/status.h"

namespace quelmar::distributed::rpc {

// Larger frames are refused before their body is read.
inline constexpr uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;

struct HealthRequest {};
struct SegmentSearchRequest {
  std::string table;
  uint32_t segment = 0;
  std::string query;
  uint32_t k = 0;
  // The query's own BM25 parameters ("k1" and "b" on the wire, both or neither); none: the defaults.
  std::optional<sparse::Bm25Params> bm25;
};
using Request = std::variant<HealthRequest, SegmentSearchRequest>;

struct OkResponse {
  std::string message;
  core::CandidateSet candidates;
};
struct ErrorResponse {
  std::string message;
};
using Response = std::variant<OkResponse, ErrorResponse>;

// The token, when not empty, rides in every request as its first member "token", so that the compact
// form starts with token_prefix(token) and a worker can check it before it reads the rest.
util::Json request_to_json(const Request& r, const std::string& token = "");
// The first bytes of a compact request carrying `token`: {"token":"<token, JSON-escaped>"
std::string token_prefix(const std::string& token);
util::Result<Request> request_from_json(const util::Json& j);
util::Json response_to_json(const Response& r);
util::Result<Response> response_from_json(const util::Json& j);

using Clock = std::chrono::steady_clock;

// The body length a frame's 4-byte header gives.
inline uint32_t frame_length(const unsigned char* header) {
  return static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
         (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
}

// Framing over a connected socket. With a deadline, a peer that stops sending fails the read once it
// passes ("timed out"); `what` names the frame in the size error ("RPC response too large").
util::Status write_frame(int fd, const std::string& payload);
util::Result<std::string> read_frame(int fd, std::optional<Clock::time_point> deadline = std::nullopt,
                                     std::string_view what = "response");

// Timeouts of one call: connecting, then writing the request and reading the whole response.
struct CallOptions {
  uint32_t connect_timeout_ms = 5'000;
  uint32_t read_timeout_ms = 30'000;
  std::string token;
};

// Connects to `addr` ("host:port" or "[v6]:port"), sends the request and reads the response.
util::Result<Response> call(const std::string& addr, const Request& request, const CallOptions& options = {});

// A connected TCP socket to the first address `addr` resolves to that accepts; the caller closes it.
util::Result<int> connect_tcp(const std::string& addr, uint32_t timeout_ms = 5'000);

// Splits "host:port" or "[v6]:port".
util::Result<std::pair<std::string, std::string>> split_host_port(const std::string& addr);

}  // namespace quelmar::distributed::rpc
