// A worker's view of one request frame as its bytes arrive (the sockets are non-blocking, so a slow or
// idle peer holds no thread): the length is checked once its 4 bytes are in, and with a token the
// start of the body is checked before the rest of it is read.
//
// A request that carries the token puts the member "token" first, in compact JSON
// (`{"token":"<secret>",...}`, see rpc::token_prefix), so that the first bytes of the body decide.
// Requests of older peers put it elsewhere; they are still read, but only while their frame is at most
// kLegacyTokenFrameBytes, and then judged on the whole JSON as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelmar::distributed {

// The largest request of a token-protected worker whose body does not start with its token.
inline constexpr uint32_t kLegacyTokenFrameBytes = 64u * 1024u;

// Compares every byte whatever the first difference, so the reply time says nothing about the secret.
bool same_secret(std::string_view given, std::string_view expected);

class RequestReader {
 public:
  enum class State { reading, complete, failed };

  // `token_prefix`: the bytes a request must start with (rpc::token_prefix), empty without a token.
  explicit RequestReader(std::string token_prefix) : prefix_(std::move(token_prefix)) {}

  // Takes the next bytes of the connection; bytes past the end of the frame are ignored (one request
  // per connection).
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Whether any byte has arrived.
  bool started() const { return received_ > 0; }
  // The frame body once complete.
  std::string take_body() { return std::move(body_); }
  // Why the request failed: "RPC request too large", "unauthorized" or its variant for long requests.
  const std::string& error() const { return error_; }

 private:
  State fail(std::string message);
  // Checks the body's first bytes against the token once enough of them are in.
  void check_token();

  std::string prefix_;
  State state_ = State::reading;
  uint64_t received_ = 0;
  std::string header_;  // the length's 4 bytes as they arrive
  uint32_t length_ = 0;
  bool token_checked_ = false;
  std::string body_;
  std::string error_;
};

}  // namespace quelmar::distributed
