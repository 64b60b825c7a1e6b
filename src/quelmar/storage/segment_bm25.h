// The BM25 snapshot of one segment file, from which its ".bm25.bin" sidecar is built.
#pragma once

#include <string>

#include "quelmar/sparse/bm25_index.h"
#include "quelmar/util/status.h"

namespace quelmar::storage {

// Built from the (id, text) pairs of all rows, in row order, split by the table's tokenizer; only those
// two columns are read.
util::Result<sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::string& path, sparse::TokenizerKind kind);

}  // namespace quelmar::storage
