/*
 * Scores a query against in-memory BM25 postings. The query is split into distinct terms with
 * counts. Terms missing from the postings are dropped, or end the search when quoted. At most
 * kMaxBm25QueryTerms are kept by idf, and each remaining term becomes a WAND cursor over a list
 * sorted by doc id. wand_top_k walks the cursors and asks the callback, per document, for a scorer
 * that applies BM25 length normalization to each cursor's term frequency.
 */
#include "quelmar/sparse/bm25_search.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "quelmar/sparse/phrase.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/sparse/wand.h"
#include "quelmar/util/sorted_by.h"

namespace quelmar::sparse {
namespace {

struct QueryTerm {
  std::string text;
  uint32_t qtf = 0;
  const PostingList* list = nullptr;
  float idf = 0.0f;
};

}  // namespace

core::CandidateSet bm25_search(const PostingsMap& postings, const DocLengths& doc_lengths,
                               const DocFreqs& doc_freqs, uint32_t doc_count, std::string_view query, size_t k,
                               float avg_doc_len, float k1, float b, TokenizerKind kind) {
  if (k == 0) return {};
  // N is clamped to at least 1 so idf stays defined when the count is 0; doc_count 0 gives n = 1.
  const float n = static_cast<float>(std::max<uint32_t>(doc_count, 1));
  const float avg = effective_avg_len(avg_doc_len);

  // Distinct query tokens in order of first occurrence, with their counts.
  std::vector<QueryTerm> terms;
  // Maps a token to its index in terms, so a repeat only raises qtf: query "a b a" gives a with
  // qtf 2, then b with qtf 1.
  TermMap<size_t> seen;
  for_each_token(kind, query, [&](std::string_view t) {
    auto it = seen.find(t);
    if (it != seen.end()) {
      terms[it->second].qtf += 1;
      return;
    }
    seen.emplace(std::string(t), terms.size());
    terms.push_back(QueryTerm{std::string(t), 1, nullptr, 0.0f});
  });

  // Terms inside quotes are required; one that no document holds leaves nothing to find.
  const std::vector<std::string> needed = phrase_terms(kind, query);
  std::vector<QueryTerm> kept;
  for (auto& q : terms) {
    auto it = postings.find(std::string_view(q.text));
    if (it == postings.end() || it->second.empty()) {
      // A quoted term that no document holds means nothing can satisfy the query, so the search
      // returns empty; an unquoted missing term is only skipped.
      if (std::find(needed.begin(), needed.end(), q.text) != needed.end()) return {};
      continue;
    }
    auto df_it = doc_freqs.find(std::string_view(q.text));
    // A term with postings but no doc_freqs entry is scored with df 0, which gives the largest
    // idf.
    const uint32_t df = df_it == doc_freqs.end() ? 0u : df_it->second;
    q.list = &it->second;
    q.idf = bm25_idf(n, df);
    kept.push_back(std::move(q));
  }
  if (kept.empty()) return {};
  if (kept.size() > kMaxBm25QueryTerms) {
    // Equal idf is broken by term text, so which terms survive the cut does not depend on their
    // order in the query.
    std::stable_sort(kept.begin(), kept.end(), [](const QueryTerm& a, const QueryTerm& b) {
      if (a.idf > b.idf) return true;
      if (a.idf < b.idf) return false;
      return a.text < b.text;
    });
    kept.resize(kMaxBm25QueryTerms);
  }

  // Unsorted lists (possible after merges of overlapping snapshots) are searched through sorted copies.
  std::vector<PostingList> sorted_copies;
  sorted_copies.reserve(kept.size());
  std::vector<WandCursor<Posting>> cursors;
  cursors.reserve(kept.size());
  for (const auto& q : kept) {
    PostingList scratch;
    const PostingList* list = &util::sorted_by(*q.list, scratch, [](const Posting& p) { return p.doc_id; });
    // When sorted_by fills scratch instead of returning the original list, the copy is moved into
    // sorted_copies so the cursor's data pointer outlives this iteration.
    if (list == &scratch) list = &sorted_copies.emplace_back(std::move(scratch));
    const float weight = q.idf * static_cast<float>(q.qtf);
    const bool required = std::find(needed.begin(), needed.end(), q.text) != needed.end();
    // The bound weight*(k1+1) holds because tf/(norm+tf) never exceeds 1 while norm is
    // non-negative, as it is for k1 >= 0 and b in [0,1].
    cursors.push_back(WandCursor<Posting>{list->data(), list->size(), 0, weight, weight * (k1 + 1.0f), required});
  }
  const float k1p1 = k1 + 1.0f;
  const float one_minus_b = 1.0f - b;
  // Called once per candidate document; it returns a per-cursor scorer with that document's
  // normalization fixed. A document missing from doc_lengths counts as length 0.
  return wand_top_k(std::move(cursors), k, [&](uint64_t d) {
    const auto dl_it = doc_lengths.find(d);
    const uint32_t dl = dl_it == doc_lengths.end() ? 0u : dl_it->second;
    // Example: k1 1.2, b 0.75, dl 20, avg 10 gives norm 1.2*(0.25+1.5) = 2.1; tf 3 then scores
    // weight*2.2*3/5.1, about weight*1.294.
    const float norm = k1 * (one_minus_b + b * static_cast<float>(dl) / avg);
    return [=](const WandCursor<Posting>& c) {
      const float tf = static_cast<float>(c.posting().tf);
      return c.weight * (k1p1 * tf) / (norm + tf);
    };
  });
}

}  // namespace quelmar::sparse
