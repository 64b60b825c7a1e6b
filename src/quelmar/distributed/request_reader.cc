#include "quelmar/distributed/request_reader.h"

#include <algorithm>

#include "quelmar/distributed/rpc.h"

namespace quelmar::distributed {
namespace {

constexpr std::string_view kTokenMember = "{\"token\":";

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

RequestReader::State RequestReader::fail(std::string message) {
  error_ = std::move(message);
  body_.clear();
  return state_ = State::failed;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  while (state_ == State::reading && !bytes.empty()) {
    if (received_ < 4) {
      const size_t take = std::min<size_t>(4 - header_.size(), bytes.size());
      header_.append(bytes.data(), take);
      received_ += take;
      bytes.remove_prefix(take);
      if (received_ < 4) break;
      length_ = rpc::frame_length(reinterpret_cast<const unsigned char*>(header_.data()));
      if (length_ > rpc::kMaxFrameBytes) return fail("RPC request too large");
    } else {
      // The body grows as its bytes arrive: a length alone never makes the reader reserve 64 MiB.
      const size_t take = std::min<size_t>(length_ - body_.size(), bytes.size());
      body_.append(bytes.data(), take);
      received_ += take;
      bytes.remove_prefix(take);
    }
    if (!prefix_.empty() && !token_checked_) check_token();
    if (state_ == State::reading && received_ >= 4 && body_.size() == length_) state_ = State::complete;
  }
  return state_;
}

void RequestReader::check_token() {
  // A body that opens with the token member is judged on it at once; any other body is an older peer's
  // request, read whole only when short.
  const size_t marker = std::min(body_.size(), kTokenMember.size());
  const bool announces = std::string_view(body_).substr(0, marker) == kTokenMember.substr(0, marker);
  if (announces && marker == kTokenMember.size() && (body_.size() >= prefix_.size() || body_.size() == length_)) {
    token_checked_ = true;
    if (!same_secret(std::string_view(body_).substr(0, prefix_.size()), prefix_)) fail("unauthorized");
    return;
  }
  if (announces && body_.size() < length_) return;  // not decided yet
  token_checked_ = true;
  if (length_ > kLegacyTokenFrameBytes)
    fail("unauthorized: a request longer than " + std::to_string(kLegacyTokenFrameBytes) +
         " bytes must start with its token");
}

}  // namespace quelmar::distributed
