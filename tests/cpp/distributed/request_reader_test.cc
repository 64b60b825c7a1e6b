/*
 * Checks that RequestReader, given a 4-byte length header and a JSON body, ends up complete with
 * the body, still reading, or failed with a fixed message. Each case is built with header, frame
 * and request. One reader gets the whole input and another gets it a byte at a time, and both must
 * agree on state, error and body. When a token is set, the reader gets rpc::token_prefix of it,
 * and a wrong or missing leading token must be refused within the header plus that prefix, not
 * after the whole announced length.
 */
#include "quelmar/distributed/request_reader.h"

#include <gtest/gtest.h>

#include "quelmar/distributed/rpc.h"

namespace quelmar::distributed {
namespace {

// Writes n as four bytes, low byte first; for example, 5 becomes "\x05\0\0\0" and 0x01020304
// becomes "\x04\x03\x02\x01".
std::string header(uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
// Prefixes the body with a header holding its byte count, so the reader sees exactly one complete
// frame.
std::string frame(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }
// The query holds quotes so that the JSON carries escapes, and the token is passed in so each case
// can put the right, wrong or no token into an otherwise identical request.
std::string request(const std::string& token) {
  return util::dump_compact(rpc::request_to_json(rpc::SegmentSearchRequest{"t", 1, "a \"quoted\" query", 5}, token));
}

// Each case is fed whole and then a byte at a time: both end alike, and a refusal comes no later than
// `decided_by` bytes, however many more the frame announces.
TEST(RequestReaderTest, LengthAndTokenAreCheckedAsEarlyAsTheyCanBe) {
  const std::string odd = "se\"cr\\et\x01\xc3\xa9";  // a token that JSON escapes
  const std::string legacy = R"({"method":"health","token":"s3cret"})";
  const std::string long_legacy = R"({"method":"segment_search","query":")" + std::string(70'000, 'q') + "\"}";
  struct Case {
    std::string name, token, bytes;
    RequestReader::State state;
    std::string error;      // when failed
    size_t decided_by = 0;  // when failed: at most this many bytes read
  };
  using S = RequestReader::State;
  // The long-frame cases announce far more bytes than they send, so only an early token check can
  // fail them; reading to the announced length would leave them in reading.
  const std::vector<Case> cases = {
      {"no token", "", frame(request("")) + "trailing bytes", S::complete, "", 0},
      {"empty body", "", header(0), S::complete, "", 0},
      {"too large", "", header(rpc::kMaxFrameBytes + 1) + "{}", S::failed, "RPC request too large", 4},
      {"token first", "s3cret", frame(request("s3cret")), S::complete, "", 0},
      {"escaped token", odd, frame(request(odd)), S::complete, "", 0},
      {"older peer, token last", "s3cret", frame(legacy), S::complete, "", 0},
      {"wrong token, long frame", "s3cret", header(rpc::kMaxFrameBytes) + request("s3creT"), S::failed,
       "unauthorized", 4 + rpc::token_prefix("s3cret").size()},
      {"shorter token", "s3cret", header(60'000'000) + request("s3cre"), S::failed, "unauthorized",
       4 + rpc::token_prefix("s3cret").size()},
      {"wrong escaped token", odd, frame(request(odd + "x")), S::failed, "unauthorized", 0},
      {"long request without token first", "s3cret", frame(long_legacy), S::failed,
       "unauthorized: a request longer than 65536 bytes must start with its token", 4 + 3},
      {"long request, token first", "s3cret", frame(R"({"token":"s3cret",)" + long_legacy.substr(1)),
       S::complete, "", 0},
      {"body shorter than the token", "s3cret", frame(R"({"token":"s3)"), S::failed, "unauthorized", 0},
      {"cut off", "", header(10) + "{\"me", S::reading, "", 0},
  };
  for (const Case& c : cases) {
    // An empty token gives the reader an empty prefix, and the no-token cases expect it to
    // complete without any token check.
    const std::string prefix = c.token.empty() ? "" : rpc::token_prefix(c.token);
    RequestReader whole(prefix);
    EXPECT_EQ(whole.feed(c.bytes), c.state) << c.name << ": " << whole.error();
    RequestReader bytewise(prefix);
    // Counts the bytes given to the byte-wise reader; the loop stops once its state leaves
    // reading, so fed is the point at which it decided.
    size_t fed = 0;
    while (fed < c.bytes.size() && bytewise.state() == S::reading) bytewise.feed(std::string_view(c.bytes).substr(fed++, 1));
    EXPECT_EQ(bytewise.state(), c.state) << c.name;
    EXPECT_EQ(whole.error(), c.error) << c.name;
    EXPECT_EQ(bytewise.error(), c.error) << c.name;
    if (c.state == S::complete) {
      // The expected body is the bytes after the header, cut to the announced length, so the
      // trailing bytes in "no token" must not appear in take_body.
      const std::string body = c.bytes.substr(4, rpc::frame_length(reinterpret_cast<const unsigned char*>(c.bytes.data())));
      EXPECT_EQ(whole.take_body(), body) << c.name;
      EXPECT_EQ(bytewise.take_body(), body) << c.name;
    }
    // Only failures with a nonzero decided_by check how early the refusal came; the others only
    // check that both readers fail alike.
    if (c.state == S::failed && c.decided_by > 0) EXPECT_LE(fed, c.decided_by) << c.name;
  }
}

}  // namespace
}  // namespace quelmar::distributed
