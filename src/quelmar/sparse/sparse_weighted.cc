/*
 * Keeps an in-memory index of weighted sparse terms: strings are interned to dense u32 numbers,
 * and each number owns a list of (document id, weight) postings. A document's score is the sum of
 * query weight times posting weight, computed through wand_top_k. add_document appends postings in
 * call order, while from_snapshot rebuilds the string-to-number map and sorts every list by
 * document id. weighted_wand_topk can cut long lists down to their highest-weight postings before
 * scoring.
 */
#include "quelmar/sparse/sparse_weighted.h"

#include <algorithm>
#include <cmath>

#include "quelmar/sparse/wand.h"

namespace quelmar::sparse {
namespace {

bool sorted_by_doc(const WeightedPostingList& list) {
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i].doc_id < list[i - 1].doc_id) return false;
  return true;
}

void sort_by_doc(WeightedPostingList& list) {
  // stable_sort keeps postings with the same id in the order they were added.
  std::stable_sort(list.begin(), list.end(),
                   [](const WeightedPosting& a, const WeightedPosting& b) { return a.doc_id < b.doc_id; });
}

// Largest weight of the list, at least 0; NaN weights are ignored.
float max_weight(const WeightedPostingList& list) {
  // Starting at 0 keeps the bound from going negative, and a NaN compares false against m, so it
  // is passed over.
  float m = 0.0f;
  for (const auto& p : list)
    if (p.weight > m) m = p.weight;
  return m;
}

// Strict order "a is kept before b" for pruning: higher weight first, equal weights by smaller id, NaN
// weights after every number.
bool pruned_before(const WeightedPosting& a, const WeightedPosting& b) {
  const bool an = std::isnan(a.weight), bn = std::isnan(b.weight);
  // When exactly one weight is NaN, a comes first only if b is the NaN.
  if (an != bn) return bn;
  if (!an) {
    if (a.weight > b.weight) return true;
    if (a.weight < b.weight) return false;
  }
  return a.doc_id < b.doc_id;
}

// The list limited to its kSparsePrunedPostings highest-weight postings, back in list (id) order.
WeightedPostingList pruned_copy(const WeightedPostingList& list) {
  std::vector<uint32_t> idx(list.size());
  for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Ties between equal postings fall back to the index, so the comparator is a strict total order
  // and the kept set is fully determined. The only caller passes lists longer than
  // kSparsePrunedPostings, so the nth position exists.
  std::nth_element(idx.begin(), idx.begin() + kSparsePrunedPostings - 1, idx.end(), [&](uint32_t a, uint32_t b) {
    if (pruned_before(list[a], list[b])) return true;
    if (pruned_before(list[b], list[a])) return false;
    return a < b;
  });
  idx.resize(kSparsePrunedPostings);
  // Sorting the kept indices restores the list's own order, which is id order once the list is
  // sorted.
  std::sort(idx.begin(), idx.end());
  WeightedPostingList out;
  out.reserve(idx.size());
  for (uint32_t i : idx) out.push_back(list[i]);
  return out;
}

}  // namespace

uint32_t SparseInterner::intern(std::string_view term) {
  auto it = ids.find(term);
  if (it != ids.end()) return it->second;
  // The new number is the term's position in terms, so terms[id] maps back to the string.
  const auto id = static_cast<uint32_t>(terms.size());
  terms.emplace_back(term);
  ids.emplace(std::string(term), id);
  return id;
}

void SparseWeightedIndex::add_document(uint64_t doc_id, const core::SparseWeights& weights) {
  // Every call counts as one document, even when all its weights are zero.
  doc_count_ += 1;
  for (const auto& [term, weight] : weights) {
    if (weight == 0.0f) continue;
    // Postings are appended in call order, and nothing here sorts them until from_snapshot.
    postings_[interner_.intern(term)].push_back({doc_id, weight});
  }
}

bool SparseWeightedIndex::holds(uint64_t doc_id, const core::SparseWeights& weights) const {
  for (const auto& [term, weight] : weights) {
    if (weight == 0.0f) continue;
    auto id = interner_.ids.find(term);
    if (id == interner_.ids.end()) return false;
    auto list = postings_.find(id->second);
    if (list == postings_.end()) return false;
    return std::any_of(list->second.begin(), list->second.end(), [&](const auto& p) { return p.doc_id == doc_id; });
  }
  return false;
}

SparseQuery SparseWeightedIndex::encode_query(const core::SparseWeights& weights) const {
  SparseQuery q;
  for (const auto& [term, weight] : weights) {
    // Zero-weight and unknown terms are dropped, and a term given twice stays twice.
    if (weight == 0.0f) continue;
    auto it = interner_.ids.find(term);
    if (it == interner_.ids.end()) continue;
    q.emplace_back(it->second, weight);
  }
  return q;
}

core::CandidateSet SparseWeightedIndex::search(const core::SparseWeights& weights, size_t k, bool prune) const {
  return weighted_wand_topk(postings_, encode_query(weights), k, prune);
}

SparseSnapshot SparseWeightedIndex::snapshot() const { return SparseSnapshot{interner_, postings_, doc_count_}; }

SparseWeightedIndex SparseWeightedIndex::from_snapshot(SparseSnapshot snapshot) {
  SparseWeightedIndex index;
  index.interner_.terms = std::move(snapshot.interner.terms);
  index.interner_.ids.clear();
  index.interner_.ids.reserve(index.interner_.terms.size());
  // ids is rebuilt from terms so each number equals its position, whatever map the snapshot
  // carried.
  for (uint32_t i = 0; i < index.interner_.terms.size(); ++i) index.interner_.ids.emplace(index.interner_.terms[i], i);
  index.postings_ = std::move(snapshot.postings);
  for (auto& [term, list] : index.postings_)
    if (!sorted_by_doc(list)) sort_by_doc(list);
  index.doc_count_ = snapshot.doc_count;
  return index;
}

core::CandidateSet weighted_wand_topk(const WeightedPostingsMap& postings, const SparseQuery& query, size_t k,
                                      bool prune) {
  // An empty query or k of 0 gives an empty set, as does a query whose terms all have zero weight
  // or no postings.
  if (query.empty() || k == 0) return {};
  struct Term {
    const WeightedPostingList* list;
    float weight;
  };
  std::vector<Term> terms;
  for (const auto& [number, w] : query) {
    if (w == 0.0f) continue;
    auto it = postings.find(number);
    if (it == postings.end() || it->second.empty()) continue;
    terms.push_back({&it->second, w});
  }
  if (terms.empty()) return {};
  if (terms.size() > kMaxSparseQueryTerms) {
    // With more than kMaxSparseQueryTerms terms, only the highest query weights are kept, and
    // stable_sort keeps ties in query order.
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.weight > b.weight; });
    terms.resize(kMaxSparseQueryTerms);
  }
  std::vector<WeightedPostingList> copies;
  // Reserving means push_back never reallocates, so pointers taken with &copies.back() stay valid
  // while the cursors use them.
  copies.reserve(terms.size());
  std::vector<WandCursor<WeightedPosting>> cursors;
  cursors.reserve(terms.size());
  for (const auto& t : terms) {
    const WeightedPostingList* list = t.list;
    if (prune && list->size() > kSparsePrunedPostings) {
      copies.push_back(pruned_copy(*list));
      list = &copies.back();
    }
    // The last field is the cursor's bound: the query weight times the list's largest posting
    // weight, taken after pruning.
    cursors.push_back({list->data(), list->size(), 0, t.weight, t.weight * max_weight(*list)});
  }
  return wand_top_k(std::move(cursors), k, [](uint64_t) {
    // Each matching term adds its query weight times its posting weight to the document's score.
    return [](const WandCursor<WeightedPosting>& c) { return c.weight * c.posting().weight; };
  });
}

}  // namespace quelmar::sparse
