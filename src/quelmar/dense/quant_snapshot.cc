/*
 * Quantizes each vector to one byte per component against its own minimum and step, serializes the
 * result as the QQM1 archive blob and decodes it back. from_pairs fixes the dim from the first
 * pair and rejects any other length. decompress_vector rebuilds one vector by position through the
 * SIMD block kernel. decode_snapshot checks only the container and the list layout;
 * decompress_vector checks list lengths against a position.
 */
#include "quelmar/dense/quant_snapshot.h"

#include <cmath>
#include <limits>

#include "quelmar/dense/archive.h"
#include "quelmar/dense/index_blob.h"
#include "quelmar/simd/kernels.h"

namespace quelmar::dense {
namespace {

// 36 = u32 dim plus four 8-byte list references at 4, 12, 20 and 28.
constexpr size_t kRootSize = 36;

}  // namespace

util::Result<QuantVectorSnapshot> QuantVectorSnapshot::from_pairs(std::span<const IdVector> pairs) {
  if (pairs.empty()) return util::err("empty quant snapshot");
  const size_t dim = pairs.front().second.size();
  if (dim == 0) return util::err("vector dim must be > 0");
  if (dim > std::numeric_limits<uint32_t>::max())
    return util::err("embedding dim mismatch for doc " + std::to_string(pairs.front().first));
  QuantVectorSnapshot s;
  s.dim = static_cast<uint32_t>(dim);
  s.ids.reserve(pairs.size());
  s.mins.reserve(pairs.size());
  s.scales.reserve(pairs.size());
  // One code per component, so the reserve is pairs.size() * dim bytes.
  s.codes.reserve(pairs.size() * dim);
  for (const auto& [id, v] : pairs) {
    if (v.size() != dim) return util::err("embedding dim mismatch for doc " + std::to_string(id));
    // NaN components take part in neither bound (every comparison with NaN is false).
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float x : v) {
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    // Example: v = {0, 100, 255} gives lo 0, hi 255, quotient 1.0, and codes 0, 100, 255.
    const float quotient = (hi - lo) / 255.0f;
    // A constant vector has quotient 0 and gets kMinStep, so every code is 0. An all-infinite
    // vector gives inf - inf = NaN, and an all-NaN vector gives -inf; both fall back to kMinStep
    // too.
    const float step = std::isnan(quotient) || quotient < quant::kMinStep ? quant::kMinStep : quotient;
    for (float x : v) {
      const float t = (x - lo) / step;
      uint8_t code = 0;
      // This clamp also catches t values slightly above 255 from float rounding at the maximum.
      if (t >= 255.0f) code = 255;
      else if (t > 0.0f) code = static_cast<uint8_t>(static_cast<uint32_t>(t));  // NaN and t <= 0 stay 0
      s.codes.push_back(code);
    }
    s.ids.push_back(id);
    s.mins.push_back(lo);
    s.scales.push_back(step);
  }
  return s;
}

util::Result<std::vector<float>> QuantVectorSnapshot::decompress_vector(size_t i) const {
  const size_t d = dim;
  // (i + 1) * dim codes, computed without overflow; minima and steps must reach i too.
  if (i >= mins.size() || i >= scales.size() || (d != 0 && (codes.size() / d <= i)))
    return util::err("quant index out of range");
  std::vector<float> out(d, 0.0f);
  // The codes of vector i start at i * d, which the range check above keeps inside codes.
  simd::decompress_block({codes.data() + i * d, d}, out, mins[i], scales[i]);
  return out;
}

namespace quant {

util::Result<std::string> encode_snapshot(const QuantVectorSnapshot& s) {
  archive::Writer w;
  // List elements are written before the root record, which begin_record places after them at
  // alignment 4.
  const auto ids = w.write_list(s.ids);
  const auto mins = w.write_list(s.mins);
  const auto scales = w.write_list(s.scales);
  const auto codes = w.write_list(s.codes);
  const size_t root = w.begin_record(kRootSize, 4);
  w.put<uint32_t>(root, s.dim);
  w.put_list(root + 4, ids);
  w.put_list(root + 12, mins);
  w.put_list(root + 20, scales);
  w.put_list(root + 28, codes);
  QM_ASSIGN_OR_RETURN(std::string payload, std::move(w).finish());
  return blob::frame(blob::kQuantMagic, payload);
}

util::Result<QuantVectorSnapshot> decode_snapshot(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(std::string_view payload, blob::payload(blob::kQuantMagic, bytes));
  archive::Reader r(payload);
  // Locates the 36-byte, 4-aligned root that encode_snapshot wrote last.
  QM_ASSIGN_OR_RETURN(size_t root, r.root(kRootSize, 4));
  // Every list must lie in the bytes before the root.
  archive::Reader::Region region{0, root};
  // Arguments after the field offset are element size and alignment; ids use 8 and 8 to match u64.
  QM_ASSIGN_OR_RETURN(archive::ListPos ids, r.claim_list(region, root + 4, 8, 8, "ids"));
  QM_ASSIGN_OR_RETURN(archive::ListPos mins, r.claim_list(region, root + 12, 4, 4, "mins"));
  QM_ASSIGN_OR_RETURN(archive::ListPos scales, r.claim_list(region, root + 20, 4, 4, "scales"));
  QM_ASSIGN_OR_RETURN(archive::ListPos codes, r.claim_list(region, root + 28, 1, 1, "codes"));
  QuantVectorSnapshot s;
  // Field values are read only after all four lists have been claimed. The lists' lengths are not
  // compared with dim or with each other here.
  s.dim = r.get<uint32_t>(root);
  s.ids = r.copy_list<uint64_t>(ids);
  s.mins = r.copy_list<float>(mins);
  s.scales = r.copy_list<float>(scales);
  s.codes = r.copy_list<uint8_t>(codes);
  return s;
}

util::Status write_snapshot_file(const std::string& path, const QuantVectorSnapshot& snapshot, bool durable) {
  // The lambda captures the snapshot by reference and runs only after the parent directories
  // exist.
  return blob::write_encoded_file(path, [&] { return encode_snapshot(snapshot); }, durable);
}

}  // namespace quant
}  // namespace quelmar::dense
