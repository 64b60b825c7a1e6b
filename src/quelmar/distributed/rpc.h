// The cluster wire protocol: one request and one response per TCP connection, each framed as a 4-byte
// little-endian length followed by compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quelmar/core/candidate_set.h"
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

util::Json request_to_json(const Request& r);
util::Result<Request> request_from_json(const util::Json& j);
util::Json response_to_json(const Response& r);
util::Result<Response> response_from_json(const util::Json& j);

// Framing over a connected socket.
util::Status write_frame(int fd, const std::string& payload);
util::Result<std::string> read_frame(int fd);

// Connects to `addr` ("host:port" or "[v6]:port"), sends the request and reads the response.
util::Result<Response> call(const std::string& addr, const Request& request);

// A connected TCP socket to the first address `addr` resolves to that accepts; the caller closes it.
util::Result<int> connect_tcp(const std::string& addr);

}  // namespace quelmar::distributed::rpc
