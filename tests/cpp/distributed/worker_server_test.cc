/*
 * Starts a real WorkerServer on a temporary database directory and talks to it through rpc::call,
 * raw sockets, or the in-process answer method. The tests check that health requests succeed and
 * that malformed, unknown or bad-table requests come back as ErrorResponse messages while the
 * server keeps serving. They check that oversized or cut-off frames get an error frame, that a set
 * token must match exactly, and that start refuses a non-loopback host unless remote access is
 * allowed and a token is given.
 */
#include "quelmar/distributed/worker_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::distributed {
namespace {

// Returns the ErrorResponse message, or "(ok)" for any other response variant, so a success never
// matches an expected error substring.
std::string error_of(const rpc::Response& r) {
  const auto* e = std::get_if<rpc::ErrorResponse>(&r);
  return e ? e->message : "(ok)";
}

// The 300 ms read timeout lets the cut-off frame case get its timeout reply quickly. On failure
// this records a test failure and returns nullptr, which callers check with ASSERT_TRUE.
std::unique_ptr<WorkerServer> start(const std::string& db, std::string token = "") {
  WorkerOptions o;
  o.db_path = db;
  o.token = std::move(token);
  o.threads = 2;
  o.read_timeout_ms = 300;
  auto s = WorkerServer::start(o);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return s.is_ok() ? std::move(s).value() : nullptr;
}

TEST(WorkerServerTest, AnswersHealthAndRefusesBadRequests) {
  TestDir dir;
  auto server = start(dir.path());
  ASSERT_TRUE(server);
  auto health = rpc::call(server->address(), rpc::HealthRequest{});
  ASSERT_TRUE(health.is_ok()) << health.message();
  EXPECT_TRUE(std::holds_alternative<rpc::OkResponse>(*health));

  struct Case {
    std::string body;
    std::string expect;
  };
  const Case cases[] = {
      {"{not json", "invalid request: "},
      {"[1,2]", "invalid request: "},
      {R"({"method":"drop_all"})", "unknown variant `drop_all`"},
      {R"({"method":"segment_search","table":"t","segment":-1,"query":"q","k":1})", "invalid request: "},
      {R"({"method":"segment_search","table":"../etc","segment":0,"query":"q","k":1})", "table"},
      {R"({"method":"segment_search","table":"a/b","segment":0,"query":"q","k":1})", "table"},
      {R"({"method":"segment_search","table":"missing","segment":0,"query":"q","k":1})",
       "table missing has no segment BM25 files"},
  };
  for (const auto& c : cases) {
    // answer takes the raw body with no framing or socket, and the expectation is a substring of
    // the message, so "table" accepts any wording that names the table problem.
    const std::string msg = error_of(server->answer(c.body));
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.body << " -> " << msg;
  }
  // The worker kept serving through all of it.
  EXPECT_TRUE(rpc::call(server->address(), rpc::HealthRequest{}).is_ok());
  server->stop();
  // After stop, a call with the empty token in its options must fail outright rather than get a
  // reply.
  EXPECT_FALSE(rpc::call(server->address(), rpc::HealthRequest{}, {200, 200, ""}).is_ok());
}

TEST(WorkerServerTest, OversizedAndCutOffFramesGetAnErrorAndTheWorkerLives) {
  TestDir dir;
  auto server = start(dir.path());
  ASSERT_TRUE(server);
  // The first prefix is only a header announcing 0x04000001 bytes. The second announces 16 bytes
  // but sends only "{", so the server must either refuse the size or wait until its read timeout.
  for (const std::string prefix : {std::string("\x01\x00\x00\x04", 4), std::string("\x10\x00\x00\x00{", 5)}) {
    auto fd = rpc::connect_tcp(server->address());
    ASSERT_TRUE(fd.is_ok()) << fd.message();
    ASSERT_EQ(::send(*fd, prefix.data(), prefix.size(), MSG_NOSIGNAL), static_cast<ssize_t>(prefix.size()));
    auto reply = rpc::read_frame(*fd, rpc::Clock::now() + std::chrono::seconds(5));
    ::close(*fd);
    ASSERT_TRUE(reply.is_ok()) << reply.message();
    auto resp = rpc::response_from_json(*util::parse_json(*reply));
    ASSERT_TRUE(resp.is_ok());
    const std::string msg = error_of(*resp);
    // Either message is accepted for both prefixes; the test only requires an error frame in reply
    // instead of a dropped connection.
    EXPECT_TRUE(msg.find("RPC request too large") != std::string::npos || msg.find("timed out") != std::string::npos)
        << msg;
  }
  // A health call after both bad connections shows that neither one stopped the server.
  EXPECT_TRUE(rpc::call(server->address(), rpc::HealthRequest{}).is_ok());
}

TEST(WorkerServerTest, TokenIsRequiredWhenSet) {
  TestDir dir;
  auto server = start(dir.path(), "s3cret");
  ASSERT_TRUE(server);
  // Each token differs from "s3cret": empty, a prefix, one character longer, or only in case. The
  // server still sends a proper reply, so the call succeeds and carries "unauthorized".
  for (const std::string token : {"", "s3cre", "s3cret!", "S3CRET"}) {
    auto r = rpc::call(server->address(), rpc::HealthRequest{}, {1000, 1000, token});
    ASSERT_TRUE(r.is_ok()) << r.message();
    EXPECT_EQ(error_of(*r), "unauthorized") << token;
  }
  auto ok = rpc::call(server->address(), rpc::HealthRequest{}, {1000, 1000, "s3cret"});
  ASSERT_TRUE(ok.is_ok());
  EXPECT_TRUE(std::holds_alternative<rpc::OkResponse>(*ok));
}

TEST(WorkerServerTest, ListensOnLoopbackUnlessAllowedWithAToken) {
  TestDir dir;
  WorkerOptions o;
  o.db_path = dir.path();
  o.host = "0.0.0.0";
  // Binding every interface is refused by default. With allow_remote set it is still refused until
  // a token is set. A loopback host with a database path that does not exist also fails to start.
  auto refused = WorkerServer::start(o);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_NE(refused.message().find("only loopback"), std::string::npos);
  o.allow_remote = true;
  auto no_token = WorkerServer::start(o);
  ASSERT_FALSE(no_token.is_ok());
  EXPECT_NE(no_token.message().find("requires a shared token"), std::string::npos);
  o.db_path = util::join_path(dir.path(), "absent");
  o.host = "127.0.0.1";
  EXPECT_FALSE(WorkerServer::start(o).is_ok());
  // Any 127.x.y.z address, ::1 and the name localhost count as loopback; wildcard, private and
  // public names do not.
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"0.0.0.0", "10.0.0.1", "::", "example.org"}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace quelmar::distributed
