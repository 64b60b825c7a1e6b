/*
 * Runs top-k BM25 searches directly on QBM3 bytes. TermCursor walks one term's blocks in place and
 * decodes a block's tfs and ids on demand into its own buffers. TermPlan lists each usable block's
 * position, last id and score bound, and BmwTerm pairs a cursor with its plan for block-max WAND.
 * A one-term query scores its blocks exhaustively, optionally in parallel chunks; a query of
 * several terms runs block_max_wand over doc id ranges in parallel. Per-part heaps are merged into
 * one top k. Quoted terms are marked required, so with several cursors only documents containing
 * all of them are scored.
 */
#include "quelmar/sparse/qbm3_search.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <string>

#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/gallop.h"
#include "quelmar/sparse/phrase.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/sparse/wand.h"
#include "quelmar/util/le_bytes.h"

namespace quelmar::sparse {
namespace {

// The key of an exhausted term, and the open upper end of the last id range.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// s(tf) for small frequencies, computed once per search with the same formula (same bits).
class TfScores {
 public:
  // Precomputes s(tf) for tf 0 to 255 with the same call, so a cached value equals a direct
  // computation bit for bit.
  TfScores(float avg_doc_len, const Bm25Params& params) : avg_(effective_avg_len(avg_doc_len)), params_(params) {
    for (uint32_t tf = 0; tf < kCached; ++tf) table_[tf] = qbm3_tf_score(static_cast<float>(tf), avg_, params_);
  }
  float operator()(uint32_t tf) const {
    return tf < kCached ? table_[tf] : qbm3_tf_score(static_cast<float>(tf), avg_, params_);
  }

 private:
  static constexpr uint32_t kCached = 256;
  float avg_;
  Bm25Params params_;
  float table_[kCached];
};

// Calls f(pos, prev_id, header) for each block of a section whose header and payload are readable and
// usable, stopping at the first that is not.
template <typename F>
void walk_blocks(std::string_view bytes, size_t first_pos, uint32_t block_count, unsigned max_width, F&& f) {
  size_t pos = first_pos;
  // Each block's ids continue from the previous header's last id, starting at 0, matching
  // snapshot_from_qbm3.
  uint64_t prev = 0;
  for (uint32_t b = 0; b < block_count; ++b) {
    const auto h = read_qbm3_block_header(bytes, pos);
    if (!h || !qbm3_payload_fits(bytes.size(), pos, *h) || !qbm3_block_usable(*h, max_width)) return;
    f(pos, prev, *h);
    prev = h->last_id;
    pos += kQbm3BlockHeaderSize + h->payload_size();
  }
}

void merge_into(TopKHeap& heap, const core::CandidateSet& c) {
  // Offering every candidate into a heap of size k keeps the best k over all parts.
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
  c.max_width_ = meta.max_gap_width();
  c.idf_ = idf;
  // A term with no postings or no blocks is left out of the query.
  if (c.posting_count_ == 0 || c.block_count_ == 0) return std::nullopt;
  // The first block must be usable; otherwise the term is left out.
  if (!c.load_block(c.first_block_pos_, 0, 0)) return std::nullopt;
  c.block_end_ = c.block_count_;
  return c;
}

bool TermCursor::load_block(size_t pos, uint64_t prev, uint32_t number) {
  // count_ is cleared first, so a failed load leaves no decoded postings. Only the header is read
  // here, not the payload.
  count_ = 0;
  const auto h = read_qbm3_block_header(bytes_, pos);
  if (!h || !qbm3_payload_fits(bytes_.size(), pos, *h) || !qbm3_block_usable(*h, max_width_)) return false;
  header_ = *h;
  block_pos_ = pos;
  block_prev_ = prev;
  block_no_ = number;
  return true;
}

std::vector<Qbm3BlockStart> TermCursor::block_starts() const {
  std::vector<Qbm3BlockStart> out;
  // Stops at the first unusable block, so the list may be shorter than block_count_.
  walk_blocks(bytes_, first_block_pos_, block_count_, max_width_,
              [&](size_t pos, uint64_t prev, const Qbm3BlockHeader&) { out.push_back({pos, prev}); });
  return out;
}

TermCursor TermCursor::at_block(Qbm3BlockStart start, uint32_t number, uint32_t end_block) const {
  TermCursor c = *this;
  // On a failed load, block_end_ becomes 0, which leaves the copy with an empty range;
  // score_range_into_heap then returns at once.
  c.block_end_ = c.load_block(start.pos, start.prev_id, number) ? std::min(end_block, block_count_) : 0;
  return c;
}

// Used to give each parallel id range its own cursor over all blocks.
TermCursor TermCursor::reopen() const { return at_block({first_block_pos_, 0}, 0, block_count_); }

bool TermCursor::advance_block() {
  // block_end_ keeps a chunk's cursor from running into the next chunk's blocks.
  if (block_no_ + 1 >= block_end_) return false;
  return load_block(block_pos_ + kQbm3BlockHeaderSize + header_.payload_size(), header_.last_id, block_no_ + 1);
}

// count_ is set only when the tfs decode, and decode_current_ids uses count_, so the ids must be
// decoded after the tfs.
bool TermCursor::decode_current_tfs() {
  count_ = 0;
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

TermPlan TermPlan::build(const TermCursor& cursor, float avg_doc_len, const Bm25Params& params) {
  TermPlan plan;
  plan.idf = cursor.idf();
  // With default parameters, each block's stored maximum is its bound. Otherwise one bound, from
  // qbm3_tf_bound, applies to every block.
  const bool stored = params.is_default();
  const float bound = stored ? 0.0f : qbm3_tf_bound(effective_avg_len(avg_doc_len), params);
  // The reservation is capped at 4096 entries, so a bogus block count cannot reserve huge memory.
  plan.blocks.reserve(cursor.block_count() < 4096 ? cursor.block_count() : 4096);
  float upper = -std::numeric_limits<float>::infinity();
  walk_blocks(cursor.bytes_view(), cursor.first_block_position(), cursor.block_count(), cursor.max_gap_width(),
              [&](size_t pos, uint64_t prev, const Qbm3BlockHeader& h) {
                const float ub = plan.idf * (stored ? h.max_score : bound);
                // Descending last ids occur only in a damaged file; the flag sends find_block to
                // its linear scan.
                if (!plan.blocks.empty() && h.last_id < plan.blocks.back().last_id) plan.last_ids_sorted = false;
                plan.blocks.push_back({pos, prev, h.last_id, ub});
                if (ub > upper) upper = ub;
              });
  // A term's upper bound is the largest bound among its blocks, or 0 if it has none.
  plan.upper = plan.blocks.empty() ? 0.0f : upper;
  return plan;
}

// ---- BmwTerm ----

BmwTerm::BmwTerm(TermCursor c, const TermPlan& p) : cursor(std::move(c)), plan(&p) {
  // A term with no plan blocks starts exhausted. If block 0 fails to decode, decode_block marks it
  // exhausted too.
  if (plan->blocks.empty()) {
    exhausted = true;
  } else {
    decode_block(0);
  }
}

bool BmwTerm::decode_block(uint32_t number) {
  const TermPlanBlock& b = plan->blocks[number];
  // Each block is loaded from the plan's recorded position and previous id, so any block can be
  // reached directly without walking the ones before it.
  if (!cursor.load_block(b.pos, b.prev_id, number) || !cursor.decode_current_block()) {
    exhausted = true;
    return false;
  }
  block = number;
  pos = 0;
  block_upper = b.upper;
  return true;
}

void BmwTerm::next() {
  ++pos;
  // If the next block fails to decode, decode_block has already marked the term exhausted.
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

// First position in [from, count) of the non-decreasing ids whose id is >= target, or count. Targets are
// usually a few postings ahead in dense lists, so the next entries are probed before a branch-free binary
// search.
uint32_t first_at_least(const uint64_t* ids, uint32_t from, uint32_t count, uint64_t target) {
  // Probes up to 4 entries first. For example, if the rest is [10,20,30,40] with target 25, the
  // halving loop moves base past 10 and 20, then keeps 30, and returns the position of 30.
  const uint32_t probe_end = std::min(count, from + 4);
  for (uint32_t i = from; i < probe_end; ++i)
    if (ids[i] >= target) return i;
  if (probe_end == count) return count;
  const uint64_t* base = ids + probe_end;
  uint32_t len = count - probe_end;
  while (len > 1) {
    const uint32_t half = len / 2;
    base = base[half - 1] < target ? base + half : base;
    len -= half;
  }
  const uint32_t at = static_cast<uint32_t>(base - ids);
  // When every id is below the target, this returns count.
  return *base < target ? at + 1 : at;
}

}  // namespace

void BmwTerm::advance_to(uint64_t target) {
  // A cursor never moves backwards.
  if (exhausted || current() >= target) return;
  // A target past the current block's last id jumps straight to the right block using the plan,
  // without decoding the blocks in between.
  if (plan->blocks[block].last_id < target) {
    const uint32_t b = find_block(*plan, block + 1, target);
    if (b >= plan->blocks.size()) {
      exhausted = true;
      return;
    }
    if (!decode_block(b)) return;
  }
  for (;;) {
    const uint32_t at = first_at_least(cursor.ids_.data(), pos, cursor.count_, target);
    if (at < cursor.count_) {
      pos = at;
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

void score_range_into_heap(TopKHeap& heap, TermCursor cursor, float avg_doc_len, const Bm25Params& params) {
  // A cursor with an empty block range, such as a failed at_block, scores nothing.
  if (cursor.block_number() >= cursor.block_end()) return;
  const TfScores s(avg_doc_len, params);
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

// Returns the top k documents with ids in [low, high). Every term is first moved to `low`, and the
// loop stops at the first pivot id at or above `high`.
core::CandidateSet block_max_wand(std::vector<TermCursor> cursors, const std::vector<TermPlan>& plans, size_t k,
                                  uint64_t low, uint64_t high, float avg_doc_len, const Bm25Params& params) {
  TopKHeap heap(k);
  if (k == 0 || cursors.empty()) return heap_to_candidates(std::move(heap));
  const TfScores s(avg_doc_len, params);
  std::vector<BmwTerm> terms;
  terms.reserve(cursors.size());
  for (size_t i = 0; i < cursors.size(); ++i) terms.emplace_back(std::move(cursors[i]), plans[i]);
  if (low > 0)
    for (auto& t : terms) t.advance_to(low);

  // The loop reads only these compact arrays; a term's decoded block is touched when it moves or scores.
  // An exhausted term keeps the largest id as its key (and its flag tells it from a real largest id).
  const size_t n = terms.size();
  std::vector<uint64_t> key(n);
  std::vector<uint8_t> done(n);
  std::vector<float> upper(n), idf(n), block_upper(n);
  std::vector<uint8_t> required(n);
  size_t required_total = 0;
  auto refresh = [&](size_t i) {
    done[i] = terms[i].exhausted;
    key[i] = done[i] ? kMaxId : terms[i].current();
    block_upper[i] = terms[i].block_upper;
  };
  for (size_t i = 0; i < n; ++i) {
    refresh(i);
    upper[i] = terms[i].plan->upper;
    idf[i] = terms[i].plan->idf;
    required[i] = terms[i].plan->required;
    required_total += required[i];
  }
  // `order` holds the terms by current id, equal ids in their previous order (a stable sort). Each step
  // moves only a prefix of it forward, after which resort_moved_prefix restores the stable order.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  const auto by_key = [&](uint32_t t) { return key[t]; };
  stable_insertion_sort(order, by_key);
  std::vector<uint32_t> on_d;
  on_d.reserve(n);
  float theta = -std::numeric_limits<float>::infinity();
  for (;;) {
    // Exhausted terms carry the largest key and sort to the back, so a finished front term ends
    // the search.
    if (done[order[0]]) break;
    size_t pivot = n;
    float acc = 0.0f;
    // Adds the terms' whole-list upper bounds in id order until they reach theta. The pivot's id
    // is the smallest id a document could have and still beat the heap. While theta is -infinity,
    // the first term is the pivot.
    for (size_t i = 0; i < n; ++i) {
      const uint32_t t = order[i];
      if (done[t]) break;
      acc += upper[t];
      if (acc >= theta) {
        pivot = i;
        break;
      }
    }
    // Even all remaining terms together cannot reach theta, so no later document can enter the
    // heap.
    if (pivot == n) break;
    const uint64_t d = key[order[pivot]];
    if (d >= high) break;
    // Terms behind d cannot contain any document before d that could reach theta, so they skip
    // ahead to d.
    if (key[order[0]] != d) {
      // The terms below d are the front of the order.
      size_t moved = 0;
      while (moved < n && key[order[moved]] < d) {
        const uint32_t t = order[moved++];
        terms[t].advance_to(d);
        refresh(t);
      }
      resort_moved_prefix(order, moved, by_key);
      continue;
    }
    // The terms positioned on d are the front of the order; they are scored in plan order.
    on_d.clear();
    while (on_d.size() < n && key[order[on_d.size()]] == d) on_d.push_back(order[on_d.size()]);
    const size_t moved = on_d.size();
    // Sorting the terms on d by index fixes the order of the float additions, so a document's
    // score does not depend on where its terms sat in `order`.
    for (size_t i = 1; i < moved; ++i)
      for (size_t j = i; j > 0 && on_d[j - 1] > on_d[j]; --j) std::swap(on_d[j - 1], on_d[j]);
    // Only terms positioned on d contain d, so their current blocks' bounds cap d's score.
    float bound = 0.0f;
    size_t required_on_d = 0;
    for (uint32_t t : on_d) {
      bound += block_upper[t];
      required_on_d += required[t];
    }
    // A document missing a required term is skipped. While the heap is not full, the block bound
    // is not checked.
    if (required_on_d == required_total && (!heap.full() || bound >= theta)) {
      float score = 0.0f;
      for (uint32_t t : on_d) {
        score += idf[t] * s(terms[t].current_tf());
        terms[t].next();
        refresh(t);
      }
      heap.offer(d, score);
      // theta becomes the heap's lowest score once the heap holds k entries.
      if (heap.full()) theta = heap.top().score;
    } else {
      for (uint32_t t : on_d) {
        terms[t].advance_to(d + 1);
        refresh(t);
      }
    }
    resort_moved_prefix(order, moved, by_key);
  }
  return heap_to_candidates(std::move(heap));
}

namespace {

// The query's cursors (as cursors_for gives them), with whether each term is one of `needed`; nothing
// when a needed term is not in the file's dictionary, so that no document of the file can be returned.
std::optional<std::vector<TermCursor>> open_cursors(std::string_view bytes, const Bm25Qbm3Meta& meta,
                                                    std::string_view query, TokenizerKind kind,
                                                    const std::vector<std::string>& needed,
                                                    std::vector<uint8_t>& required) {
  std::vector<std::string> distinct;
  // The query's distinct tokens are kept in first-seen order.
  for_each_token(kind, query, [&](std::string_view t) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.emplace_back(t);
  });
  // doc_count is clamped to at least 1 for the idf.
  const float n = static_cast<float>(std::max<uint32_t>(meta.doc_count, 1));
  std::vector<TermCursor> out;
  required.clear();
  for (const auto& t : distinct) {
    const bool need = std::find(needed.begin(), needed.end(), t) != needed.end();
    const auto idx = meta.find(bytes, t);
    if (!idx) {
      if (need) return std::nullopt;
      continue;
    }
    auto c = TermCursor::open(bytes, meta, *idx, bm25_idf(n, meta.terms[*idx].doc_freq));
    if (!c) continue;  // unreadable: left out, and not required either
    out.push_back(std::move(*c));
    // `required` runs parallel to `out`, one flag per opened cursor.
    required.push_back(need);
  }
  return out;
}

}  // namespace

std::vector<TermCursor> Bm25Qbm3View::cursors_for(std::string_view query, TokenizerKind kind) const {
  std::vector<uint8_t> required;
  // With no needed terms, open_cursors cannot return nothing, so the dereference holds.
  return *open_cursors(bytes_, *meta_, query, kind, {}, required);
}

core::CandidateSet Bm25Qbm3View::search(std::string_view query, size_t k, TokenizerKind kind,
                                         const Bm25Params& params) const {
  // Uses the concurrency of the current task arena, falling back to 1.
  const int threads = tbb::this_task_arena::max_concurrency();
  return search_with_threads(query, k, threads > 0 ? static_cast<size_t>(threads) : 1, kind, params);
}

core::CandidateSet Bm25Qbm3View::search_with_threads(std::string_view query, size_t k, size_t threads,
                                                     TokenizerKind kind, const Bm25Params& params) const {
  if (k == 0) return {};
  // Quoted words are required. With one cursor left they are its term, or there are none.
  std::vector<uint8_t> required;
  auto opened = open_cursors(bytes_, *meta_, query, kind, phrase_terms(kind, query), required);
  if (!opened || opened->empty()) return {};
  std::vector<TermCursor> cursors = std::move(*opened);
  const float avg = meta_->avg_doc_len;

  if (cursors.size() == 1) {
    const TermCursor& c = cursors.front();
    if (threads > 1 && c.block_count() > kQbm3ParallelBlocks) {
      // Damaged blocks can make the list of starts shorter than block_count, hence the second size
      // check below.
      const std::vector<Qbm3BlockStart> starts = c.block_starts();
      const size_t blocks = starts.size();
      // Creates at most `threads` chunks, each with at least kQbm3BlocksPerChunk blocks.
      const size_t m = std::min(blocks / kQbm3BlocksPerChunk, threads);
      if (blocks > kQbm3ParallelBlocks && m > 1) {
        const size_t chunk = (blocks + m - 1) / m;
        // Recomputed because rounding chunk up can need fewer than m chunks. For example, 1000
        // blocks with m = 3 give chunks of 334, 334 and 332.
        const size_t chunks = (blocks + chunk - 1) / chunk;
        std::vector<TopKHeap> heaps(chunks, TopKHeap(k));
        tbb::parallel_for(size_t{0}, chunks, [&](size_t j) {
          const size_t first = j * chunk;
          const size_t end = std::min(blocks, first + chunk);
          // Each chunk's cursor starts at its first block's recorded start and stops before the
          // next chunk.
          score_range_into_heap(heaps[j], c.at_block(starts[first], static_cast<uint32_t>(first),
                                                     static_cast<uint32_t>(end)),
                                avg, params);
        });
        TopKHeap merged(k);
        for (const auto& h : heaps) merge_into(merged, h);
        return heap_to_candidates(std::move(merged));
      }
    }
    TopKHeap heap(k);
    score_range_into_heap(heap, c, avg, params);
    return heap_to_candidates(std::move(heap));
  }

  std::vector<size_t> by_count(cursors.size());
  for (size_t i = 0; i < by_count.size(); ++i) by_count[i] = i;
  // Cursors are ordered by ascending posting count, keeping query order among equal counts; this
  // is also the plan order used for summing scores.
  std::stable_sort(by_count.begin(), by_count.end(), [&](size_t a, size_t b) {
    return cursors[a].posting_count() < cursors[b].posting_count();
  });
  std::vector<TermCursor> sorted;
  sorted.reserve(cursors.size());
  for (size_t i : by_count) sorted.push_back(std::move(cursors[i]));
  cursors = std::move(sorted);
  std::vector<TermPlan> plans;
  plans.reserve(cursors.size());
  size_t max_blocks = 0;
  uint64_t max_last = 0;
  for (const auto& c : cursors) {
    plans.push_back(TermPlan::build(c, avg, params));
    // The required flags follow their cursors through the reordering via by_count.
    plans.back().required = required[by_count[plans.size() - 1]];
    max_blocks = std::max(max_blocks, plans.back().blocks.size());
    if (!plans.back().blocks.empty()) max_last = std::max(max_last, plans.back().blocks.back().last_id);
  }
  // Runs one serial pass when every list is short or only one thread is available.
  if (max_blocks <= kQbm3ParallelBlocks || threads < 2)
    return block_max_wand(std::move(cursors), plans, k, 0, kMaxId, avg, params);

  const uint64_t n = std::min<uint64_t>(threads, kQbm3MaxRanges);
  // Splits [0, max_last] into n equal ranges, and the last range extends to kMaxId. For example,
  // max_last = 1000 with n = 4 gives [0,250), [250,500), [500,750) and [750, max).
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
    // Each range mutates its own cursors, while the plans are shared and only read.
    for (const auto& c : cursors) fresh.push_back(c.reopen());
    parts[r] = block_max_wand(std::move(fresh), plans, k, ranges[r].first, ranges[r].second, avg, params);
  });
  TopKHeap merged(k);
  for (const auto& p : parts) merge_into(merged, p);
  return heap_to_candidates(std::move(merged));
}

}  // namespace quelmar::sparse
