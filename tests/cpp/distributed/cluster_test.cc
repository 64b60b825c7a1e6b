/*
 * Tests cluster configuration parsing, the coordinator's fan-out of segment searches to workers,
 * and the RPC framing beneath it. FakeWorker is a loopback TCP server on its own thread: per
 * connection it reads one framed request, records any requested segment under a mutex and answers
 * with a handler's reply, framed or raw. Coordinator::search_segments runs against such workers to
 * check round-robin assignment, merging, per-worker failure and reply checks, while read_frame is
 * fed directly through a socketpair. Tests that set environment variables unset them afterwards,
 * since from_env and call_options read them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "quelmar/distributed/coordinator.h"
#include "quelmar/distributed/rpc.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::distributed {
namespace {

using util::Json;

// Two workers in YAML flow style, shared by the parser and environment tests.
constexpr const char* kYaml =
    "coordinator_db: /tmp/coord\n"
    "workers:\n"
    "  - {id: w0, addr: \"127.0.0.1:7000\", db_path: /tmp/w0}\n"
    "  - {id: w1, addr: \"127.0.0.1:7001\", db_path: /tmp/w1}\n";

TEST(ClusterConfigTest, ParserChosenByExtension) {
  // .conf is not .json, so the text is read as YAML; .YML passes too, while a .json name forces
  // JSON, which this YAML text fails.
  auto conf = ClusterConfig::parse(kYaml, "cluster.conf");
  ASSERT_TRUE(conf.is_ok()) << conf.message();
  ASSERT_EQ(conf->workers.size(), 2u);
  EXPECT_EQ(conf->workers[1], (WorkerNode{"w1", "127.0.0.1:7001", "/tmp/w1"}));
  EXPECT_TRUE(ClusterConfig::parse(kYaml, "cluster.YML").is_ok());
  EXPECT_FALSE(ClusterConfig::parse(kYaml, "cluster.json").is_ok());

  const std::string json = R"({"coordinator_db":"c","workers":[{"id":"a","addr":"h:1","db_path":"d"}]})";
  EXPECT_TRUE(ClusterConfig::parse(json, "cluster.json").is_ok());
  EXPECT_TRUE(ClusterConfig::parse(json, "cluster").is_ok());  // YAML accepts this JSON as flow style

  // An unquoted 5 is a YAML integer and is rejected as an id, the quoted '5' passes, and JSON
  // rejects a numeric id as well.
  auto numeric = ClusterConfig::parse("coordinator_db: c\nworkers:\n  - {id: 5, addr: 'h:1', db_path: d}\n", "c.yaml");
  ASSERT_FALSE(numeric.is_ok());
  EXPECT_NE(numeric.message().find("invalid type: integer `5`"), std::string::npos);
  EXPECT_TRUE(ClusterConfig::parse("coordinator_db: c\nworkers:\n  - {id: '5', addr: 'h:1', db_path: d}\n", "c.yaml").is_ok());
  EXPECT_FALSE(ClusterConfig::parse(R"({"coordinator_db":"c","workers":[{"id":5,"addr":"h","db_path":"d"}]})", "x.json").is_ok());

  // With an unknown extension and text neither parser accepts, the error prefix names both
  // formats.
  auto both = ClusterConfig::parse("workers: [", "cluster.cfg");
  ASSERT_FALSE(both.is_ok());
  EXPECT_EQ(both.message().rfind("cluster config parse failed (expected YAML or JSON): ", 0), 0u);
}

// from_env gives an empty optional rather than an error when the named file fails to parse, is
// missing, or the variable is unset.
TEST(ClusterConfigTest, FromEnvSwallowsFailures) {
  TestDir dir;
  const std::string good = util::join_path(dir.path(), "cluster.conf");
  const std::string bad = util::join_path(dir.path(), "cluster.json");
  ASSERT_TRUE(util::replace_file(good, kYaml, "tmp").is_ok());
  ASSERT_TRUE(util::replace_file(bad, kYaml, "tmp").is_ok());
  ::setenv("QUELMAR_CLUSTER_CONFIG", good.c_str(), 1);
  EXPECT_TRUE(ClusterClient::from_env().has_value());
  ::setenv("QUELMAR_CLUSTER_CONFIG", bad.c_str(), 1);
  EXPECT_FALSE(ClusterClient::from_env().has_value());
  ::setenv("QUELMAR_CLUSTER_CONFIG", util::join_path(dir.path(), "missing.yaml").c_str(), 1);
  EXPECT_FALSE(ClusterConfig::from_env().has_value());
  ::unsetenv("QUELMAR_CLUSTER_CONFIG");
  EXPECT_FALSE(ClusterConfig::from_env().has_value());
}

// A loopback worker that answers `connections` requests with `answer(request)`; raw replies bypass framing.
class FakeWorker {
 public:
  using Handler = std::function<std::string(const rpc::Request&)>;
  // The value-initialised address has port zero, so the kernel picks a free loopback port, which
  // getsockname reads back into addr_.
  FakeWorker(int connections, Handler answer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Accepts at most connections clients, reading one frame and closing after each; a failed
    // accept ends the loop early.
    thread_ = std::thread([this, connections, answer] {
      for (int i = 0; i < connections; ++i) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        auto body = rpc::read_frame(fd);
        if (body.is_ok()) {
          auto req = rpc::request_from_json(*util::parse_json(*body));
          std::lock_guard<std::mutex> g(mu_);
          if (req.is_ok()) {
            // The segment is recorded under mu_ before the reply is sent, so segments() on the
            // test thread sees it once the call has returned.
            if (auto* s = std::get_if<rpc::SegmentSearchRequest>(&*req)) segments_.push_back(s->segment);
            const std::string reply = answer(*req);
            // A RAW: reply skips the 4-byte length prefix that write_frame adds, so tests can send
            // truncated or malformed frames; a bare RAW: sends nothing and closes.
            if (reply.rfind("RAW:", 0) == 0) {
              ::send(fd, reply.data() + 4, reply.size() - 4, MSG_NOSIGNAL);
            } else {
              (void)rpc::write_frame(fd, reply);
            }
          }
        }
        ::close(fd);
      }
    });
  }
  // Shutting down the listening socket makes a pending accept fail, so join returns even when
  // fewer than connections clients came.
  ~FakeWorker() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  std::vector<uint32_t> segments() {
    std::lock_guard<std::mutex> g(mu_);
    return segments_;
  }

 private:
  int listen_fd_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint32_t> segments_;
};

std::string ok_with(const core::CandidateSet& c) {
  return util::dump_compact(rpc::response_to_json(rpc::OkResponse{"", c}));
}

// Ten candidates per segment with ids segment*100 + i and scores falling with i.
std::string ten_for_segment(const rpc::Request& r) {
  const auto& s = std::get<rpc::SegmentSearchRequest>(r);
  core::CandidateSet c;
  // Score is 10 - i plus segment x 0.01: id 400 scores 10.04, above segment 3's 10.03, so segment
  // leaders rank by segment number.
  for (uint32_t i = 0; i < 10; ++i) c.push(s.segment * 100 + i, 10.0f - static_cast<float>(i) + s.segment * 0.01f);
  return ok_with(c);
}

TEST(CoordinatorTest, SegmentsGoRoundRobinAndEveryAnswerIsMerged) {
  // Connection counts match the round-robin share of five segments, one request each: w0 gets
  // three, w1 two.
  FakeWorker w0(3, ten_for_segment), w1(2, ten_for_segment);
  ClusterConfig cfg{"coord", {{"w0", w0.addr(), "d0"}, {"w1", w1.addr(), "d1"}}};
  // The fourth argument is k; segments go to workers in list order, cycling.
  auto r = Coordinator::search_segments(cfg, "docs", "query", 10, {0, 1, 2, 3, 4}, 10);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.workers_asked, 2u);
  EXPECT_EQ(w0.segments(), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(w1.segments(), (std::vector<uint32_t>{1, 3}));
  // All 50 candidates entered the sort, so the best of the last segment leads.
  ASSERT_EQ(r.candidates.size(), 10u);
  EXPECT_EQ(r.candidates.ids[0], 400u);
  EXPECT_EQ(r.candidates.ids[1], 300u);
  // No segments, or a config with no workers, give empty candidates.
  EXPECT_TRUE(Coordinator::search_segments(cfg, "docs", "q", 10, {}, 10).candidates.empty());
  EXPECT_TRUE(Coordinator::search_segments(ClusterConfig{}, "docs", "q", 10, {0}, 10).candidates.empty());
}

TEST(CoordinatorTest, AnErrorResponseFailsThatWorkerOnly) {
  FakeWorker bad(1, [](const rpc::Request&) {
    return util::dump_compact(rpc::response_to_json(rpc::ErrorResponse{"table missing"}));
  });
  FakeWorker good(2, ten_for_segment);
  ClusterConfig cfg{"c", {{"bad", bad.addr(), "d"}, {"good", good.addr(), "d"}}};
  // bad answers segment 0 with an error; segment 2, its next turn, is neither asked of it nor
  // reassigned, so only segments 1 and 3 add their 20 candidates.
  auto r = Coordinator::search_segments(cfg, "t", "q", 10, {0, 1, 2, 3}, 100);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].worker, "bad");
  EXPECT_EQ(r.failures[0].message, "error response: table missing");
  EXPECT_FALSE(r.all_failed());
  EXPECT_EQ(bad.segments().size(), 1u);  // a failed worker is not asked again
  EXPECT_EQ(good.segments(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(r.candidates.size(), 20u);
  for (auto id : r.candidates.ids) EXPECT_TRUE(id / 100 == 1 || id / 100 == 3) << id;
}

// Replies that cannot be trusted each fail their worker; none is an empty success.
TEST(CoordinatorTest, RepliesAreChecked) {
  // Builds a handler returning an ok reply with the raw ids and scores given, bypassing
  // CandidateSet so invalid lists can be sent.
  const auto with = [](std::vector<uint64_t> ids, std::vector<float> scores) {
    return [ids, scores](const rpc::Request&) {
      return util::dump_compact(Json{{"status", "ok"}, {"message", ""}, {"candidates", {{"ids", ids}, {"scores", scores}}}});
    };
  };
  struct Case {
    const char* name;
    FakeWorker::Handler reply;
    const char* expect;
  };
  // closed sends no bytes, so the length read meets end of stream; oversized sends the
  // little-endian length 64 MiB + 1, above the frame limit.
  const Case cases[] = {
      {"closed", [](const rpc::Request&) { return std::string("RAW:"); }, "failed to fill whole buffer"},
      {"not json", [](const rpc::Request&) { return std::string("{nope"); }, "parse"},
      {"oversized", [](const rpc::Request&) { return std::string("RAW:\x01\x00\x00\x04", 8); }, "RPC response too large"},
      {"lengths", with({1, 2}, {1.0f}), "differ in length"},
      {"duplicate", with({3, 3}, {2.0f, 1.0f}), "repeats id 3"},
      {"outside", with({999}, {1.0f}), "outside segment 0"},
      {"too many", with({1, 2, 3, 4}, {4.0f, 3.0f, 2.0f, 1.0f}), "4 candidates for k=3"},
  };
  // Every id below 100 counts as inside the segment, so 999 fails for segment 0.
  const SegmentIdCheck below_100 = [](uint32_t, uint64_t id) { return id < 100; };
  for (const auto& c : cases) {
    FakeWorker w(1, c.reply);
    // k is 3, which the too many case exceeds with four candidates.
    auto r = Coordinator::search_segments(ClusterConfig{"c", {{"w", w.addr(), "d"}}}, "t", "q", 3, {0}, 10, below_100);
    ASSERT_EQ(r.failures.size(), 1u) << c.name;
    EXPECT_TRUE(r.all_failed()) << c.name;
    EXPECT_NE(r.failures[0].message.find(c.expect), std::string::npos) << c.name << ": " << r.failures[0].message;
    EXPECT_TRUE(r.candidates.empty()) << c.name;
  }
  // The same document from two workers: the later worker is the one named.
  FakeWorker a(1, with({5}, {1.0f})), b(1, with({5}, {2.0f}));
  // Segment 0 goes to a and 1 to b; a's entry is kept, and b fails for repeating id 5, so its
  // higher score 2.0 is dropped.
  auto r = Coordinator::search_segments(ClusterConfig{"c", {{"a", a.addr(), "d"}, {"b", b.addr(), "d"}}}, "t", "q", 3,
                                        {0, 1}, 10);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].worker, "b");
  EXPECT_EQ(r.candidates.ids, (std::vector<uint64_t>{5}));
  EXPECT_EQ(r.candidates.scores, (std::vector<float>{1.0f}));
}

// A listening socket that never accepts: the connection completes in the kernel and nothing is answered.
TEST(CoordinatorTest, ASilentWorkerTimesOut) {
  // Port zero again lets the kernel choose; the socket stays open until the end, so connects
  // succeed but no reply comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  FakeWorker good(1, ten_for_segment);
  ClusterConfig cfg{"c", {{"silent", addr, "d"}, {"good", good.addr(), "d"}}};
  // 200 ms bounds the wait; the good worker's ten candidates still arrive and only the silent
  // worker fails.
  cfg.read_timeout_ms = 200;
  auto r = Coordinator::search_segments(cfg, "t", "q", 10, {0, 1}, 10);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].worker, "silent");
  EXPECT_EQ(r.failures[0].message, "timed out");
  EXPECT_EQ(r.candidates.size(), 10u);
  ::close(fd);
}

TEST(CoordinatorTest, TimeoutsAndTokenFromFileThenEnvironment) {
  auto cfg = ClusterConfig::parse(
      "coordinator_db: c\nworkers: []\nconnect_timeout_ms: 250\nread_timeout_ms: 900\ntoken: s3cret\n", "c.yaml");
  ASSERT_TRUE(cfg.is_ok()) << cfg.message();
  // Timeouts and the token all come from the file when it sets them.
  auto o = call_options(*cfg);
  EXPECT_EQ(o.connect_timeout_ms, 250u);
  EXPECT_EQ(o.read_timeout_ms, 900u);
  EXPECT_EQ(o.token, "s3cret");
  auto json = ClusterConfig::parse(R"({"coordinator_db":"c","workers":[],"read_timeout_ms":7})", "c.json");
  ASSERT_TRUE(json.is_ok()) << json.message();
  EXPECT_EQ(json->read_timeout_ms, 7u);
  ::setenv("QUELMAR_CLUSTER_READ_TIMEOUT_MS", "1234", 1);
  ::setenv("QUELMAR_CLUSTER_TOKEN", "from-env", 1);
  // The file's read timeout 7 beats the environment's 1234; connect falls back to the default, and
  // the token, absent from the file, comes from the environment.
  o = call_options(*json);
  EXPECT_EQ(o.read_timeout_ms, 7u);
  EXPECT_EQ(o.connect_timeout_ms, kDefaultConnectTimeoutMs);
  EXPECT_EQ(o.token, "from-env");
  // With no read timeout in the config, the environment value 1234 is used.
  o = call_options(ClusterConfig{});
  EXPECT_EQ(o.read_timeout_ms, 1234u);
  ::unsetenv("QUELMAR_CLUSTER_READ_TIMEOUT_MS");
  ::unsetenv("QUELMAR_CLUSTER_TOKEN");
  // Zero, negative and non-numeric timeouts are each rejected at parse time.
  for (const char* bad : {"read_timeout_ms: 0", "read_timeout_ms: -3", "connect_timeout_ms: soon"}) {
    EXPECT_FALSE(ClusterConfig::parse(std::string("coordinator_db: c\nworkers: []\n") + bad + "\n", "c.yaml").is_ok())
        << bad;
  }
}

TEST(RpcTest, OversizedResponseIsRejectedBeforeItsBody) {
  FakeWorker w(1, [](const rpc::Request&) { return std::string("RAW:\x01\x00\x00\x04", 8); });  // 64 MiB + 1
  // The call fails on the length prefix alone; no body is ever sent.
  auto r = rpc::call(w.addr(), rpc::HealthRequest{});
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message(), "RPC response too large");
}

// Frames as the reader meets them: whole ones of any size read back exactly, including bodies longer than
// its read steps; a body cut short or a length beyond the limit fails.
TEST(RpcTest, FramesReadWholeOrFail) {
  // The claimed length is written as four little-endian bytes ahead of a body that may be shorter
  // than claimed.
  auto frame = [](uint32_t claimed, const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
    return out + body;
  };
  // About 3 MiB with a letter every 4099 bytes, so a chunk that is dropped or read out of place
  // changes the comparison.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;  // empty: an error is expected
    const char* error;
  };
  // Claiming exactly kMaxFrameBytes passes the size check and fails only on the short body, so the
  // limit itself is allowed; one more is refused outright.
  const std::vector<Case> cases = {
      {"small", frame(5, "hello"), "hello", ""},
      {"larger than a read step", frame(static_cast<uint32_t>(big.size()), big), big, ""},
      {"cut short", frame(10, "abc"), "", "failed to fill whole buffer"},
      {"claims the limit, sends little", frame(rpc::kMaxFrameBytes, "abc"), "", "failed to fill whole buffer"},
      {"beyond the limit", frame(rpc::kMaxFrameBytes + 1, "abc"), "", "RPC response too large"},
      {"length cut", std::string("\x05\x00", 2), "", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Writing from its own thread lets the 3 MiB frame exceed the socket buffer without blocking
    // the test; SHUT_WR then gives the reader end of stream in the truncated cases.
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.bytes.size()) {
        const ssize_t w = ::write(fds[1], c.bytes.data() + off, c.bytes.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::shutdown(fds[1], SHUT_WR);
    });
    // The ten-second deadline bounds any case that would otherwise wait forever.
    auto body = rpc::read_frame(fds[0], rpc::Clock::now() + std::chrono::seconds(10));
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (c.body.empty()) {
      ASSERT_FALSE(body.is_ok()) << c.name;
      EXPECT_EQ(body.message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(body.is_ok()) << c.name << ": " << body.message();
      EXPECT_TRUE(*body == c.body) << c.name;
    }
  }
}

TEST(RpcTest, ConnectFailureAndGarbage) {
  // The expected message starts with the address; the test relies on nothing listening on loopback
  // port 1.
  auto refused = rpc::call("127.0.0.1:1", rpc::HealthRequest{});
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.message().rfind("connect 127.0.0.1:1: ", 0), 0u) << refused.message();
  // A status that is neither ok nor error fails the call instead of being read as either.
  FakeWorker w(1, [](const rpc::Request&) { return std::string("{\"status\":\"maybe\",\"message\":\"\"}"); });
  auto r = rpc::call(w.addr(), rpc::HealthRequest{});
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("unknown variant `maybe`"), std::string::npos);
  // The serialised field order is fixed: method, table, segment, query, k.
  EXPECT_EQ(util::dump_compact(rpc::request_to_json(rpc::SegmentSearchRequest{"t", 3, "q", 7})),
            R"({"method":"segment_search","table":"t","segment":3,"query":"q","k":7})");
}

// A query's own BM25 parameters travel with it, as the same 32-bit values; both or neither.
TEST(RpcTest, Bm25ParametersRoundTrip) {
  // 0.1 and 0.3 are not exact in binary, so equality after the round trip shows the 32-bit values
  // come back unchanged.
  const rpc::SegmentSearchRequest sent{"t", 1, "q", 5, sparse::Bm25Params{0.1f, 0.3f}};
  auto back = rpc::request_from_json(rpc::request_to_json(sent));
  ASSERT_TRUE(back.is_ok()) << back.message();
  const auto& got = std::get<rpc::SegmentSearchRequest>(*back);
  ASSERT_TRUE(got.bm25.has_value());
  EXPECT_EQ(got.bm25->k1, 0.1f);
  EXPECT_EQ(got.bm25->b, 0.3f);
  // A request carrying only k1, or one with b as a string, is rejected.
  for (const char* half : {R"({"method":"segment_search","table":"t","segment":0,"query":"q","k":1,"k1":1.5})",
                           R"({"method":"segment_search","table":"t","segment":0,"query":"q","k":1,"b":"x","k1":1})"}) {
    auto parsed = util::parse_json(half);
    ASSERT_TRUE(parsed.is_ok());
    EXPECT_FALSE(rpc::request_from_json(*parsed).is_ok()) << half;
  }
}

}  // namespace
}  // namespace quelmar::distributed
