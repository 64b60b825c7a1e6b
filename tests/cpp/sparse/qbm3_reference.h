// Exhaustive scoring with the QBM3 search's score: sum over matching terms, in plan order (posting count
// ascending, ties in query order), of idf * s(tf).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/tokenizer.h"

namespace quelmar::sparse::testing {

inline core::CandidateSet brute_qbm3(const Bm25Snapshot& s, std::string_view query, size_t k,
                                     const Bm25Params& params = {}) {
  struct Term {
    const PostingList* list;
    float idf;
  };
  // A repeated query term is kept once, at its first position, so query term frequency never
  // weights a score.
  std::vector<std::string> distinct;
  for (const auto& t : tokenize(query))
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  // doc_count is raised to at least 1, so idf is never computed over zero documents.
  const float n = static_cast<float>(std::max<uint32_t>(s.doc_count, 1));
  std::vector<Term> terms;
  for (const auto& t : distinct) {
    auto it = s.postings.find(t);
    // Unknown terms and empty lists add nothing and stay out of the plan.
    if (it == s.postings.end() || it->second.empty()) continue;
    auto df = s.doc_freqs.find(t);
    // Without a doc_freqs entry, the posting count serves as the document frequency.
    terms.push_back({&it->second, bm25_idf(n, df != s.doc_freqs.end() ? df->second
                                                                     : static_cast<uint32_t>(it->second.size()))});
  }
  // The stable sort keeps query order among equal list lengths. Float sums depend on the order of
  // addition, so matching that order lets results compare bit for bit.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& a, const Term& b) { return a.list->size() < b.list->size(); });
  const float avg = effective_avg_len(s.avg_doc_len);
  // The map keeps ids ascending, so candidates enter the set in id order.
  std::map<uint64_t, float> scores;
  for (const auto& t : terms)
    for (const auto& p : *t.list) scores[p.doc_id] += t.idf * qbm3_tf_score(static_cast<float>(p.tf), avg, params);
  core::CandidateSet all;
  for (const auto& [id, sc] : scores) all.push(id, sc);
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

}  // namespace quelmar::sparse::testing
