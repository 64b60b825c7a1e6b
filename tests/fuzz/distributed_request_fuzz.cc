// Any bytes as what a peer sends a worker, with and without a token: read whole and in pieces, the
// request ends alike; a whole body is exactly the length its header gives, and a failure says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quelmar/distributed/request_reader.h"
#include "quelmar/distributed/rpc.h"

using namespace quelmar::distributed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = quelmar::fuzz::as_text(data, size);
  for (const std::string token : {std::string(), std::string("s3cret")}) {
    const std::string prefix = token.empty() ? "" : rpc::token_prefix(token);
    RequestReader whole(prefix);
    whole.feed(bytes);
    RequestReader pieces(prefix);
    const size_t step = 1 + size % 7;
    for (size_t at = 0; at < size && pieces.state() == RequestReader::State::reading; at += step)
      pieces.feed(bytes.substr(at, step));
    FUZZ_CHECK(whole.state() == pieces.state());
    FUZZ_CHECK(whole.error() == pieces.error());
    FUZZ_CHECK((whole.state() == RequestReader::State::failed) == !whole.error().empty());
    if (whole.state() == RequestReader::State::complete) {
      const std::string body = whole.take_body();
      FUZZ_CHECK(body == pieces.take_body());
      FUZZ_CHECK(size >= 4 && body.size() == rpc::frame_length(data) && body == bytes.substr(4, body.size()));
    }
  }
  return 0;
}
