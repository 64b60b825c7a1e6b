// Any bytes as an LSP1 learned sparse file: decoding returns an error or a snapshot; the snapshot
// written again reads back to bytes that write the same, and the index restored from it answers
// searches with ids of its postings.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "quelmar/core/document.h"
#include "quelmar/sparse/lsp1_format.h"
#include "quelmar/sparse/sparse_weighted.h"

using namespace quelmar::sparse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snap = snapshot_from_lsp1(quelmar::fuzz::as_text(data, size));
  if (!snap) return 0;
  const std::string once = encode_lsp1(*snap);
  auto back = snapshot_from_lsp1(once);
  FUZZ_CHECK(back.is_ok());
  FUZZ_CHECK(encode_lsp1(*back) == once);

  std::set<uint64_t> ids;
  quelmar::core::SparseWeights query;
  for (const auto& [term, list] : snap->postings) {
    for (const auto& p : list) ids.insert(p.doc_id);
    if (query.size() < 8 && term < snap->interner.terms.size()) query.emplace(snap->interner.terms[term], 1.0f);
  }
  const SparseWeightedIndex index = SparseWeightedIndex::from_snapshot(std::move(*back));
  for (bool prune : {false, true}) {
    const auto got = index.search(query, 5, prune);
    FUZZ_CHECK(got.size() <= 5);
    for (uint64_t id : got.ids) FUZZ_CHECK(ids.count(id) == 1);
  }
  return 0;
}
