/*
 * Ties the HnswIndex graph archive to the DiskANN magic for encoding, decoding and file writing,
 * and builds that graph from a complete vector snapshot.
 */
#include "quelmar/dense/diskann.h"

#include "quelmar/dense/index_blob.h"

namespace quelmar::dense::diskann {

util::Result<std::string> encode_index(const HnswIndex& index) {
  return hnsw::encode_graph_blob(blob::kDiskAnnMagic, index);
}

util::Result<HnswIndex> decode_index(std::string_view bytes) {
  return hnsw::decode_graph_blob(blob::kDiskAnnMagic, bytes);
}

util::Status write_index_file(const std::string& path, const HnswIndex& index, bool durable) {
  return blob::write_encoded_file(path, [&] { return encode_index(index); }, durable);
}

std::optional<HnswIndex> build_index_from_snapshot(const VectorSnapshot& snapshot, hnsw::GraphBuild how) {
  if (snapshot.dim == 0 || !snapshot.is_complete()) return std::nullopt;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(snapshot.ids.size());
  // Each vector is copied into its own std::vector because HnswIndex::build takes one per node;
  // extend then packs them into one flat array and frees each copy.
  for (size_t i = 0; i < snapshot.ids.size(); ++i) {
    const auto v = snapshot.vector(i);
    vectors.emplace_back(v.begin(), v.end());
  }
  auto graph = HnswIndex::build(snapshot.ids, std::move(vectors), how);
  if (!graph || graph->size() < kMinGraphNodes) return std::nullopt;
  return graph;
}

}  // namespace quelmar::dense::diskann
