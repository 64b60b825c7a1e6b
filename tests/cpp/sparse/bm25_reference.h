// Exhaustive scorers and random corpora for checking the pruned searches of this folder.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/bm25_index.h"
#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/tokenizer.h"

namespace quelmar::sparse::testing {

struct Doc {
  uint64_t id;
  std::string text;
};

// Documents over a vocabulary of `vocab` words "w0", "w1", ... with a skewed word distribution, so that a
// few words are long lists and most are short. Ids ascend with random gaps starting at `first_id`.
inline std::vector<Doc> random_corpus(uint32_t seed, size_t docs, size_t vocab, size_t max_len,
                                      uint64_t first_id = 0, uint64_t max_gap = 3) {
  std::mt19937_64 rng(seed);
  std::vector<Doc> out;
  uint64_t id = first_id;
  for (size_t i = 0; i < docs; ++i) {
    std::string text;
    const size_t len = rng() % (max_len + 1);
    for (size_t j = 0; j < len; ++j) {
      // Squaring a uniform draw favours small word numbers.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      const size_t w = static_cast<size_t>(u * u * static_cast<double>(vocab));
      text += "w" + std::to_string(std::min(w, vocab - 1)) + " ";
    }
    out.push_back({id, text});
    id += 1 + rng() % max_gap;
  }
  return out;
}

inline Bm25Snapshot snapshot_of(const std::vector<Doc>& docs) {
  return Bm25Snapshot::from_documents(docs, [](const Doc& d) { return d.id; },
                                      [](const Doc& d) { return std::string_view(d.text); });
}

struct RefTerm {
  std::string text;
  uint32_t qtf;
  float idf;
};

// The distinct indexed query terms in order of first occurrence with counts and idf, capped at the 32 of
// highest idf.
inline std::vector<RefTerm> reference_terms(const Bm25Snapshot& s, std::string_view query) {
  std::vector<RefTerm> terms;
  for (const auto& t : tokenize(query)) {
    auto it = std::find_if(terms.begin(), terms.end(), [&](const RefTerm& x) { return x.text == t; });
    if (it != terms.end()) {
      it->qtf++;
    } else {
      terms.push_back({t, 1, 0});
    }
  }
  const float n = static_cast<float>(std::max<uint32_t>(s.doc_count, 1));
  std::vector<RefTerm> kept;
  for (auto& t : terms) {
    auto p = s.postings.find(t.text);
    if (p == s.postings.end() || p->second.empty()) continue;
    auto df = s.doc_freqs.find(t.text);
    t.idf = bm25_idf(n, df == s.doc_freqs.end() ? 0u : df->second);
    kept.push_back(t);
  }
  if (kept.size() > 32) {
    std::stable_sort(kept.begin(), kept.end(), [](const RefTerm& a, const RefTerm& b) {
      return a.idf > b.idf || (a.idf == b.idf && a.text < b.text);
    });
    kept.resize(32);
  }
  return kept;
}

// Top k by exhaustive scoring: term scores added in the order the distinct query terms are kept.
inline core::CandidateSet brute_bm25(const Bm25Snapshot& s, std::string_view query, size_t k,
                                     float k1 = kBm25K1, float b = kBm25B) {
  const std::vector<RefTerm> kept = reference_terms(s, query);
  const float avg = std::isnan(s.avg_doc_len) ? 1.0f : std::max(s.avg_doc_len, 1.0f);
  std::map<uint64_t, float> scores;
  for (const auto& t : kept) {
    const float w = t.idf * static_cast<float>(t.qtf);
    for (const auto& p : s.postings.at(t.text)) {
      auto dl_it = s.doc_lengths.find(p.doc_id);
      const float dl = static_cast<float>(dl_it == s.doc_lengths.end() ? 0u : dl_it->second);
      const float norm = k1 * ((1.0f - b) + b * dl / avg);
      const float tf = static_cast<float>(p.tf);
      auto [it, fresh] = scores.try_emplace(p.doc_id, 0.0f);
      it->second += w * ((k1 + 1.0f) * tf) / (norm + tf);
    }
  }
  core::CandidateSet all;
  for (const auto& [id, sc] : scores) all.push(id, sc);
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

// The in-memory WAND transcribed step by step, with a full stable re-sort of the cursors and a linear
// skip: term scores are added in the same cursor order as the optimized search, so results agree bit
// for bit for any number of terms.
inline core::CandidateSet literal_wand_bm25(const Bm25Snapshot& s, std::string_view query, size_t k,
                                            float k1 = kBm25K1, float b = kBm25B) {
  const std::vector<RefTerm> kept = reference_terms(s, query);
  struct Cur {
    PostingList list;
    size_t pos;
    float w, ub;
    uint64_t key() const { return pos < list.size() ? list[pos].doc_id : ~uint64_t{0}; }
  };
  std::vector<Cur> cs;
  for (const auto& t : kept) {
    PostingList l = s.postings.at(t.text);
    std::stable_sort(l.begin(), l.end(), [](const Posting& a, const Posting& b) { return a.doc_id < b.doc_id; });
    const float w = t.idf * static_cast<float>(t.qtf);
    cs.push_back({l, 0, w, w * (k1 + 1.0f)});
  }
  auto resort = [&] {
    std::stable_sort(cs.begin(), cs.end(), [](const Cur& a, const Cur& b) { return a.key() < b.key(); });
  };
  const float avg = effective_avg_len(s.avg_doc_len);
  std::vector<std::pair<uint64_t, float>> heap;  // kept sorted best first
  float theta = -std::numeric_limits<float>::infinity();
  resort();
  while (!cs.empty() && cs[0].pos < cs[0].list.size()) {
    size_t pivot = cs.size();
    float acc = 0.0f;
    for (size_t i = 0; i < cs.size() && cs[i].pos < cs[i].list.size(); ++i) {
      acc += cs[i].ub;
      if (acc > theta) {
        pivot = i;
        break;
      }
    }
    if (pivot == cs.size()) break;
    const uint64_t d = cs[pivot].key();
    if (cs[0].key() == d) {
      auto dl = s.doc_lengths.find(d);
      const float norm = k1 * ((1.0f - b) + b * static_cast<float>(dl == s.doc_lengths.end() ? 0u : dl->second) / avg);
      float score = 0.0f;
      for (auto& c : cs) {
        if (c.key() != d || c.pos >= c.list.size()) break;
        const float tf = static_cast<float>(c.list[c.pos].tf);
        score += c.w * ((k1 + 1.0f) * tf) / (norm + tf);
        ++c.pos;
      }
      auto better = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
      };
      const std::pair<uint64_t, float> e{d, score};
      if (heap.size() < k || better(e, heap.back())) {
        heap.insert(std::upper_bound(heap.begin(), heap.end(), e, better), e);
        if (heap.size() > k) heap.pop_back();
        if (heap.size() == k) theta = heap.back().second;
      }
    } else {
      for (auto& c : cs)
        while (c.pos < c.list.size() && c.list[c.pos].doc_id < d) ++c.pos;
    }
    resort();
  }
  core::CandidateSet out;
  for (const auto& [id, sc] : heap) out.push(id, sc);
  return out;
}

}  // namespace quelmar::sparse::testing
