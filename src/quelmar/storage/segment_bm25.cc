/*
 * Feeds each row's id and text, in row order, to a BM25 builder using the given tokenizer and
 * returns the finished snapshot.
 */
#include "quelmar/storage/segment_bm25.h"

#include "quelmar/storage/segment.h"

namespace quelmar::storage {

util::Result<sparse::Bm25Snapshot> bm25_snapshot_from_segment(const std::string& path, sparse::TokenizerKind kind) {
  QM_ASSIGN_OR_RETURN(auto rows, read_segment_text_rows(path));
  sparse::Bm25Builder builder(kind);
  for (const auto& [id, text] : rows) builder.add(id, text);
  return std::move(builder).finish();
}

}  // namespace quelmar::storage
