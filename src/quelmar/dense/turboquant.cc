/*
 * Builds, stores and searches low-bit codes of a segment's rotated embeddings. from_pairs rotates
 * each vector, scales it by its root mean square and snaps each component to a quantizer level,
 * adding residual sign bits in inner-product mode. encode_snapshot and decode_snapshot move a
 * snapshot through the QTQ1 blob, and check() guards both decoded and searched snapshots.
 * hnsw_adc_search walks the HNSW graph with batched ADC scores, caches each node's vector position
 * and prepares the query at most once. It can then re-score candidates with exact dot products
 * from raw vectors and re-sort them.
 */
#include "quelmar/dense/turboquant.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>

#include "quelmar/dense/archive.h"
#include "quelmar/dense/index_blob.h"
#include "quelmar/dense/score_order.h"
#include "quelmar/simd/fht.h"
#include "quelmar/simd/kernels.h"
#include "quelmar/simd/tq_adc.h"
#include "quelmar/util/env.h"

namespace quelmar::dense {
namespace {

// Offsets run to 64 plus an 8-byte list reference, giving 72.
constexpr size_t kRootSize = 72;
constexpr float kMinScale = 1.1920929e-07f;  // 2^-23
constexpr float kResidualFactor = 1.2533141f;
// The cap keeps padded_dim_for from doubling past 2^31, where p would wrap to 0 and the loop would
// never end.
constexpr uint32_t kMaxDim = uint32_t{1} << 31;  // padded_dim must fit 32 bits

// Example: dim 300 gives 512, and dim 1 gives 1.
uint32_t padded_dim_for(uint32_t dim) {
  uint32_t p = 1;
  while (p < dim) p *= 2;
  return p;
}

util::Error malformed(const std::string& what) { return util::err("malformed turboquant snapshot: " + what); }

// Index of the level nearest u; on equal distance the lower index. NaN matches nothing and stays at 0.
uint8_t nearest_level(float u, std::span<const float> levels) {
  uint8_t best = 0;
  float best_dist = std::fabs(u - levels[0]);
  for (size_t j = 1; j < levels.size(); ++j) {
    const float d = std::fabs(u - levels[j]);
    // The strict < keeps the earlier index on a tie.
    if (d < best_dist) {
      best = static_cast<uint8_t>(j);
      best_dist = d;
    }
  }
  return best;
}

// A query prepared once per search: rotated, and multiplied by the residual projection signs.
struct PreparedQuery {
  std::vector<float> rotated;
  std::vector<float> signed_rotated;  // rotated[i] * sign[i], inner-product mode only
};

// Scores vector v as scales[v] times the MSE-code dot product, plus residual_scales[v] times the
// signed residual sum in inner-product mode.
float estimate(const TurboQuantSnapshot& s, const PreparedQuery& q, size_t v) {
  const size_t per = s.code_bytes_per_vector();
  const float mse = simd::tq_adc::tq_adc_mse(q.rotated, {s.codes.data() + v * per, per}, s.mse_bits,
                                             simd::tq_adc::levels(s.mse_bits));
  float est = s.scales[v] * mse;
  if (s.ip_mode) {
    const uint8_t* bits = s.residual_signs.data() + v * s.sign_bytes_per_vector();
    float t;
    // The batch kernel is used with a single sign row and a single output.
    simd::tq_adc::signed_sum_batch(q.signed_rotated, {&bits, 1}, &t);
    est = est + s.residual_scales[v] * t;
  }
  return est;
}

// Position of an id in a list of ids; a repeated id has its last position. Lists that ascend strictly (as
// a segment's ids do) are binary-searched; others get a hash map, built on the first lookup.
class IdPositions {
 public:
  static constexpr size_t kAbsent = std::numeric_limits<size_t>::max();

  // adjacent_find with greater_equal finds the first pair that does not strictly ascend. An empty
  // or single-id list therefore counts as ascending. The span is not owned, so the ids must
  // outlive this object.
  explicit IdPositions(std::span<const uint64_t> ids)
      : ids_(ids), ascending_(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) {}

  size_t find(uint64_t id) {
    if (ascending_) {
      const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
      // A strictly ascending list has no duplicates, so the lower_bound hit is the only position.
      return it != ids_.end() && *it == id ? static_cast<size_t>(it - ids_.begin()) : kAbsent;
    }
    if (!map_) {
      map_.emplace();
      map_->reserve(ids_.size());
      // Later positions overwrite earlier ones, which is how a repeated id ends at its last
      // position.
      for (size_t i = 0; i < ids_.size(); ++i) (*map_)[ids_[i]] = i;
    }
    const auto it = map_->find(id);
    return it == map_->end() ? kAbsent : it->second;
  }

 private:
  std::span<const uint64_t> ids_;
  bool ascending_;
  std::optional<std::unordered_map<uint64_t, size_t>> map_;
};

PreparedQuery prepare(const TurboQuantSnapshot& s, std::vector<float> rotated) {
  PreparedQuery q{std::move(rotated), {}};
  if (s.ip_mode) {
    q.signed_rotated.resize(q.rotated.size());
    // The signs are written into signed_rotated and then multiplied in place by rotated, with no
    // extra buffer.
    simd::fht::rademacher_signs(s.sign_seed, q.signed_rotated);
    for (size_t i = 0; i < q.rotated.size(); ++i) q.signed_rotated[i] = q.rotated[i] * q.signed_rotated[i];
  }
  return q;
}

}  // namespace

util::Result<TurboQuantSnapshot> TurboQuantSnapshot::from_pairs(std::span<const IdVector> pairs, bool ip_mode,
                                                                uint8_t bits, uint64_t rotation_seed,
                                                                uint64_t sign_seed) {
  if (pairs.empty()) return util::err("empty turboquant snapshot");
  if (bits < 1 || bits > 4) return util::err("turboquant bits must be 1..=4");
  const size_t dim = pairs.front().second.size();
  if (dim == 0) return util::err("vector dim must be > 0");
  // Inner-product mode takes one of the bits for the residual signs, and at least one bit must be
  // left for the levels.
  if (ip_mode && bits < 2) return util::err("Ip mode requires bits >= 2");
  for (const auto& [id, v] : pairs)
    if (v.size() != dim) return util::err("embedding dim mismatch for doc " + std::to_string(id));
  // This check comes after the per-pair length loop, so a dim mismatch is reported first.
  if (dim > kMaxDim) return util::err("embedding dim mismatch for doc " + std::to_string(pairs.front().first));

  TurboQuantSnapshot s;
  s.ip_mode = ip_mode;
  // Example: bits 3 in inner-product mode gives mse_bits 2 plus one sign bit per component.
  s.mse_bits = static_cast<uint8_t>(ip_mode ? bits - 1 : bits);
  s.dim = static_cast<uint32_t>(dim);
  s.padded_dim = padded_dim_for(s.dim);
  s.rotation_seed = rotation_seed;
  s.sign_seed = sign_seed;
  const size_t n = s.padded_dim;
  const auto levels = simd::tq_adc::levels(s.mse_bits);
  std::vector<float> rotation_signs(n), residual_signs(ip_mode ? n : 0);
  simd::fht::rademacher_signs(rotation_seed, rotation_signs);
  if (ip_mode) simd::fht::rademacher_signs(sign_seed, residual_signs);

  s.scales.reserve(pairs.size());
  s.residual_scales.reserve(pairs.size());
  s.ids.reserve(pairs.size());
  s.codes.reserve(pairs.size() * s.code_bytes_per_vector());
  if (ip_mode) s.residual_signs.reserve(pairs.size() * s.sign_bytes_per_vector());
  std::vector<float> x(n);
  std::vector<uint8_t> code(n), sign_bits(ip_mode ? n : 0);
  for (const auto& [id, v] : pairs) {
    // copy writes only dim entries, so the padding tail up to padded_dim must be zeroed again for
    // each vector.
    std::fill(x.begin(), x.end(), 0.0f);
    std::copy(v.begin(), v.end(), x.begin());
    simd::fht::apply_signed_rotation(rotation_signs, x);

    // -0.0f is the exact additive identity, so the first square is taken unchanged.
    float squares = -0.0f;
    for (float c : x) squares = squares + c * c;
    // The mean is taken over padded_dim components, counting the zero padding.
    const float rms = std::sqrt(squares / static_cast<float>(n));
    // Example: a vector rotated to all zeros has rms 0 and scale 2^-23.
    const float scale = rms > kMinScale ? rms : kMinScale;  // a NaN root also falls back to 2^-23
    for (size_t i = 0; i < n; ++i) code[i] = nearest_level(x[i] / scale, levels);
    const auto packed = simd::tq_adc::encode_codes(code, s.mse_bits);
    s.codes.insert(s.codes.end(), packed.begin(), packed.end());

    float gamma = 0.0f;
    if (ip_mode) {
      float residual_squares = -0.0f;
      for (size_t i = 0; i < n; ++i) {
        // The residual is measured in scaled units, against the level that was just chosen.
        const float r = x[i] / scale - levels[code[i]];
        sign_bits[i] = r * residual_signs[i] >= 0.0f ? 1 : 0;
        residual_squares = residual_squares + r * r;
      }
      // gamma is the residual's RMS, brought back to the vector's scale and multiplied by
      // kResidualFactor.
      gamma = scale * std::sqrt(residual_squares / static_cast<float>(n)) * kResidualFactor;
      const auto packed_signs = simd::tq_adc::encode_codes(sign_bits, 1);
      s.residual_signs.insert(s.residual_signs.end(), packed_signs.begin(), packed_signs.end());
    }
    s.ids.push_back(id);
    s.scales.push_back(scale);
    // Outside inner-product mode, 0 is pushed here, so residual_scales always has one entry per
    // id.
    s.residual_scales.push_back(gamma);
  }
  return s;
}

size_t TurboQuantSnapshot::code_bytes_per_vector() const {
  return simd::tq_adc::codes_byte_len(padded_dim, mse_bits);
}

size_t TurboQuantSnapshot::sign_bytes_per_vector() const {
  // Example: padded_dim 512 gives 64 bytes, and padded_dim 4 gives 1 byte.
  return ip_mode ? (size_t{padded_dim} + 7) / 8 : 0;
}

util::Status TurboQuantSnapshot::check() const {
  if (mse_bits < 1 || mse_bits > 4) return malformed("mse_bits " + std::to_string(mse_bits) + " outside 1..=4");
  if (dim == 0 || dim > kMaxDim || padded_dim != padded_dim_for(dim))
    return malformed("dim " + std::to_string(dim) + " with padded_dim " + std::to_string(padded_dim));
  const size_t n = ids.size();
  // Lists may be longer than ids; only shorter ones are rejected.
  if (scales.size() < n || residual_scales.size() < n) return malformed("fewer scales than ids");
  // Dividing instead of multiplying n by the per-vector width cannot overflow.
  if (codes.size() / code_bytes_per_vector() < n) return malformed("fewer code bytes than ids require");
  if (ip_mode && residual_signs.size() / sign_bytes_per_vector() < n)
    return malformed("fewer residual sign bytes than ids require");
  return util::Status::ok();
}

std::vector<float> TurboQuantSnapshot::rotate_query(std::span<const float> query) const {
  std::vector<float> x(padded_dim, 0.0f);
  // A query longer than dim is truncated, and a shorter one is zero-extended.
  const size_t m = std::min<size_t>(query.size(), dim);
  std::copy(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(m), x.begin());
  simd::fht::apply_rotation(rotation_seed, x);
  return x;
}

float TurboQuantSnapshot::adc_dot(std::span<const float> rotated_query, size_t v) const {
  QM_CHECK(rotated_query.size() == padded_dim && v < size());
  // The query is copied and prepared on every call, so each call regenerates the residual signs.
  // hnsw_adc_search prepares once per search.
  return estimate(*this, prepare(*this, {rotated_query.begin(), rotated_query.end()}), v);
}

namespace turboquant {

Seeds seeds_for(std::span<const IdVector> pairs) {
  uint64_t h = 0;
  for (const auto& p : pairs) h = h * 0x9E37 + p.first;
  // h | 1 makes both seeds odd and nonzero. The expression (h >> 47) | (h << 17) rotates h right
  // by 47 bits.
  return {h | 1, ((h >> 47) | (h << 17)) | 1};
}

size_t rerank_factor() {
  const auto v = util::env_unsigned("QUELMAR_TQ_RERANK_FACTOR");
  if (!v) return 4;
  // An unset or unparsable variable gives 4, and 0 is raised to 1.
  return *v < 1 ? 1 : static_cast<size_t>(*v);
}

util::Result<std::string> encode_snapshot(const TurboQuantSnapshot& s) {
  archive::Writer w;
  const auto scales = w.write_list(s.scales);
  const auto residual_scales = w.write_list(s.residual_scales);
  const auto ids = w.write_list(s.ids);
  const auto codes = w.write_list(s.codes);
  const auto residual_signs = w.write_list(s.residual_signs);
  // The root goes after all five lists, at alignment 8 for its u64 seeds.
  const size_t root = w.begin_record(kRootSize, 8);
  w.put<uint8_t>(root, s.ip_mode ? 1 : 0);
  w.put<uint8_t>(root + 1, s.mse_bits);
  w.put<uint32_t>(root + 4, s.dim);
  w.put<uint32_t>(root + 8, s.padded_dim);
  w.put<uint64_t>(root + 16, s.rotation_seed);
  w.put<uint64_t>(root + 24, s.sign_seed);
  w.put_list(root + 32, scales);
  w.put_list(root + 40, residual_scales);
  w.put_list(root + 48, ids);
  w.put_list(root + 56, codes);
  w.put_list(root + 64, residual_signs);
  QM_ASSIGN_OR_RETURN(std::string payload, std::move(w).finish());
  return blob::frame(blob::kTurboQuantMagic, payload);
}

util::Result<TurboQuantSnapshot> decode_snapshot(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(std::string_view payload, blob::payload(blob::kTurboQuantMagic, bytes));
  archive::Reader r(payload);
  QM_ASSIGN_OR_RETURN(size_t root, r.root(kRootSize, 8));
  const uint8_t ip = r.get<uint8_t>(root);
  // The flag byte is rejected before any list is claimed.
  if (ip > 1) return util::err("invalid index archive: ip_mode byte " + std::to_string(ip) + " is not a bool");
  archive::Reader::Region region{0, root};
  // The lists are claimed inside the bytes before the root, with element size and alignment
  // matching each element type.
  QM_ASSIGN_OR_RETURN(archive::ListPos scales, r.claim_list(region, root + 32, 4, 4, "scales"));
  QM_ASSIGN_OR_RETURN(archive::ListPos residual_scales, r.claim_list(region, root + 40, 4, 4, "residual_scales"));
  QM_ASSIGN_OR_RETURN(archive::ListPos ids, r.claim_list(region, root + 48, 8, 8, "ids"));
  QM_ASSIGN_OR_RETURN(archive::ListPos codes, r.claim_list(region, root + 56, 1, 1, "codes"));
  QM_ASSIGN_OR_RETURN(archive::ListPos residual_signs, r.claim_list(region, root + 64, 1, 1, "residual_signs"));
  TurboQuantSnapshot s;
  s.ip_mode = ip == 1;
  s.mse_bits = r.get<uint8_t>(root + 1);
  s.dim = r.get<uint32_t>(root + 4);
  s.padded_dim = r.get<uint32_t>(root + 8);
  s.rotation_seed = r.get<uint64_t>(root + 16);
  s.sign_seed = r.get<uint64_t>(root + 24);
  s.scales = r.copy_list<float>(scales);
  s.residual_scales = r.copy_list<float>(residual_scales);
  s.ids = r.copy_list<uint64_t>(ids);
  s.codes = r.copy_list<uint8_t>(codes);
  s.residual_signs = r.copy_list<uint8_t>(residual_signs);
  // This check rejects widths, dims and list lengths that would let a later scoring step read past
  // the lists.
  QM_RETURN_IF_ERROR(s.check());
  return s;
}

util::Status write_snapshot_file(const std::string& path, const TurboQuantSnapshot& snapshot, bool durable) {
  return blob::write_encoded_file(path, [&] { return encode_snapshot(snapshot); }, durable);
}

core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   const VectorSnapshot* raw, std::span<const float> query, size_t k,
                                   size_t factor) {
  // With k == 0 or an empty graph there is nothing to walk.
  if (k == 0 || graph.empty()) return {};
  // An in-memory snapshot is trusted no less than a decoded one: one that cannot be scored scores nothing.
  const std::span<const uint64_t> coded_ids =
      snapshot.check().is_ok() ? std::span<const uint64_t>(snapshot.ids) : std::span<const uint64_t>();
  // An unusable snapshot leaves this map empty, so every node is kNone and scores -inf.
  IdPositions vector_of(coded_ids);

  // Vector numbers are looked up, and the query rotated, only for the nodes the walk reaches. The nodes of
  // one step are scored together, one stored vector per lane.
  constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max(), kNone = kUnknown - 1;
  constexpr size_t kBatch = hnsw::kMaxNeighbors;
  std::vector<uint32_t> node_vector(graph.size(), kUnknown);
  std::optional<PreparedQuery> prepared;
  const size_t code_bytes = snapshot.code_bytes_per_vector();
  const size_t sign_bytes = snapshot.sign_bytes_per_vector();
  // A failing snapshot still needs a valid level table for the kernel signature, so 1 bit is used.
  // No code is read with it, because every node is kNone.
  const auto levels = simd::tq_adc::levels(snapshot.check().is_ok() ? snapshot.mse_bits : 1);
  auto score = [&](std::span<const uint32_t> nodes, float* out) {
    for (size_t base = 0; base < nodes.size(); base += kBatch) {
      const size_t end = std::min(nodes.size(), base + kBatch);
      size_t slot[kBatch];
      uint32_t vec[kBatch];
      const uint8_t* code_ptrs[kBatch];
      const uint8_t* sign_ptrs[kBatch];
      size_t m = 0;
      for (size_t t = base; t < end; ++t) {
        // This is a reference, so the looked-up position is stored for later steps that reach the
        // same node.
        uint32_t& v = node_vector[nodes[t]];
        if (v == kUnknown) {
          const size_t pos = vector_of.find(graph.ids()[nodes[t]]);
          v = pos == IdPositions::kAbsent ? kNone : static_cast<uint32_t>(pos);
        }
        if (v == kNone) {
          out[t] = -std::numeric_limits<float>::infinity();
          continue;
        }
        // slot maps each lane back to its output index, because kNone nodes leave gaps in the
        // batch.
        slot[m] = t;
        vec[m] = v;
        code_ptrs[m] = snapshot.codes.data() + size_t{v} * code_bytes;
        sign_ptrs[m] = snapshot.residual_signs.data() + size_t{v} * sign_bytes;
        ++m;
      }
      if (m == 0) continue;
      // The query is rotated only once a scorable node appears, so a walk that meets none never
      // rotates it.
      if (!prepared) prepared = prepare(snapshot, snapshot.rotate_query(query));
      float mse[kBatch], signed_sums[kBatch];
      simd::tq_adc::tq_adc_mse_batch(prepared->rotated, {code_ptrs, m}, snapshot.mse_bits, levels, mse);
      if (snapshot.ip_mode) simd::tq_adc::signed_sum_batch(prepared->signed_rotated, {sign_ptrs, m}, signed_sums);
      for (size_t u = 0; u < m; ++u) {
        float est = snapshot.scales[vec[u]] * mse[u];
        if (snapshot.ip_mode) est = est + snapshot.residual_scales[vec[u]] * signed_sums[u];
        out[slot[u]] = est;
      }
    }
  };
  const size_t f = std::max<size_t>(factor, 1);
  // Example: k 10 and factor 4 give budget 40, and factor 0 gives 10. If k * f would overflow, the
  // budget falls back to k.
  const size_t budget = k > std::numeric_limits<size_t>::max() / f ? k : std::max(k * f, k);
  core::CandidateSet found = graph.search_with_batch(budget, score);

  auto first_k = [k](core::CandidateSet c) {
    if (c.size() > k) {
      c.ids.resize(k);
      c.scores.resize(k);
    }
    return c;
  };
  // Without usable raw vectors (none given, none stored, or fewer components than ids) the ADC scores
  // stand.
  if (raw == nullptr || raw->ids.empty() || !raw->is_complete()) return first_k(std::move(found));

  // Exact dot products of the candidates that have raw vectors, lane-parallel.
  IdPositions raw_position(raw->ids);
  // The exact dot product covers only the components that the query and the raw vectors share.
  const size_t dim = std::min<size_t>(query.size(), raw->dim);
  std::vector<size_t> which;
  std::vector<const float*> ptrs;
  // Candidates missing from raw keep their ADC scores and are sorted together with the exact ones.
  for (size_t t = 0; t < found.size(); ++t) {
    const size_t pos = raw_position.find(found.ids[t]);
    if (pos == IdPositions::kAbsent) continue;
    which.push_back(t);
    ptrs.push_back(raw->vectors.data() + pos * raw->dim);
  }
  std::vector<float> exact(ptrs.size());
  simd::dot_f32_batch(query.data(), dim, ptrs, exact.data());
  for (size_t u = 0; u < which.size(); ++u) found.scores[which[u]] = exact[u];

  std::vector<size_t> order(found.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  // Because the sort is stable, equal scores keep the order of the walk. ranks_above puts NaN
  // last.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ranks_above(found.scores[a], found.scores[b]); });
  order.resize(std::min(k, order.size()));
  // Only the first k of the sorted order are kept.
  found.reorder(order);
  return found;
}

}  // namespace turboquant
}  // namespace quelmar::dense
