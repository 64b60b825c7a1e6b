// Searching a QBM3 file in place: term cursors that decode one block of postings at a time, per-query
// block plans, block-max WAND, and exhaustive scoring for single-term queries. The score of a document
// is the sum over matching query terms of idf * s(tf) (qbm3_tf_score), added in plan order.
//
// Long lists are split over the current oneTBB arena: a single term with more than 2048 blocks in chunks
// of consecutive blocks, several terms by document-id range (at most 8). Split points depend only on the
// data and the arena's thread count, and partial results merge under the heap rule, so results never
// depend on scheduling.
//
// Damage found while searching is not an error: a term whose postings header or first block is unreadable
// is left out, and a block whose header, payload or frequency bytes run past the end, or that is not
// usable (qbm3_block_usable), ends its term.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quelmar/core/candidate_set.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/top_k_heap.h"

namespace quelmar::sparse {

// Single-term lists longer than this many blocks, and multi-term queries whose longest list is, are
// split over the pool.
inline constexpr size_t kQbm3ParallelBlocks = 2048;
inline constexpr size_t kQbm3BlocksPerChunk = 512;
inline constexpr size_t kQbm3MaxRanges = 8;

struct Qbm3BlockStart {
  size_t pos = 0;        // position of the block header in the file
  uint64_t prev_id = 0;  // id the block's first gap is added to
};

// One query term's open posting list with its current block decoded.
class TermCursor {
 public:
  // The cursor of dictionary entry `term` on its first block; nothing when the postings header or the
  // first block is unreadable, or the term has no postings.
  static std::optional<TermCursor> open(std::string_view bytes, const Bm25Qbm3Meta& meta, size_t term,
                                        float idf);

  uint32_t posting_count() const { return posting_count_; }
  uint32_t block_count() const { return block_count_; }
  float idf() const { return idf_; }

  // (position, previous id) of every readable block, in order.
  std::vector<Qbm3BlockStart> block_starts() const;
  // The same term on block `number` at `start`, limited to blocks before `end_block`.
  TermCursor at_block(Qbm3BlockStart start, uint32_t number, uint32_t end_block) const;
  // A fresh cursor on the same term's first block.
  TermCursor reopen() const;

  // Moves to the next block (not decoded). False past the last block or when the next block's header or
  // payload runs past the end of the file, or the block is not usable.
  bool advance_block();
  // Decodes the current block's ids and frequencies; false when it cannot be read whole.
  bool decode_current_block();
  // Decodes only the frequencies (ids stay stale); false when they cannot be read.
  bool decode_current_tfs();
  // Decodes only the ids; call after decode_current_tfs succeeded.
  void decode_current_ids();

  std::string_view bytes_view() const { return bytes_; }
  size_t first_block_position() const { return first_block_pos_; }
  unsigned max_gap_width() const { return max_width_; }
  uint32_t block_number() const { return block_no_; }
  uint32_t block_end() const { return block_end_; }
  size_t block_pos() const { return block_pos_; }
  uint64_t block_prev_id() const { return block_prev_; }
  const Qbm3BlockHeader& block_header() const { return header_; }
  uint32_t count() const { return count_; }
  const uint64_t* ids() const { return ids_.data(); }
  const uint32_t* tfs() const { return tfs_.data(); }

 private:
  friend struct BmwTerm;
  // Loads the block header at (pos, prev) as block `number`; false when header or payload do not fit or
  // the block is not usable.
  bool load_block(size_t pos, uint64_t prev, uint32_t number);

  std::string_view bytes_;
  uint32_t posting_count_ = 0;
  uint32_t block_count_ = 0;
  size_t first_block_pos_ = 0;
  unsigned max_width_ = 32;  // the file version's widest gap
  float idf_ = 0.0f;

  uint32_t block_no_ = 0;
  uint32_t block_end_ = 0;
  size_t block_pos_ = 0;
  uint64_t block_prev_ = 0;
  Qbm3BlockHeader header_;
  uint32_t count_ = 0;
  std::array<uint64_t, kQbm3BlockPostings> ids_;
  std::array<uint32_t, kQbm3BlockPostings> tfs_;
};

struct TermPlanBlock {
  size_t pos = 0;
  uint64_t prev_id = 0;
  uint64_t last_id = 0;
  float upper = 0.0f;  // idf * block maximum score
};

// One term's readable blocks with their score bounds, computed once per query.
struct TermPlan {
  std::vector<TermPlanBlock> blocks;
  float idf = 0.0f;
  float upper = 0.0f;             // largest block bound; 0 without blocks
  bool last_ids_sorted = true;    // block last ids never decrease (always, unless the file is damaged)
  bool required = false;          // a document without the term is never returned (a quoted word)

  // Block bounds from the stored block maxima under the default parameters, else from qbm3_tf_bound.
  static TermPlan build(const TermCursor& cursor, float avg_doc_len = 0.0f, const Bm25Params& params = {});
};

// A cursor and its plan during block-max WAND.
struct BmwTerm {
  TermCursor cursor;
  const TermPlan* plan = nullptr;
  uint32_t block = 0;  // current plan block
  uint32_t pos = 0;    // position inside the decoded block
  bool exhausted = false;
  float block_upper = 0.0f;  // the current block's bound (plans[block].upper)

  // Starts on the plan's first block.
  BmwTerm(TermCursor c, const TermPlan& p);
  uint64_t current() const { return cursor.ids_[pos]; }
  uint32_t current_tf() const { return cursor.tfs_[pos]; }
  // Decodes plan block `number`; false (and exhausted) when it cannot be read.
  bool decode_block(uint32_t number);
  // One posting forward.
  void next();
  // First posting with id >= target; nothing when already there.
  void advance_to(uint64_t target);
};

// Block-max WAND over the ids in [low, high). Cursors and plans are in plan order. A document that lacks
// the term of a required plan is passed over.
core::CandidateSet block_max_wand(std::vector<TermCursor> cursors, const std::vector<TermPlan>& plans, size_t k,
                                  uint64_t low, uint64_t high, float avg_doc_len, const Bm25Params& params = {});
// Scores every posting of the cursor's blocks (from its current block to its block limit) into `heap`.
void score_range_into_heap(TopKHeap& heap, TermCursor cursor, float avg_doc_len, const Bm25Params& params = {});
core::CandidateSet heap_to_candidates(TopKHeap heap);

// A QBM3 file's bytes (usually a shared mapping) and its parsed meta; borrows both.
class Bm25Qbm3View {
 public:
  Bm25Qbm3View(std::string_view bytes, const Bm25Qbm3Meta& meta) : bytes_(bytes), meta_(&meta) {}

  // One cursor per distinct query token found in the dictionary, in order of first occurrence. The query
  // is split by `kind`, the tokenizer the file's documents were split with.
  std::vector<TermCursor> cursors_for(std::string_view query, TokenizerKind kind = TokenizerKind::kAscii) const;
  // Top k documents; parallel splits use the current arena's thread count.
  core::CandidateSet search(std::string_view query, size_t k, TokenizerKind kind = TokenizerKind::kAscii,
                            const Bm25Params& params = {}) const;
  // The same with the pool's thread count given.
  core::CandidateSet search_with_threads(std::string_view query, size_t k, size_t threads,
                                         TokenizerKind kind = TokenizerKind::kAscii,
                                         const Bm25Params& params = {}) const;

  std::string_view bytes() const { return bytes_; }
  const Bm25Qbm3Meta& meta() const { return *meta_; }

 private:
  std::string_view bytes_;
  const Bm25Qbm3Meta* meta_;
};

}  // namespace quelmar::sparse
