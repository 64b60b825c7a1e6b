// Top-k BM25 over the in-memory postings (WAND with galloping cursors).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/bm25_index.h"

namespace quelmar::sparse {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
// Queries with more distinct indexed terms keep only this many, highest idf first.
inline constexpr size_t kMaxBm25QueryTerms = 32;

// idf = ln(((N - df) + 0.5) / (df + 0.5) + 1) in 32-bit float.
inline float bm25_idf(float n, uint32_t df) {
  const float d = static_cast<float>(df);
  return std::log(((n - d) + 0.5f) / (d + 0.5f) + 1.0f);
}

// max(avg_doc_len, 1.0), with a NaN average counting as 1.0.
inline float effective_avg_len(float avg_doc_len) {
  return std::isnan(avg_doc_len) || avg_doc_len < 1.0f ? 1.0f : avg_doc_len;
}

// The k best documents for `query`, by score descending and equal scores by id ascending. Distinct query
// terms take part in order of first occurrence (which fixes the order in which term scores are added).
core::CandidateSet bm25_search(const PostingsMap& postings, const DocLengths& doc_lengths,
                               const DocFreqs& doc_freqs, uint32_t doc_count, std::string_view query, size_t k,
                               float avg_doc_len, float k1, float b,
                               TokenizerKind kind = TokenizerKind::kAscii);

// `kind` is the tokenizer the snapshot's documents were split with.
inline core::CandidateSet bm25_search(const Bm25Snapshot& s, std::string_view query, size_t k,
                                      float k1 = kBm25K1, float b = kBm25B,
                                      TokenizerKind kind = TokenizerKind::kAscii) {
  return bm25_search(s.postings, s.doc_lengths, s.doc_freqs, s.doc_count, query, k, s.avg_doc_len, k1, b, kind);
}

inline core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, size_t k,
                                      float k1 = kBm25K1, float b = kBm25B) {
  return bm25_search(index.postings(), index.doc_lengths(), index.doc_freqs(), index.doc_count(), query, k,
                     index.avg_doc_len(), k1, b, index.kind());
}

}  // namespace quelmar::sparse
