// The DiskANN codec: a table-wide HnswIndex built from the table's vector snapshot and stored in the
// graph archive of hnsw.h under magic QDA1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/vector_snapshot.h"
#include "quelmar/util/status.h"

namespace quelmar::dense::diskann {

// Graphs over fewer vectors are not kept.
inline constexpr size_t kMinGraphNodes = 32;

util::Result<std::string> encode_index(const HnswIndex& index);
// The container checks with magic QDA1, archive validation, then the graph invariants.
util::Result<HnswIndex> decode_index(std::string_view bytes);
// The blob-writing procedure with magic QDA1.
util::Status write_index_file(const std::string& path, const HnswIndex& index, bool durable = true);

// The graph over the snapshot's vectors in id order. Nothing when dim is 0, the snapshot holds fewer than
// ids * dim components, the build gives no graph, or the graph has fewer than 32 nodes.
std::optional<HnswIndex> build_index_from_snapshot(const VectorSnapshot& snapshot,
                                                   hnsw::GraphBuild how = hnsw::default_graph_build());

}  // namespace quelmar::dense::diskann
