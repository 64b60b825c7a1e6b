/*
 * Builds VectorSnapshot values from id and vector pairs, turns them into lookup maps, and moves
 * them to and from the QVM1 blob. Encoding writes the two lists into an archive, then the root
 * record that points at them, and frames the payload with the magic. Decoding unframes the
 * payload, finds the root, claims both lists and copies them out. It does not check that the
 * vector components fit the ids, so to_map and positions call is_complete first and return the
 * incomplete error otherwise.
 */
#include "quelmar/dense/vector_snapshot.h"

#include "quelmar/dense/archive.h"
#include "quelmar/dense/index_blob.h"

namespace quelmar::dense {
namespace {

// The root holds dim at offset 0, the ids list reference at 4 and the vectors list reference at
// 12, so each list reference takes 8 bytes.
constexpr size_t kRootSize = 20;

util::Error incomplete(const VectorSnapshot& s) {
  return util::err("malformed vector snapshot: " + std::to_string(s.vectors.size()) + " components for " +
                   std::to_string(s.ids.size()) + " ids of dim " + std::to_string(s.dim));
}

}  // namespace

util::Result<VectorSnapshot> VectorSnapshot::from_pairs(uint32_t dim, std::span<const IdVector> pairs) {
  if (dim == 0) return util::err("vector dim must be > 0");
  VectorSnapshot s;
  s.dim = dim;
  s.ids.reserve(pairs.size());
  s.vectors.reserve(pairs.size() * dim);
  for (const auto& [id, v] : pairs) {
    // A length mismatch drops the partly filled snapshot, and no pair after the first bad one is
    // examined.
    if (v.size() != dim) return util::err("embedding dim mismatch for doc " + std::to_string(id));
    s.ids.push_back(id);
    s.vectors.insert(s.vectors.end(), v.begin(), v.end());
  }
  return s;
}

bool VectorSnapshot::is_complete() const {
  if (dim == 0) return true;
  // Integer division counts only whole vectors. With dim 4, 10 components make 2 vectors, so 2 ids
  // pass and 3 ids fail. Extra components beyond the ids still pass.
  return vectors.size() / dim >= ids.size();
}

util::Result<std::unordered_map<uint64_t, std::vector<float>>> VectorSnapshot::to_map() const {
  if (!is_complete()) return incomplete(*this);
  std::unordered_map<uint64_t, std::vector<float>> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto v = vector(i);
    // operator[] overwrites an existing entry, so a repeated id ends up with its later vector.
    out[ids[i]].assign(v.begin(), v.end());
  }
  return out;
}

util::Result<std::unordered_map<uint64_t, size_t>> VectorSnapshot::positions() const {
  if (!is_complete()) return incomplete(*this);
  std::unordered_map<uint64_t, size_t> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[ids[i]] = i;
  return out;
}

namespace vector_snapshot {

util::Result<std::string> encode_snapshot(const VectorSnapshot& s) {
  archive::Writer w;
  // The lists are written before the root because the root stores their positions, which exist
  // only once the lists are written.
  const auto ids = w.write_list(s.ids);
  const auto vectors = w.write_list(s.vectors);
  const size_t root = w.begin_record(kRootSize, 4);
  w.put<uint32_t>(root, s.dim);
  w.put_list(root + 4, ids);
  w.put_list(root + 12, vectors);
  QM_ASSIGN_OR_RETURN(std::string payload, std::move(w).finish());
  return blob::frame(blob::kVectorSnapshotMagic, payload);
}

util::Result<VectorSnapshot> decode_snapshot(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(std::string_view payload, blob::payload(blob::kVectorSnapshotMagic, bytes));
  archive::Reader r(payload);
  QM_ASSIGN_OR_RETURN(size_t root, r.root(kRootSize, 4));
  archive::Reader::Region region{0, root};
  QM_ASSIGN_OR_RETURN(archive::ListPos ids, r.claim_list(region, root + 4, 8, 8, "ids"));
  QM_ASSIGN_OR_RETURN(archive::ListPos vectors, r.claim_list(region, root + 12, 4, 4, "vectors"));
  VectorSnapshot s;
  // dim is read only after both list claims succeeded, so a malformed archive returns before any
  // field is copied.
  s.dim = r.get<uint32_t>(root);
  s.ids = r.copy_list<uint64_t>(ids);
  s.vectors = r.copy_list<float>(vectors);
  return s;
}

util::Status write_snapshot_file(const std::string& path, const VectorSnapshot& snapshot, bool durable) {
  return blob::write_encoded_file(path, [&] { return encode_snapshot(snapshot); }, durable);
}

}  // namespace vector_snapshot
}  // namespace quelmar::dense
