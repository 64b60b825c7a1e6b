// Any bytes as an index blob, dispatched on its magic (QVM1, QHM1, QDA1, QTQ1, QQM1): decoding returns an
// error or a value that the readers' next steps (lookups, graph searches, quantized scoring) can use
// without reading outside it, and that encodes to bytes which decode and encode the same again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quelmar/dense/diskann.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/index_blob.h"
#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/dense/turboquant.h"
#include "quelmar/dense/vector_snapshot.h"

using namespace quelmar::dense;

namespace {

constexpr size_t kMaxVectors = 64;

// encode(decode(encode(v))) == encode(v): what a reader accepted survives being written again.
template <typename T, typename Encode, typename Decode>
void check_round_trip(const T& value, Encode encode, Decode decode) {
  auto once = encode(value);
  if (!once) return;  // too large for the 32-bit archive fields
  auto back = decode(*once);
  FUZZ_CHECK(back.is_ok());
  auto twice = encode(*back);
  FUZZ_CHECK(twice.is_ok() && *twice == *once);
}

void check_graph(const HnswIndex& g) {
  const std::set<uint64_t> ids(g.ids().begin(), g.ids().end());
  const std::vector<float> query(g.dim(), 0.5f);
  const auto got = g.search(query, 5);
  FUZZ_CHECK(got.size() <= 5);
  for (uint64_t id : got.ids) FUZZ_CHECK(ids.count(id) == 1);
  for (size_t n = 0; n < std::min(g.size(), kMaxVectors); ++n)
    for (uint32_t m : g.neighbors(n)) FUZZ_CHECK(m < g.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = quelmar::fuzz::as_text(data, size);
  const std::string_view magic = bytes.substr(0, 4);
  if (magic == blob::kVectorSnapshotMagic) {
    auto s = vector_snapshot::decode_snapshot(bytes);
    if (!s) return 0;
    auto map = s->to_map();
    FUZZ_CHECK(map.is_ok() == s->is_complete());
    if (map) FUZZ_CHECK(map->size() <= s->ids.size());
    check_round_trip(*s, vector_snapshot::encode_snapshot, vector_snapshot::decode_snapshot);
  } else if (magic == blob::kHnswMagic) {
    auto g = hnsw::decode_index(bytes);
    if (!g) return 0;
    check_graph(*g);
    check_round_trip(*g, hnsw::encode_index, hnsw::decode_index);
  } else if (magic == blob::kDiskAnnMagic) {
    auto g = diskann::decode_index(bytes);
    if (!g) return 0;
    check_graph(*g);
    check_round_trip(*g, diskann::encode_index, diskann::decode_index);
  } else if (magic == blob::kTurboQuantMagic) {
    auto s = turboquant::decode_snapshot(bytes);
    if (!s) return 0;
    FUZZ_CHECK(s->check().is_ok());
    const std::vector<float> query(s->dim, 0.25f);
    const std::vector<float> rotated = s->rotate_query(query);
    FUZZ_CHECK(rotated.size() == s->padded_dim);
    for (size_t v = 0; v < std::min(s->size(), kMaxVectors); ++v) (void)s->adc_dot(rotated, v);
    check_round_trip(*s, turboquant::encode_snapshot, turboquant::decode_snapshot);
  } else if (magic == blob::kQuantMagic) {
    auto s = quant::decode_snapshot(bytes);
    if (!s) return 0;
    for (size_t i = 0; i < std::min(s->ids.size(), kMaxVectors); ++i) {
      auto v = s->decompress_vector(i);
      if (v) FUZZ_CHECK(v->size() == s->dim);
    }
    check_round_trip(*s, quant::encode_snapshot, quant::decode_snapshot);
  } else {
    // Every other magic is refused by every decoder.
    FUZZ_CHECK(!vector_snapshot::decode_snapshot(bytes).is_ok());
    FUZZ_CHECK(!hnsw::decode_index(bytes).is_ok());
  }
  return 0;
}
