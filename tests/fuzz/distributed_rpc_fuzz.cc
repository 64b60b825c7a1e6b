// Any bytes as what a worker sends back, read as the coordinator reads a reply: a frame from a socket,
// JSON, then the response. Each step returns an error or a value; an ok response carries one score per
// id, and written again reads back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "quelmar/distributed/rpc.h"
#include "quelmar/util/json.h"

using namespace quelmar::distributed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket pair holds this much without a reader, so one thread can write all of it first.
  size = std::min<size_t>(size, 60000);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  size_t off = 0;
  while (off < size) {
    const ssize_t w = ::write(fds[1], data + off, size - off);
    FUZZ_CHECK(w > 0);
    off += static_cast<size_t>(w);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto body = rpc::read_frame(fds[0], rpc::Clock::now() + std::chrono::seconds(5));
  ::close(fds[0]);
  ::close(fds[1]);
  if (!body) return 0;
  FUZZ_CHECK(body->size() + 4 <= size);
  auto j = quelmar::util::parse_json(*body);
  if (!j) return 0;
  auto r = rpc::response_from_json(*j);
  if (!r) return 0;
  if (const auto* ok = std::get_if<rpc::OkResponse>(&*r)) FUZZ_CHECK(ok->candidates.ids.size() == ok->candidates.scores.size());
  const std::string once = quelmar::util::dump_compact(rpc::response_to_json(*r));
  auto again = rpc::response_from_json(*quelmar::util::parse_json(once));
  FUZZ_CHECK(again.is_ok());
  FUZZ_CHECK(quelmar::util::dump_compact(rpc::response_to_json(*again)) == once);
  return 0;
}
