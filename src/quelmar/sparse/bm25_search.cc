#include "quelmar/sparse/bm25_search.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "quelmar/sparse/gallop.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/sparse/top_k_heap.h"

namespace quelmar::sparse {
namespace {

constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();

struct QueryTerm {
  std::string text;
  uint32_t qtf = 0;
  const PostingList* list = nullptr;
  float idf = 0.0f;
};

struct Cursor {
  const Posting* data;
  size_t len;
  size_t pos;
  float weight;
  float upper;
  bool exhausted() const { return pos >= len; }
  // Sort key: past the end counts as the largest id.
  uint64_t key() const { return pos < len ? data[pos].doc_id : kExhausted; }
  uint64_t doc() const { return data[pos].doc_id; }

  // First posting with id >= target; requires the current id to be below target.
  void advance_to(uint64_t target) {
    pos = gallop_lower_bound(pos, len, target, [this](size_t i) { return data[i].doc_id; });
  }
};

// Stable insertion sort by current id; cursors are nearly sorted after each step.
void sort_cursors(std::vector<Cursor>& cs) {
  for (size_t i = 1; i < cs.size(); ++i) {
    const uint64_t key = cs[i].key();
    if (cs[i - 1].key() <= key) continue;
    Cursor cur = cs[i];
    size_t j = i;
    while (j > 0 && cs[j - 1].key() > key) {
      cs[j] = cs[j - 1];
      --j;
    }
    cs[j] = cur;
  }
}

}  // namespace

core::CandidateSet bm25_search(const PostingsMap& postings, const DocLengths& doc_lengths,
                               const DocFreqs& doc_freqs, uint32_t doc_count, std::string_view query, size_t k,
                               float avg_doc_len, float k1, float b) {
  if (k == 0) return {};
  const float n = static_cast<float>(std::max<uint32_t>(doc_count, 1));
  const float avg = effective_avg_len(avg_doc_len);

  // Distinct query tokens in order of first occurrence, with their counts.
  std::vector<QueryTerm> terms;
  TermMap<size_t> seen;
  for_each_token(query, [&](std::string_view t) {
    auto it = seen.find(t);
    if (it != seen.end()) {
      terms[it->second].qtf += 1;
      return;
    }
    seen.emplace(std::string(t), terms.size());
    terms.push_back(QueryTerm{std::string(t), 1, nullptr, 0.0f});
  });

  std::vector<QueryTerm> kept;
  for (auto& q : terms) {
    auto it = postings.find(std::string_view(q.text));
    if (it == postings.end() || it->second.empty()) continue;
    auto df_it = doc_freqs.find(std::string_view(q.text));
    const uint32_t df = df_it == doc_freqs.end() ? 0u : df_it->second;
    q.list = &it->second;
    q.idf = bm25_idf(n, df);
    kept.push_back(std::move(q));
  }
  if (kept.empty()) return {};
  if (kept.size() > kMaxBm25QueryTerms) {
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
  std::vector<Cursor> cursors;
  cursors.reserve(kept.size());
  for (const auto& q : kept) {
    const PostingList* list = q.list;
    if (!is_sorted_by_doc(*list)) {
      sorted_copies.push_back(*list);
      std::stable_sort(sorted_copies.back().begin(), sorted_copies.back().end(),
                       [](const Posting& a, const Posting& b) { return a.doc_id < b.doc_id; });
      list = &sorted_copies.back();
    }
    const float weight = q.idf * static_cast<float>(q.qtf);
    cursors.push_back(Cursor{list->data(), list->size(), 0, weight, weight * (k1 + 1.0f)});
  }
  sort_cursors(cursors);

  TopKHeap heap(k);
  float theta = -std::numeric_limits<float>::infinity();
  const float k1p1 = k1 + 1.0f;
  const float one_minus_b = 1.0f - b;
  for (;;) {
    if (cursors.front().exhausted()) break;
    size_t pivot = cursors.size();
    float acc = 0.0f;
    for (size_t i = 0; i < cursors.size(); ++i) {
      if (cursors[i].exhausted()) break;
      acc += cursors[i].upper;
      if (acc > theta) {
        pivot = i;
        break;
      }
    }
    if (pivot == cursors.size()) break;
    const uint64_t d = cursors[pivot].doc();
    if (cursors.front().doc() == d) {
      const auto dl_it = doc_lengths.find(d);
      const uint32_t dl = dl_it == doc_lengths.end() ? 0u : dl_it->second;
      const float norm = k1 * (one_minus_b + b * static_cast<float>(dl) / avg);
      float score = 0.0f;
      for (auto& c : cursors) {
        if (c.exhausted() || c.doc() != d) break;
        const float tf = static_cast<float>(c.data[c.pos].tf);
        score += c.weight * (k1p1 * tf) / (norm + tf);
        ++c.pos;
      }
      if (heap.offer(d, score) && heap.full()) theta = heap.top().score;
    } else {
      for (auto& c : cursors) {
        if (c.exhausted() || c.doc() >= d) continue;
        c.advance_to(d);
      }
    }
    sort_cursors(cursors);
  }
  return heap_entries_to_candidates(std::move(heap).take());
}

}  // namespace quelmar::sparse
