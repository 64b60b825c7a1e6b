/*
 * Parses a cluster configuration from YAML or JSON text into ClusterConfig, and both parsers give
 * errors in the same wording. Each parser reads coordinator_db, then the workers sequence with id,
 * addr and db_path per entry, then the optional timeouts and token, and stops at the first error.
 * parse picks the parser by file extension; with no known extension it tries YAML and then JSON.
 * load reads the file first, and from_env turns any failure into an absent config.
 */
#include "quelmar/distributed/cluster_config.h"

#include <yaml-cpp/yaml.h>

#include <regex>

#include "quelmar/util/ascii.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json_read.h"

namespace quelmar::distributed {
namespace {

namespace jr = util::json_read;

// A plain YAML scalar that resolves to null, a boolean or a number is not a string, as in the JSON form.
std::optional<std::string> plain_scalar_type(const std::string& v) {
  // These patterns follow how an untagged plain YAML scalar is typed. For example, `~`, `true`,
  // `42`, `0x1F` and `.inf` all count as non-strings, while `yes` or `on` match none of them and
  // stay strings.
  static const std::regex kNull("^(~|null|Null|NULL|)$");
  static const std::regex kBool("^(true|True|TRUE|false|False|FALSE)$");
  static const std::regex kInt("^([-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)$");
  static const std::regex kFloat(
      "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  if (std::regex_match(v, kNull)) return "unit value";
  if (std::regex_match(v, kBool)) return "boolean `" + v + "`";
  if (std::regex_match(v, kInt)) return "integer `" + v + "`";
  if (std::regex_match(v, kFloat)) return "floating point `" + v + "`";
  return std::nullopt;
}

// Reads a required string field. A missing or non-scalar node fails, and so does a plain scalar
// that types as null, a boolean or a number.
util::Result<std::string> yaml_string(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n.IsDefined()) return util::err(std::string("missing field `") + key + "`");
  if (!n.IsScalar()) return util::err(std::string("invalid type: ") + (n.IsSequence() ? "sequence" : "map") +
                                      ", expected a string for `" + key + "`");
  const std::string v = n.Scalar();
  // Tag "?" marks a plain, untagged scalar. A quoted scalar carries another tag, so "8080" written
  // in quotes is accepted as the string it spells.
  if (n.Tag() == "?") {
    if (auto t = plain_scalar_type(v)) return util::err("invalid type: " + *t + ", expected a string for `" + key + "`");
  }
  return v;
}

util::Result<std::string> json_string(const util::Json& obj, const char* key) {
  QM_ASSIGN_OR_RETURN(const util::Json* v, jr::field(obj, key));
  return jr::as_string(*v);
}

// Timeouts are whole milliseconds from 1 to one day: 0 would mean "no timeout" to the socket layer.
util::Result<uint32_t> timeout_value(uint64_t v, const char* key) {
  // For example, 0 and 86400001 are rejected, while 86400000 (one day) passes and fits in
  // uint32_t.
  if (v < 1 || v > 86'400'000) return util::err(std::string("`") + key + "` must be between 1 and 86400000 milliseconds");
  return static_cast<uint32_t>(v);
}

util::Status yaml_optional_fields(const YAML::Node& root, ClusterConfig& cfg) {
  // Both timeout keys share one loop, and slot points into cfg. A value is stored only after it
  // passes the range check. An error on the second key returns with the first key already set, but
  // the callers then drop cfg.
  for (auto [key, slot] : {std::pair{"connect_timeout_ms", &cfg.connect_timeout_ms},
                           std::pair{"read_timeout_ms", &cfg.read_timeout_ms}}) {
    const YAML::Node n = root[key];
    // An absent key or an explicit null leaves the field unset, so call_options falls back to the
    // environment and then to the defaults.
    if (!n.IsDefined() || n.IsNull()) continue;
    // Only a scalar can be parsed. A sequence, a map, or text that parse_unsigned_decimal rejects
    // all give the same type error.
    const auto v = n.IsScalar() ? util::parse_unsigned_decimal(n.Scalar()) : std::nullopt;
    if (!v) return util::Status::error(std::string("invalid type: expected an unsigned integer for `") + key + "`");
    QM_ASSIGN_OR_RETURN(uint32_t ms, timeout_value(*v, key));
    *slot = ms;
  }
  // The token is read only when the key is present; otherwise cfg.token stays empty.
  if (root["token"].IsDefined()) {
    QM_ASSIGN_OR_RETURN(cfg.token, yaml_string(root, "token"));
  }
  return util::Status::ok();
}

util::Status json_optional_fields(const util::Json& root, ClusterConfig& cfg) {
  for (auto [key, slot] : {std::pair{"connect_timeout_ms", &cfg.connect_timeout_ms},
                           std::pair{"read_timeout_ms", &cfg.read_timeout_ms}}) {
    // JSON null is skipped as in the YAML form. The value must first be an unsigned integer no
    // larger than UINT32_MAX before the one-day range applies.
    if (!root.contains(key) || root[key].is_null()) continue;
    QM_ASSIGN_OR_RETURN(uint64_t v, jr::as_unsigned(root[key], UINT32_MAX, "u32"));
    QM_ASSIGN_OR_RETURN(uint32_t ms, timeout_value(v, key));
    *slot = ms;
  }
  if (root.contains("token")) {
    QM_ASSIGN_OR_RETURN(cfg.token, json_string(root, "token"));
  }
  return util::Status::ok();
}

// Takes the extension of the file name only, lower-cased. For example, "conf/Cluster.YML" gives
// "yml". A name with no dot, or only a leading dot such as ".yaml", gives no extension and so goes
// to the try-both path.
std::string lower_extension(const std::string& path) {
  const std::string name = util::file_name(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return util::lower_ascii(std::string_view(name).substr(dot + 1));
}

}  // namespace

util::Result<ClusterConfig> parse_cluster_yaml(const std::string& text) {
  // yaml-cpp reports syntax and conversion errors by throwing. The catch turns them into an error
  // result that carries the exception text.
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return util::err("invalid type: expected struct ClusterConfig");
    ClusterConfig cfg;
    QM_ASSIGN_OR_RETURN(cfg.coordinator_db, yaml_string(root, "coordinator_db"));
    const YAML::Node workers = root["workers"];
    if (!workers.IsDefined()) return util::err("missing field `workers`");
    if (!workers.IsSequence()) return util::err("invalid type: expected a sequence for `workers`");
    // Workers keep their file order. The coordinator sends segment s to workers[s mod count], so
    // reordering the file changes which worker serves which segment.
    for (const auto& w : workers) {
      if (!w.IsMap()) return util::err("invalid type: expected struct WorkerNode");
      WorkerNode node;
      QM_ASSIGN_OR_RETURN(node.id, yaml_string(w, "id"));
      QM_ASSIGN_OR_RETURN(node.addr, yaml_string(w, "addr"));
      QM_ASSIGN_OR_RETURN(node.db_path, yaml_string(w, "db_path"));
      cfg.workers.push_back(std::move(node));
    }
    // Optional fields are read after the required ones, so a missing required field is reported
    // first.
    QM_RETURN_IF_ERROR(yaml_optional_fields(root, cfg));
    return cfg;
  } catch (const YAML::Exception& e) {
    return util::err(e.what());
  }
}

util::Result<ClusterConfig> parse_cluster_json(const std::string& text) {
  QM_ASSIGN_OR_RETURN(util::Json root, util::parse_json(text));
  QM_RETURN_IF_ERROR(jr::expect_object(root, "struct ClusterConfig"));
  ClusterConfig cfg;
  QM_ASSIGN_OR_RETURN(cfg.coordinator_db, json_string(root, "coordinator_db"));
  QM_ASSIGN_OR_RETURN(const util::Json* workers, jr::field(root, "workers"));
  QM_RETURN_IF_ERROR(jr::expect_array(*workers, "a sequence"));
  for (const auto& w : *workers) {
    QM_RETURN_IF_ERROR(jr::expect_object(w, "struct WorkerNode"));
    WorkerNode node;
    QM_ASSIGN_OR_RETURN(node.id, json_string(w, "id"));
    QM_ASSIGN_OR_RETURN(node.addr, json_string(w, "addr"));
    QM_ASSIGN_OR_RETURN(node.db_path, json_string(w, "db_path"));
    cfg.workers.push_back(std::move(node));
  }
  QM_RETURN_IF_ERROR(json_optional_fields(root, cfg));
  return cfg;
}

// With no known extension, the YAML result wins whenever it succeeds. Because YAML flow syntax
// accepts most JSON text, JSON files usually parse through YAML here. When both parsers fail, only
// the JSON error is reported.
util::Result<ClusterConfig> ClusterConfig::parse(const std::string& text, const std::string& file_name) {
  const std::string ext = lower_extension(file_name);
  if (ext == "json") return parse_cluster_json(text);
  if (ext == "yaml" || ext == "yml") return parse_cluster_yaml(text);
  auto yaml = parse_cluster_yaml(text);
  if (yaml.is_ok()) return yaml;
  auto json = parse_cluster_json(text);
  if (json.is_ok()) return json;
  return util::err("cluster config parse failed (expected YAML or JSON): " + json.message());
}

util::Result<ClusterConfig> ClusterConfig::load(const std::string& path) {
  QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
  return parse(text, path);
}

// Every failure, whether the variable is unset, the file cannot be read or the text fails to
// parse, yields nullopt, and the error message is discarded.
std::optional<ClusterConfig> ClusterConfig::from_env() {
  const auto path = util::env_string("QUELMAR_CLUSTER_CONFIG");
  if (!path) return std::nullopt;
  auto cfg = load(*path);
  if (!cfg.is_ok()) return std::nullopt;
  return std::move(cfg).value();
}

}  // namespace quelmar::distributed
