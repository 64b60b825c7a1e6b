#include "quelmar/sparse/qbm3_search.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <string>

#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/gallop.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/le_bytes.h"

namespace quelmar::sparse {
namespace {

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// s(tf) for small frequencies, computed once per search with the same formula (same bits).
class TfScores {
 public:
  explicit TfScores(float avg_doc_len) : avg_(effective_avg_len(avg_doc_len)) {
    for (uint32_t tf = 0; tf < kCached; ++tf) table_[tf] = qbm3_tf_score(static_cast<float>(tf), avg_);
  }
  float operator()(uint32_t tf) const {
    return tf < kCached ? table_[tf] : qbm3_tf_score(static_cast<float>(tf), avg_);
  }

 private:
  static constexpr uint32_t kCached = 256;
  float avg_;
  float table_[kCached];
};

// Calls f(pos, prev_id, header) for each block of a section whose header and payload are readable,
// stopping at the first that is not.
template <typename F>
void walk_blocks(std::string_view bytes, size_t first_pos, uint32_t block_count, F&& f) {
  size_t pos = first_pos;
  uint64_t prev = 0;
  for (uint32_t b = 0; b < block_count; ++b) {
    const auto h = read_qbm3_block_header(bytes, pos);
    if (!h || !qbm3_payload_fits(bytes.size(), pos, *h)) return;
    f(pos, prev, *h);
    prev = h->last_id;
    pos += kQbm3BlockHeaderSize + h->payload_size();
  }
}

void merge_into(TopKHeap& heap, const core::CandidateSet& c) {
  for (size_t i = 0; i < c.size(); ++i) heap.offer(c.ids[i], c.scores[i]);
}

void merge_into(TopKHeap& heap, const TopKHeap& part) {
  for (const auto& e : part.entries()) heap.offer(e.id, e.score);
}

}  // namespace

// ---- TermCursor ----

std::optional<TermCursor> TermCursor::open(std::string_view bytes, const Bm25Qbm3Meta& meta, size_t term,
                                           float idf) {
  const uint64_t section = uint64_t{meta.postings_start} + meta.terms[term].postings_offset;
  // "truncated QBM3 postings header": the term is left out.
  if (section > bytes.size() || bytes.size() - section < 8) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + section;
  TermCursor c;
  c.bytes_ = bytes;
  c.posting_count_ = util::load_u32_le(p);
  c.block_count_ = util::load_u32_le(p + 4);
  c.first_block_pos_ = static_cast<size_t>(section) + 8;
  c.idf_ = idf;
  if (c.posting_count_ == 0 || c.block_count_ == 0) return std::nullopt;
  if (!c.load_block(c.first_block_pos_, 0, 0)) return std::nullopt;
  c.block_end_ = c.block_count_;
  return c;
}

bool TermCursor::load_block(size_t pos, uint64_t prev, uint32_t number) {
  count_ = 0;
  const auto h = read_qbm3_block_header(bytes_, pos);
  if (!h || !qbm3_payload_fits(bytes_.size(), pos, *h)) return false;
  header_ = *h;
  block_pos_ = pos;
  block_prev_ = prev;
  block_no_ = number;
  return true;
}

std::vector<Qbm3BlockStart> TermCursor::block_starts() const {
  std::vector<Qbm3BlockStart> out;
  walk_blocks(bytes_, first_block_pos_, block_count_,
              [&](size_t pos, uint64_t prev, const Qbm3BlockHeader&) { out.push_back({pos, prev}); });
  return out;
}

TermCursor TermCursor::at_block(Qbm3BlockStart start, uint32_t number, uint32_t end_block) const {
  TermCursor c = *this;
  c.block_end_ = c.load_block(start.pos, start.prev_id, number) ? std::min(end_block, block_count_) : 0;
  return c;
}

TermCursor TermCursor::reopen() const { return at_block({first_block_pos_, 0}, 0, block_count_); }

bool TermCursor::advance_block() {
  if (block_no_ + 1 >= block_end_) return false;
  return load_block(block_pos_ + kQbm3BlockHeaderSize + header_.payload_size(), header_.last_id, block_no_ + 1);
}

bool TermCursor::decode_current_tfs() {
  count_ = 0;
  if (header_.count > kQbm3BlockPostings || header_.width > 32) return false;
  const auto* payload = reinterpret_cast<const uint8_t*>(bytes_.data()) + block_pos_ + kQbm3BlockHeaderSize;
  if (!read_qbm3_tfs(payload + header_.gap_bytes, header_.freq_bytes, header_.count, tfs_.data())) return false;
  count_ = header_.count;
  return true;
}

void TermCursor::decode_current_ids() {
  const auto* payload = reinterpret_cast<const uint8_t*>(bytes_.data()) + block_pos_ + kQbm3BlockHeaderSize;
  unpack_qbm3_ids(payload, header_.gap_bytes, header_.width, count_, block_prev_, ids_.data());
}

bool TermCursor::decode_current_block() {
  if (!decode_current_tfs()) return false;
  decode_current_ids();
  return true;
}

// ---- TermPlan ----

TermPlan TermPlan::build(const TermCursor& cursor) {
  TermPlan plan;
  plan.idf = cursor.idf();
  plan.blocks.reserve(cursor.block_count() < 4096 ? cursor.block_count() : 4096);
  float upper = -std::numeric_limits<float>::infinity();
  walk_blocks(cursor.bytes_view(), cursor.first_block_position(), cursor.block_count(),
              [&](size_t pos, uint64_t prev, const Qbm3BlockHeader& h) {
                const float ub = plan.idf * h.max_score;
                if (!plan.blocks.empty() && h.last_id < plan.blocks.back().last_id) plan.last_ids_sorted = false;
                plan.blocks.push_back({pos, prev, h.last_id, ub});
                if (ub > upper) upper = ub;
              });
  plan.upper = plan.blocks.empty() ? 0.0f : upper;
  return plan;
}

// ---- BmwTerm ----

BmwTerm::BmwTerm(TermCursor c, const TermPlan& p) : cursor(std::move(c)), plan(&p) {
  if (plan->blocks.empty()) {
    exhausted = true;
  } else {
    decode_block(0);
  }
}

bool BmwTerm::decode_block(uint32_t number) {
  const TermPlanBlock& b = plan->blocks[number];
  if (!cursor.load_block(b.pos, b.prev_id, number) || !cursor.decode_current_block()) {
    exhausted = true;
    return false;
  }
  block = number;
  pos = 0;
  return true;
}

void BmwTerm::next() {
  ++pos;
  while (pos >= cursor.count_) {
    if (block + 1 >= plan->blocks.size()) {
      exhausted = true;
      return;
    }
    if (!decode_block(block + 1)) return;
  }
}

namespace {

// First plan block at or after `from` whose last id is >= target; blocks.size() when none.
uint32_t find_block(const TermPlan& plan, uint32_t from, uint64_t target) {
  const auto& blocks = plan.blocks;
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  if (!plan.last_ids_sorted) {
    while (from < n && blocks[from].last_id < target) ++from;
    return from;
  }
  // Same answer as a linear scan over sorted last ids, without touching every block.
  if (from >= n || blocks[from].last_id >= target) return from;
  return static_cast<uint32_t>(
      gallop_lower_bound(from, n, target, [&](size_t i) { return blocks[i].last_id; }));
}

}  // namespace

void BmwTerm::advance_to(uint64_t target) {
  if (exhausted || current() >= target) return;
  if (plan->blocks[block].last_id < target) {
    const uint32_t b = find_block(*plan, block + 1, target);
    if (b >= plan->blocks.size()) {
      exhausted = true;
      return;
    }
    if (!decode_block(b)) return;
  }
  for (;;) {
    const uint64_t* ids = cursor.ids_.data();
    const uint64_t* hit = std::lower_bound(ids + pos, ids + cursor.count_, target);
    if (hit != ids + cursor.count_) {
      pos = static_cast<uint32_t>(hit - ids);
      return;
    }
    // Only a damaged block claims a last id its postings do not reach: go on with the next candidate.
    const uint32_t b = find_block(*plan, block + 1, target);
    if (b >= plan->blocks.size()) {
      exhausted = true;
      return;
    }
    if (!decode_block(b)) return;
  }
}

// ---- Searches ----

core::CandidateSet heap_to_candidates(TopKHeap heap) { return heap_entries_to_candidates(std::move(heap).take()); }

void score_range_into_heap(TopKHeap& heap, TermCursor cursor, float avg_doc_len) {
  if (cursor.block_number() >= cursor.block_end()) return;
  const TfScores s(avg_doc_len);
  const float idf = cursor.idf();
  float scores[kQbm3BlockPostings];
  for (;;) {
    if (!cursor.decode_current_tfs()) return;
    const uint32_t c = cursor.count();
    const uint32_t* tfs = cursor.tfs();
    float best = -std::numeric_limits<float>::infinity();
    for (uint32_t i = 0; i < c; ++i) {
      scores[i] = s(tfs[i]) * idf;
      best = std::max(best, scores[i]);
    }
    // A block none of whose scores reaches the threshold cannot change the heap; its ids stay packed.
    if (c > 0 && (!heap.full() || !(best < heap.threshold()))) {
      cursor.decode_current_ids();
      const uint64_t* ids = cursor.ids();
      for (uint32_t i = 0; i < c; ++i) heap.offer(ids[i], scores[i]);
    }
    if (!cursor.advance_block()) return;
  }
}

core::CandidateSet block_max_wand(std::vector<TermCursor> cursors, const std::vector<TermPlan>& plans, size_t k,
                                  uint64_t low, uint64_t high, float avg_doc_len) {
  TopKHeap heap(k);
  if (k == 0 || cursors.empty()) return heap_to_candidates(std::move(heap));
  const TfScores s(avg_doc_len);
  std::vector<BmwTerm> terms;
  terms.reserve(cursors.size());
  for (size_t i = 0; i < cursors.size(); ++i) terms.emplace_back(std::move(cursors[i]), plans[i]);
  if (low > 0)
    for (auto& t : terms) t.advance_to(low);

  const size_t n = terms.size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::vector<uint64_t> keys(n);
  float theta = -std::numeric_limits<float>::infinity();
  for (;;) {
    for (size_t i = 0; i < n; ++i) keys[i] = terms[i].exhausted ? kMaxId : terms[i].current();
    // Stable insertion sort by current id.
    for (size_t i = 1; i < n; ++i) {
      const uint32_t cur = order[i];
      size_t j = i;
      while (j > 0 && keys[order[j - 1]] > keys[cur]) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = cur;
    }
    if (terms[order[0]].exhausted) break;
    size_t pivot = n;
    float acc = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      const BmwTerm& t = terms[order[i]];
      if (t.exhausted) break;
      acc += t.plan->upper;
      if (acc >= theta) {
        pivot = i;
        break;
      }
    }
    if (pivot == n) break;
    const uint64_t d = terms[order[pivot]].current();
    if (d >= high) break;
    if (terms[order[0]].current() != d) {
      for (auto& t : terms)
        if (!t.exhausted && t.current() < d) t.advance_to(d);
      continue;
    }
    // Terms positioned on d, in plan order.
    float bound = 0.0f;
    for (const auto& t : terms)
      if (!t.exhausted && t.current() == d) bound += t.plan->blocks[t.block].upper;
    if (!heap.full() || bound >= theta) {
      float score = 0.0f;
      for (auto& t : terms) {
        if (t.exhausted || t.current() != d) continue;
        score += t.plan->idf * s(t.current_tf());
        t.next();
      }
      heap.offer(d, score);
      if (heap.full()) theta = heap.top().score;
    } else {
      for (auto& t : terms)
        if (!t.exhausted && t.current() == d) t.advance_to(d + 1);
    }
  }
  return heap_to_candidates(std::move(heap));
}

std::vector<TermCursor> Bm25Qbm3View::cursors_for(std::string_view query) const {
  std::vector<std::string> distinct;
  for_each_token(query, [&](std::string_view t) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.emplace_back(t);
  });
  const float n = static_cast<float>(std::max<uint32_t>(meta_->doc_count, 1));
  std::vector<TermCursor> out;
  for (const auto& t : distinct) {
    const auto idx = meta_->find(bytes_, t);
    if (!idx) continue;
    auto c = TermCursor::open(bytes_, *meta_, *idx, bm25_idf(n, meta_->terms[*idx].doc_freq));
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

core::CandidateSet Bm25Qbm3View::search(std::string_view query, size_t k) const {
  const int threads = tbb::this_task_arena::max_concurrency();
  return search_with_threads(query, k, threads > 0 ? static_cast<size_t>(threads) : 1);
}

core::CandidateSet Bm25Qbm3View::search_with_threads(std::string_view query, size_t k, size_t threads) const {
  if (k == 0) return {};
  std::vector<TermCursor> cursors = cursors_for(query);
  if (cursors.empty()) return {};
  const float avg = meta_->avg_doc_len;

  if (cursors.size() == 1) {
    const TermCursor& c = cursors.front();
    if (threads > 1 && c.block_count() > kQbm3ParallelBlocks) {
      const std::vector<Qbm3BlockStart> starts = c.block_starts();
      const size_t blocks = starts.size();
      const size_t m = std::min(blocks / kQbm3BlocksPerChunk, threads);
      if (blocks > kQbm3ParallelBlocks && m > 1) {
        const size_t chunk = (blocks + m - 1) / m;
        const size_t chunks = (blocks + chunk - 1) / chunk;
        std::vector<TopKHeap> heaps(chunks, TopKHeap(k));
        tbb::parallel_for(size_t{0}, chunks, [&](size_t j) {
          const size_t first = j * chunk;
          const size_t end = std::min(blocks, first + chunk);
          score_range_into_heap(heaps[j], c.at_block(starts[first], static_cast<uint32_t>(first),
                                                     static_cast<uint32_t>(end)),
                                avg);
        });
        TopKHeap merged(k);
        for (const auto& h : heaps) merge_into(merged, h);
        return heap_to_candidates(std::move(merged));
      }
    }
    TopKHeap heap(k);
    score_range_into_heap(heap, c, avg);
    return heap_to_candidates(std::move(heap));
  }

  std::stable_sort(cursors.begin(), cursors.end(), [](const TermCursor& a, const TermCursor& b) {
    return a.posting_count() < b.posting_count();
  });
  std::vector<TermPlan> plans;
  plans.reserve(cursors.size());
  size_t max_blocks = 0;
  uint64_t max_last = 0;
  for (const auto& c : cursors) {
    plans.push_back(TermPlan::build(c));
    max_blocks = std::max(max_blocks, plans.back().blocks.size());
    if (!plans.back().blocks.empty()) max_last = std::max(max_last, plans.back().blocks.back().last_id);
  }
  if (max_blocks <= kQbm3ParallelBlocks || threads < 2)
    return block_max_wand(std::move(cursors), plans, k, 0, kMaxId, avg);

  const uint64_t n = std::min<uint64_t>(threads, kQbm3MaxRanges);
  const uint64_t width = std::max<uint64_t>(max_last / n, 1);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t lo = i * width;
    const uint64_t hi = i + 1 < n ? (i + 1) * width : kMaxId;
    if (lo < hi) ranges.emplace_back(lo, hi);
  }
  std::vector<core::CandidateSet> parts(ranges.size());
  tbb::parallel_for(size_t{0}, ranges.size(), [&](size_t r) {
    std::vector<TermCursor> fresh;
    fresh.reserve(cursors.size());
    for (const auto& c : cursors) fresh.push_back(c.reopen());
    parts[r] = block_max_wand(std::move(fresh), plans, k, ranges[r].first, ranges[r].second, avg);
  });
  TopKHeap merged(k);
  for (const auto& p : parts) merge_into(merged, p);
  return heap_to_candidates(std::move(merged));
}

}  // namespace quelmar::sparse
