// Any bytes as a QBM3 file: parsing and decoding return errors or data, and every search, through the
// query path and through raw cursors on each term, returns only ids that are postings of its terms in
// the decoded file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/qbm3_search.h"
#include "quelmar/sparse/tokenizer.h"

using namespace quelmar::sparse;

namespace {

constexpr size_t kMaxTerms = 12;

void check_ids(const quelmar::core::CandidateSet& got, const std::set<uint64_t>& real, size_t k) {
  FUZZ_CHECK(got.ids.size() == got.scores.size());
  FUZZ_CHECK(got.size() <= k);
  for (uint64_t id : got.ids) FUZZ_CHECK(real.count(id) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = quelmar::fuzz::as_text(data, size);
  auto meta = Bm25Qbm3Meta::parse(bytes);
  auto snap = snapshot_from_qbm3(bytes);
  if (!meta) {
    FUZZ_CHECK(!snap);
    return 0;
  }
  FUZZ_CHECK(meta->terms.size() == meta->term_count);
  const size_t terms = std::min(meta->terms.size(), kMaxTerms);
  // The decoded postings of each of the first terms, by dictionary position (the decoder keeps the last
  // entry of a repeated term, so lookups go by position, not by name).
  std::vector<std::set<uint64_t>> real(terms);
  if (snap) {
    for (size_t t = 0; t < terms; ++t) {
      const auto it = snap->postings.find(std::string(meta->term(bytes, t)));
      FUZZ_CHECK(it != snap->postings.end());
      for (const Posting& p : it->second) real[t].insert(p.doc_id);
    }
  }
  std::set<uint64_t> all;
  for (const auto& r : real) all.insert(r.begin(), r.end());
  // A term repeated in the dictionary decodes to its last entry only; ids can then be checked against
  // no single entry, so cursor-level checks need distinct names.
  std::set<std::string_view> names;
  for (size_t t = 0; t < meta->terms.size(); ++t) names.insert(meta->term(bytes, t));
  const bool distinct = names.size() == meta->terms.size();

  // Raw cursors: each term alone, then all of them in block-max WAND.
  std::vector<TermCursor> cursors;
  for (size_t t = 0; t < terms; ++t) {
    auto c = TermCursor::open(bytes, *meta, t, 1.0f + static_cast<float>(t));
    if (!c) continue;
    for (size_t k : {size_t{1}, size_t{1000}}) {
      TopKHeap heap(k);
      score_range_into_heap(heap, *c, meta->avg_doc_len);
      const auto got = heap_to_candidates(std::move(heap));
      if (snap && distinct) check_ids(got, real[t], k);
    }
    cursors.push_back(std::move(*c));
  }
  if (!cursors.empty()) {
    std::vector<TermPlan> plans;
    for (const auto& c : cursors) plans.push_back(TermPlan::build(c));
    std::vector<TermCursor> copy;
    for (const auto& c : cursors) copy.push_back(c.reopen());
    const auto got = block_max_wand(std::move(copy), plans, 10, 0, std::numeric_limits<uint64_t>::max(),
                                    meta->avg_doc_len);
    if (snap && distinct) check_ids(got, all, 10);
  }

  // The query path: the dictionary's terms as query words.
  std::string query;
  for (size_t t = 0; t < terms; ++t) {
    query += meta->term(bytes, t);
    query += ' ';
  }
  std::set<uint64_t> matching;
  if (snap) {
    for_each_token(query, [&](std::string_view tok) {
      if (auto it = snap->postings.find(std::string(tok)); it != snap->postings.end())
        for (const Posting& p : it->second) matching.insert(p.doc_id);
    });
  }
  const Bm25Qbm3View view(bytes, *meta);
  for (size_t threads : {size_t{1}, size_t{4}}) {
    const auto got = view.search_with_threads(query, 7, threads);
    if (snap && distinct) check_ids(got, matching, 7);
    for (size_t i = 1; i < got.size(); ++i) FUZZ_CHECK(!(got.scores[i] > got.scores[i - 1]));
  }
  return 0;
}
