// The cluster a table's segment BM25 searches may fan out to, read from the file that
// QUELMAR_CLUSTER_CONFIG names (YAML or JSON).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::distributed {

struct WorkerNode {
  std::string id;
  std::string addr;     // host:port, "[v6]:port" for IPv6 literals
  std::string db_path;  // the worker's own database directory
  bool operator==(const WorkerNode&) const = default;
};

struct ClusterConfig {
  std::string coordinator_db;
  std::vector<WorkerNode> workers;
  // Optional: per-call timeouts (otherwise QUELMAR_CLUSTER_CONNECT_TIMEOUT_MS / QUELMAR_CLUSTER_READ_TIMEOUT_MS,
  // then 5 s / 30 s) and the shared secret sent with every request (otherwise QUELMAR_CLUSTER_TOKEN).
  std::optional<uint32_t> connect_timeout_ms;
  std::optional<uint32_t> read_timeout_ms;
  std::string token;

  // The parser is chosen by the file's extension: json, yaml/yml, otherwise YAML then JSON.
  static util::Result<ClusterConfig> load(const std::string& path);
  static util::Result<ClusterConfig> parse(const std::string& text, const std::string& file_name);
  // Absent when the variable is unset or the file cannot be read or parsed: searches then run locally.
  static std::optional<ClusterConfig> from_env();

  bool operator==(const ClusterConfig&) const = default;
};

inline constexpr uint32_t kDefaultConnectTimeoutMs = 5'000;
inline constexpr uint32_t kDefaultReadTimeoutMs = 30'000;

util::Result<ClusterConfig> parse_cluster_yaml(const std::string& text);
util::Result<ClusterConfig> parse_cluster_json(const std::string& text);

}  // namespace quelmar::distributed
