/*
 * Builds BM25 statistics (per-term posting lists of document id and term frequency, document
 * frequencies, document lengths, document count and average length) in three ways that all end in
 * a Bm25Snapshot. Bm25Index updates every statistic on each add_document. Bm25Builder numbers
 * terms through an open-addressing table and forms the string-keyed maps only in finish.
 * Bm25Interner absorbs whole snapshots. Snapshots merge pairwise in a tree, or through the
 * interner when use_interned_merge selects it. A repeated document id overwrites its stored length
 * but still adds to the count and the totals.
 */
#include "quelmar/sparse/bm25_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/env.h"

namespace quelmar::sparse {
namespace {

// Sums in 64 bits so many 32-bit lengths cannot overflow. A snapshot stores only the average, so
// the total is rebuilt with this sum.
uint64_t sum_lengths(const DocLengths& lengths) {
  uint64_t sum = 0;
  for (const auto& [id, len] : lengths) sum += len;
  return sum;
}

}  // namespace

// ---- Bm25Index ----

Bm25Index Bm25Index::from_snapshot(Bm25Snapshot snapshot, TokenizerKind kind) {
  Bm25Index index(kind);
  // The total must be summed before doc_lengths is moved out of the snapshot below.
  index.total_len_ = sum_lengths(snapshot.doc_lengths);
  index.postings_ = std::move(snapshot.postings);
  index.doc_lengths_ = std::move(snapshot.doc_lengths);
  index.doc_freqs_ = std::move(snapshot.doc_freqs);
  index.doc_count_ = snapshot.doc_count;
  // The stored average is taken as is, not recomputed from the sum.
  index.avg_doc_len_ = snapshot.avg_doc_len;
  return index;
}

void Bm25Index::add_document(uint64_t doc_id, std::string_view text) {
  doc_count_ += 1;
  // scratch_ counts each term within the current document only; clearing it keeps the previous
  // document's counts out.
  scratch_.clear();
  uint32_t length = 0;
  for_each_token(kind_, text, [&](std::string_view t) {
    ++length;
    auto it = scratch_.find(t);
    if (it == scratch_.end()) {
      scratch_.emplace(std::string(t), 1u);
    } else {
      it->second += 1;
    }
  });
  doc_lengths_.insert_or_assign(doc_id, length);
  total_len_ += length;
  // doc_count_ was incremented first, so this division never sees zero; the average is recomputed
  // after every document.
  avg_doc_len_ = static_cast<float>(total_len_) / static_cast<float>(doc_count_);
  // Each distinct term adds one to its document frequency and one posting. A term seen 3 times
  // gives a posting with tf 3 and raises its document frequency by 1.
  for (const auto& [term, tf] : scratch_) {
    auto df = doc_freqs_.find(term);
    if (df == doc_freqs_.end()) {
      doc_freqs_.emplace(term, 1u);
    } else {
      df->second += 1;
    }
    auto p = postings_.find(term);
    if (p == postings_.end()) p = postings_.emplace(term, PostingList{}).first;
    p->second.push_back(Posting{doc_id, tf});
  }
}

Bm25Snapshot Bm25Index::snapshot() const {
  Bm25Snapshot s;
  s.postings = postings_;
  s.doc_lengths = doc_lengths_;
  s.doc_freqs = doc_freqs_;
  s.doc_count = doc_count_;
  s.avg_doc_len = avg_doc_len_;
  return s;
}

// Moves the statistics out, then resets to an empty index of the same tokenizer kind, so counters
// restart at zero.
Bm25Snapshot Bm25Index::take_snapshot() {
  Bm25Snapshot s;
  s.postings = std::move(postings_);
  s.doc_lengths = std::move(doc_lengths_);
  s.doc_freqs = std::move(doc_freqs_);
  s.doc_count = doc_count_;
  s.avg_doc_len = avg_doc_len_;
  *this = Bm25Index(kind_);
  return s;
}

// ---- Bm25Builder ----

namespace {

// The first up to 8 bytes of `t`, zero-padded.
uint64_t load_prefix(std::string_view t) {
  uint64_t w = 0;
  // Only the bytes present are copied, so a short term leaves its high bytes zero; the length in
  // the tag tells apart terms that differ only by trailing zero bytes.
  std::memcpy(&w, t.data(), std::min<size_t>(t.size(), 8));
  return w;
}

// Eight bytes at a time, each word mixed in by a multiply and a shift, the length last.
uint32_t term_hash(std::string_view t, uint64_t prefix) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  // The first eight bytes are mixed before the loop, which starts at byte 8. Folding in the length
  // last separates terms whose padded words match.
  uint64_t h = (prefix ^ 0x243f6a8885a308d3ULL) * kMul;
  for (size_t i = 8; i < t.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, t.data() + i, std::min<size_t>(t.size() - i, 8));
    h = ((h ^ (h >> 29)) ^ w) * kMul;
  }
  h = (h ^ t.size() ^ (h >> 32)) * kMul;
  // The upper 32 bits are returned. Callers take the low bits for the slot and the upper 24 for
  // the tag.
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

void Bm25Builder::grow() {
  // Starts at 1024 slots and doubles, so the size stays a power of two and & mask replaces modulo.
  // Slots are rebuilt from terms_ because positions depend on the mask.
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (uint32_t number = 0; number < terms_.size(); ++number) {
    const std::string& t = terms_[number];
    const uint64_t prefix = load_prefix(t);
    const uint32_t h = term_hash(t, prefix);
    size_t i = h & mask;
    while (slots_[i].number != kEmpty) i = (i + 1) & mask;
    // The tag holds the upper 24 hash bits plus the length capped at 255. A 300-byte term stores
    // 255, which is one reason longer terms are compared in full.
    slots_[i] = Slot{prefix, (h & ~0xFFu) | static_cast<uint32_t>(std::min<size_t>(t.size(), 255)), number};
  }
}

uint32_t Bm25Builder::number_of(std::string_view term) {
  // The first call grows from 0 to 1024 slots. With 1024 slots, the table grows once 512 terms
  // exist, even if the looked-up term is already known.
  if ((terms_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t prefix = load_prefix(term);
  const uint32_t h = term_hash(term, prefix);
  const uint32_t tag = (h & ~0xFFu) | static_cast<uint32_t>(std::min<size_t>(term.size(), 255));
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.number == kEmpty) {
      // The new number is terms_.size(), and the three parallel vectors grow together, so each
      // number indexes all of them.
      slot = Slot{prefix, tag, static_cast<uint32_t>(terms_.size())};
      terms_.emplace_back(term);
      postings_.emplace_back();
      doc_tf_.push_back(0);
      return slot.number;
    }
    // Equal lengths of at most 8 and equal zero-padded prefixes are equal terms; longer ones are compared.
    if (slot.tag == tag && slot.prefix == prefix && (term.size() <= 8 || terms_[slot.number] == term))
      return slot.number;
  }
}

void Bm25Builder::add(uint64_t doc_id, std::string_view text) {
  doc_count_ += 1;
  uint32_t length = 0;
  for_each_token(kind_, text, [&](std::string_view t) {
    ++length;
    const uint32_t number = number_of(t);
    // doc_tf_ counts occurrences in the current document; the first occurrence records the term in
    // doc_terms_, so only touched terms are visited afterwards.
    if (doc_tf_[number]++ == 0) doc_terms_.push_back(number);
  });
  doc_lengths_.insert_or_assign(doc_id, length);
  total_len_ += length;
  // Emits one posting per distinct term and resets its count, which keeps doc_tf_ all zero between
  // documents.
  for (const uint32_t number : doc_terms_) {
    postings_[number].push_back(Posting{doc_id, doc_tf_[number]});
    doc_tf_[number] = 0;
  }
  doc_terms_.clear();
}

Bm25Snapshot Bm25Builder::finish() && {
  Bm25Snapshot s;
  s.postings.reserve(terms_.size());
  s.doc_freqs.reserve(terms_.size());
  for (size_t i = 0; i < terms_.size(); ++i) {
    // One posting per document holding the term, so the list's length is the term's document frequency.
    s.doc_freqs.emplace(terms_[i], static_cast<uint32_t>(postings_[i].size()));
    // doc_freqs copies the term before postings moves it; swapping these two lines would key
    // doc_freqs by moved-from strings.
    s.postings.emplace(std::move(terms_[i]), std::move(postings_[i]));
  }
  s.doc_lengths = std::move(doc_lengths_);
  s.doc_count = doc_count_;
  // An empty builder gives an average of 0 instead of dividing by zero.
  s.avg_doc_len = doc_count_ != 0 ? static_cast<float>(total_len_) / static_cast<float>(doc_count_) : 0.0f;
  *this = Bm25Builder(kind_);
  return s;
}

// ---- Bm25Snapshot ----

Bm25Snapshot Bm25Snapshot::from_documents(const std::vector<std::pair<core::DocId, core::StoredDoc>>& documents,
                                          TokenizerKind kind) {
  return from_documents(
      documents, [](const auto& d) { return d.first; }, [](const auto& d) { return std::string_view(d.second.text); },
      kind);
}

// Postings of shared terms are appended, other's after this one's. Document frequencies and counts
// add, and a document id present in both keeps other's length.
void Bm25Snapshot::merge(Bm25Snapshot other) {
  for (auto& [term, list] : other.postings) {
    auto it = postings.find(term);
    if (it == postings.end()) {
      postings.emplace(term, std::move(list));
    } else {
      it->second.insert(it->second.end(), list.begin(), list.end());
    }
  }
  for (const auto& [id, len] : other.doc_lengths) doc_lengths.insert_or_assign(id, len);
  for (const auto& [term, df] : other.doc_freqs) {
    auto it = doc_freqs.find(term);
    if (it == doc_freqs.end()) {
      doc_freqs.emplace(term, df);
    } else {
      it->second += df;
    }
  }
  doc_count += other.doc_count;
  // The average is recomputed from the merged lengths, not from the two averages.
  avg_doc_len = doc_count != 0 ? static_cast<float>(sum_lengths(doc_lengths)) / static_cast<float>(doc_count)
                               : 0.0f;
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_tree(std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  // Each round pairs neighbours and carries an odd last snapshot through unchanged: 5 snapshots
  // become 3, then 2, then 1.
  while (snapshots.size() >= 2) {
    std::vector<Bm25Snapshot> next;
    next.reserve((snapshots.size() + 1) / 2);
    size_t i = 0;
    for (; i + 1 < snapshots.size(); i += 2) {
      Bm25Snapshot merged = std::move(snapshots[i]);
      merged.merge(std::move(snapshots[i + 1]));
      next.push_back(std::move(merged));
    }
    if (i < snapshots.size()) next.push_back(std::move(snapshots[i]));
    snapshots = std::move(next);
  }
  return std::move(snapshots.front());
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_interned(std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  // A single snapshot is returned without rebuilding its maps.
  if (snapshots.size() == 1) return std::move(snapshots.front());
  Bm25Interner interner;
  for (auto& s : snapshots) interner.absorb_snapshot(std::move(s));
  return std::move(interner).into_snapshot();
}

bool use_interned_merge(size_t count) {
  // If QUELMAR_BM25_INTERNER is set, its flag value decides either way; otherwise 8 or more
  // snapshots use the interner.
  if (util::env_string("QUELMAR_BM25_INTERNER")) return util::env_flag("QUELMAR_BM25_INTERNER");
  return count >= 8;
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots(std::vector<Bm25Snapshot> snapshots) {
  if (use_interned_merge(snapshots.size())) return merge_snapshots_interned(std::move(snapshots));
  return merge_snapshots_tree(std::move(snapshots));
}

// ---- Bm25Interner ----

void Bm25Interner::absorb_snapshot(Bm25Snapshot snapshot) {
  doc_count += snapshot.doc_count;
  // The running total equals a fresh sum over the map: a replaced length is taken out before the new one
  // goes in (all in wrapping 64-bit arithmetic).
  for (const auto& [id, len] : snapshot.doc_lengths) {
    auto [it, inserted] = doc_lengths.try_emplace(id, len);
    if (!inserted) {
      total_len -= it->second;
      it->second = len;
    }
    total_len += len;
  }
  for (auto& [term, list] : snapshot.postings) {
    const auto df_it = snapshot.doc_freqs.find(term);
    // A term missing from the snapshot's doc_freqs adds 0 to the total.
    const uint32_t df = df_it == snapshot.doc_freqs.end() ? 0u : df_it->second;
    uint32_t number;
    // term_ids maps a term to its index in the parallel vectors terms, term_postings and
    // term_doc_freqs.
    auto id_it = term_ids.find(term);
    if (id_it == term_ids.end()) {
      number = static_cast<uint32_t>(terms.size());
      terms.push_back(term);
      term_postings.emplace_back();
      term_doc_freqs.push_back(0);
      term_ids.emplace(term, number);
    } else {
      number = id_it->second;
    }
    term_doc_freqs[number] += df;
    PostingList& dst = term_postings[number];
    // The first list for a term is moved in whole; later lists are appended in absorb order.
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
}

Bm25Snapshot Bm25Interner::into_snapshot() && {
  Bm25Snapshot s;
  // A document count of 0 gives an average of 0.
  s.avg_doc_len = doc_count != 0 ? static_cast<float>(total_len) / static_cast<float>(doc_count) : 0.0f;
  s.postings.reserve(terms.size());
  s.doc_freqs.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    s.doc_freqs.emplace(terms[i], term_doc_freqs[i]);
    // As in finish, the term is copied into doc_freqs before it is moved into postings.
    s.postings.emplace(std::move(terms[i]), std::move(term_postings[i]));
  }
  s.doc_lengths = std::move(doc_lengths);
  s.doc_count = doc_count;
  return s;
}

}  // namespace quelmar::sparse
