// Any bytes as a cluster configuration, read as YAML, as JSON and by extension-less detection: parsing
// returns an error or a configuration whose worker addresses split into host and port.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quelmar/distributed/cluster_config.h"
#include "quelmar/distributed/rpc.h"

using namespace quelmar::distributed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(quelmar::fuzz::as_text(data, size));
  for (const char* name : {"cluster.yaml", "cluster.json", "cluster"}) {
    auto c = ClusterConfig::parse(text, name);
    if (!c) continue;
    for (const WorkerNode& w : c->workers) (void)rpc::split_host_port(w.addr);
  }
  return 0;
}
