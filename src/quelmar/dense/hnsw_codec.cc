// The graph archive shared by QHM1 and QDA1 (layout in hnsw.h).
#include <cstring>

#include "quelmar/dense/archive.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/index_blob.h"

namespace quelmar::dense::hnsw {
namespace {

// The root record is 32 bytes: dim, then three 8-byte list references (ids, vectors, neighbors),
// then entry.
constexpr size_t kRootSize = 32;

}  // namespace

// Writes the lists in payload order (ids, components, vector references, neighbour lists,
// neighbour references) and the root last, so the root ends the payload. An index without nodes is
// refused here rather than written.
util::Result<std::string> encode_graph_blob(std::string_view magic, const HnswIndex& index) {
  const size_t n = index.size();
  const size_t dim = index.dim();
  if (n == 0) return util::err("cannot encode an hnsw index without nodes");
  archive::Writer w;
  const auto ids = w.write_list(index.ids());
  const auto components = w.write_list(index.flat_vectors());

  // Outer arrays of list references: element i refers to vector i's components / neighbour list i.
  auto write_refs = [&](const std::vector<archive::ListPos>& lists) {
    const size_t at = w.begin_record(lists.size() * archive::kListRefSize, 4);
    for (size_t i = 0; i < lists.size(); ++i) w.put_list(at + i * archive::kListRefSize, lists[i]);
    return archive::ListPos{at, lists.size()};
  };
  std::vector<archive::ListPos> inner(n);
  // No per-vector lists are written: each reference points into the one components list at i * dim
  // * 4 bytes. For example, with dim 3, vector 2 starts 24 bytes after components.start.
  for (size_t i = 0; i < n; ++i) inner[i] = {components.start + i * dim * sizeof(float), dim};
  const auto vectors = write_refs(inner);
  for (size_t i = 0; i < n; ++i) {
    const auto list = index.neighbors(i);
    // `inner` is reused. Neighbour list i is written right after list i-1, each element 4 bytes
    // with 4-byte alignment.
    inner[i] = w.write_list(list.data(), list.size(), sizeof(uint32_t), alignof(uint32_t));
  }
  const auto neighbors = write_refs(inner);

  const size_t root = w.begin_record(kRootSize, 4);
  w.put<uint32_t>(root, index.dim());
  w.put_list(root + 4, ids);
  w.put_list(root + 12, vectors);
  w.put_list(root + 20, neighbors);
  w.put<uint32_t>(root + 28, index.entry());
  QM_ASSIGN_OR_RETURN(std::string payload, std::move(w).finish());
  return blob::frame(magic, payload);
}

util::Result<HnswIndex> decode_graph_blob(std::string_view magic, std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(std::string_view payload, blob::payload(magic, bytes));
  archive::Reader r(payload);
  QM_ASSIGN_OR_RETURN(size_t root, r.root(kRootSize, 4));
  // Each list claimed below is checked within the region from byte 0 up to the root's offset.
  archive::Reader::Region region{0, root};
  // Elements are 8 bytes with 8-byte alignment for ids, and 4 bytes with 4-byte alignment for the
  // inner f32 and u32 lists.
  QM_ASSIGN_OR_RETURN(archive::ListPos ids, r.claim_list(region, root + 4, 8, 8, "ids"));
  QM_ASSIGN_OR_RETURN(auto vectors, r.claim_nested_lists(region, root + 12, 4, 4, "vectors"));
  QM_ASSIGN_OR_RETURN(auto neighbors, r.claim_nested_lists(region, root + 20, 4, 4, "neighbors"));
  const uint32_t dim = r.get<uint32_t>(root);
  const uint32_t entry = r.get<uint32_t>(root + 28);

  // Every vector must have dim components before they are packed row by row.
  for (size_t i = 0; i < vectors.size(); ++i)
    if (vectors[i].count != dim)
      return util::err("malformed hnsw index: vector " + std::to_string(i) + " has " +
                       std::to_string(vectors[i].count) + " components, expected " + std::to_string(dim));
  // The components are copied with memcpy rather than read through a cast float pointer, so the
  // payload bytes need no float alignment. A zero count skips the copy.
  std::vector<float> flat;
  flat.reserve(vectors.size() * size_t{dim});
  for (const auto& v : vectors) {
    const auto* p = reinterpret_cast<const char*>(r.at(v.start));
    const size_t old = flat.size();
    flat.resize(old + v.count);
    if (v.count) std::memcpy(flat.data() + old, p, v.count * sizeof(float));
  }
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(neighbors.size());
  for (const auto& l : neighbors) lists.push_back(r.copy_list<uint32_t>(l));
  // from_parts then checks the node count, the matching lengths, the neighbour bounds and the
  // entry.
  return HnswIndex::from_parts(dim, r.copy_list<uint64_t>(ids), std::move(flat), std::move(lists), entry);
}

util::Result<std::string> encode_index(const HnswIndex& index) { return encode_graph_blob(blob::kHnswMagic, index); }

util::Result<HnswIndex> decode_index(std::string_view bytes) { return decode_graph_blob(blob::kHnswMagic, bytes); }

util::Status write_index_file(const std::string& path, const HnswIndex& index, bool durable) {
  // The encode is passed as a callable. `durable` is handed through unchanged.
  return blob::write_encoded_file(path, [&] { return encode_index(index); }, durable);
}

}  // namespace quelmar::dense::hnsw
