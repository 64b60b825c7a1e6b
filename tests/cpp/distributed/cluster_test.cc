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

constexpr const char* kYaml =
    "coordinator_db: /tmp/coord\n"
    "workers:\n"
    "  - {id: w0, addr: \"127.0.0.1:7000\", db_path: /tmp/w0}\n"
    "  - {id: w1, addr: \"127.0.0.1:7001\", db_path: /tmp/w1}\n";

TEST(ClusterConfigTest, ParserChosenByExtension) {
  auto conf = ClusterConfig::parse(kYaml, "cluster.conf");
  ASSERT_TRUE(conf.is_ok()) << conf.message();
  ASSERT_EQ(conf->workers.size(), 2u);
  EXPECT_EQ(conf->workers[1], (WorkerNode{"w1", "127.0.0.1:7001", "/tmp/w1"}));
  EXPECT_TRUE(ClusterConfig::parse(kYaml, "cluster.YML").is_ok());
  EXPECT_FALSE(ClusterConfig::parse(kYaml, "cluster.json").is_ok());

  const std::string json = R"({"coordinator_db":"c","workers":[{"id":"a","addr":"h:1","db_path":"d"}]})";
  EXPECT_TRUE(ClusterConfig::parse(json, "cluster.json").is_ok());
  EXPECT_TRUE(ClusterConfig::parse(json, "cluster").is_ok());  // YAML accepts this JSON as flow style

  auto numeric = ClusterConfig::parse("coordinator_db: c\nworkers:\n  - {id: 5, addr: 'h:1', db_path: d}\n", "c.yaml");
  ASSERT_FALSE(numeric.is_ok());
  EXPECT_NE(numeric.message().find("invalid type: integer `5`"), std::string::npos);
  EXPECT_TRUE(ClusterConfig::parse("coordinator_db: c\nworkers:\n  - {id: '5', addr: 'h:1', db_path: d}\n", "c.yaml").is_ok());
  EXPECT_FALSE(ClusterConfig::parse(R"({"coordinator_db":"c","workers":[{"id":5,"addr":"h","db_path":"d"}]})", "x.json").is_ok());

  auto both = ClusterConfig::parse("workers: [", "cluster.cfg");
  ASSERT_FALSE(both.is_ok());
  EXPECT_EQ(both.message().rfind("cluster config parse failed (expected YAML or JSON): ", 0), 0u);
}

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
    thread_ = std::thread([this, connections, answer] {
      for (int i = 0; i < connections; ++i) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        auto body = rpc::read_frame(fd);
        if (body.is_ok()) {
          auto req = rpc::request_from_json(*util::parse_json(*body));
          std::lock_guard<std::mutex> g(mu_);
          if (req.is_ok()) {
            if (auto* s = std::get_if<rpc::SegmentSearchRequest>(&*req)) segments_.push_back(s->segment);
            const std::string reply = answer(*req);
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
  for (uint32_t i = 0; i < 10; ++i) c.push(s.segment * 100 + i, 10.0f - static_cast<float>(i) + s.segment * 0.01f);
  return ok_with(c);
}

TEST(CoordinatorTest, SegmentsGoRoundRobinAndMergeUnderTheCap) {
  FakeWorker w0(3, ten_for_segment), w1(2, ten_for_segment);
  ClusterConfig cfg{"coord", {{"w0", w0.addr(), "d0"}, {"w1", w1.addr(), "d1"}}};
  auto r = Coordinator::search_segments(cfg, "docs", "query", 10, {0, 1, 2, 3, 4});
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(w0.segments(), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(w1.segments(), (std::vector<uint32_t>{1, 3}));
  ASSERT_EQ(r->size(), 10u);
  // Only the first 40 received (segments 0..3) entered the sort: segment 4 never appears.
  for (auto id : r->ids) EXPECT_LT(id, 400u);
  EXPECT_EQ(r->ids[0], 300u);  // the highest score among the first 40
  EXPECT_TRUE(Coordinator::search_segments(cfg, "docs", "q", 10, {})->empty());
  EXPECT_TRUE(Coordinator::search_segments(ClusterConfig{}, "docs", "q", 10, {0})->empty());
}

TEST(CoordinatorTest, ErrorsStopTheFanOut) {
  FakeWorker w(1, [](const rpc::Request&) {
    return util::dump_compact(rpc::response_to_json(rpc::ErrorResponse{"table missing"}));
  });
  auto r = Coordinator::search_segments(ClusterConfig{"c", {{"w", w.addr(), "d"}}}, "t", "q", 5, {0, 1});
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message(), "table missing");
  EXPECT_EQ(w.segments().size(), 1u);
}

TEST(RpcTest, OversizedResponseIsRejectedBeforeItsBody) {
  FakeWorker w(1, [](const rpc::Request&) { return std::string("RAW:\x01\x00\x00\x04", 8); });  // 64 MiB + 1
  auto r = rpc::call(w.addr(), rpc::HealthRequest{});
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.message(), "RPC response too large");
}

TEST(RpcTest, ConnectFailureAndGarbage) {
  auto refused = rpc::call("127.0.0.1:1", rpc::HealthRequest{});
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.message().rfind("connect 127.0.0.1:1: ", 0), 0u) << refused.message();
  FakeWorker w(1, [](const rpc::Request&) { return std::string("{\"status\":\"maybe\",\"message\":\"\"}"); });
  auto r = rpc::call(w.addr(), rpc::HealthRequest{});
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.message().find("unknown variant `maybe`"), std::string::npos);
  EXPECT_EQ(util::dump_compact(rpc::request_to_json(rpc::SegmentSearchRequest{"t", 3, "q", 7})),
            R"({"method":"segment_search","table":"t","segment":3,"query":"q","k":7})");
}

}  // namespace
}  // namespace quelmar::distributed
