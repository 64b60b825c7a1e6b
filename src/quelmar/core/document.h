// Documents as they are handed in and as they are held in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelmar/core/candidate_set.h"

namespace quelmar::core {

// Metadata field → value; values are text whatever their declared type.
using Metadata = std::map<std::string, std::string>;
// The metadata of fetched documents, by id.
using DocMetadataById = std::unordered_map<DocId, Metadata>;

// Learned-sparse term → weight.
using SparseWeights = std::map<std::string, float>;

struct IngestDoc {
  std::string text;
  std::optional<std::vector<float>> embedding;
  Metadata metadata;
  SparseWeights sparse;  // empty when none were given
  bool operator==(const IngestDoc&) const = default;
};

struct StoredDoc {
  std::string text;
  std::optional<std::vector<float>> embedding;
  Metadata metadata;
  SparseWeights sparse;
  uint32_t segment = 0;  // the in-memory segment: id modulo the segment count at insertion

  StoredDoc() = default;
  StoredDoc(IngestDoc doc, uint32_t seg)
      : text(std::move(doc.text)),
        embedding(std::move(doc.embedding)),
        metadata(std::move(doc.metadata)),
        sparse(std::move(doc.sparse)),
        segment(seg) {}
  bool operator==(const StoredDoc&) const = default;
};

// The seven booleans passed with every ingest batch; all set in bulk mode, all clear otherwise.
struct IngestFlags {
  bool defer_dense = false;       // graphs are built once at the end; no per-segment vector sidecars
  bool disk_only = false;         // the batch goes straight to disk; no table-wide index files after a flush
  bool skip_compaction = false;   // no compaction check after a flush
  bool skip_bm25 = false;         // no BM25 indexing, no per-segment BM25 sidecar
  bool skip_sparse = false;       // no learned-sparse indexing
  bool skip_chain_edges = false;  // no chain edges
  bool unsynced_log = false;      // the flush-log record is not synced and no checkpoint follows

  static IngestFlags all_set() { return {true, true, true, true, true, true, true}; }
};

}  // namespace quelmar::core
