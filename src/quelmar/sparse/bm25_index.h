// The in-memory BM25 inverted index of a table, its serializable snapshot, and the merges that combine
// per-segment snapshots into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/sparse/tokenizer.h"

namespace quelmar::sparse {

struct Posting {
  uint64_t doc_id = 0;
  uint32_t tf = 0;
  bool operator==(const Posting&) const = default;
};
using PostingList = std::vector<Posting>;

// Hash and equality that let a std::string-keyed map be probed with a string_view.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

using PostingsMap = TermMap<PostingList>;   // term -> (doc id, tf), in insertion order
using DocFreqs = TermMap<uint32_t>;         // term -> number of documents holding it
using DocLengths = std::unordered_map<uint64_t, uint32_t>;  // doc id -> token count

struct Bm25Snapshot {
  PostingsMap postings;
  DocLengths doc_lengths;
  DocFreqs doc_freqs;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;

  // A builder fed with every document's (id, text) in the given order. `Docs` is any range of
  // elements `e` for which `get_id(e)` and `get_text(e)` give the id and the text.
  template <typename Docs, typename GetId, typename GetText>
  static Bm25Snapshot from_documents(const Docs& docs, GetId get_id, GetText get_text,
                                     TokenizerKind kind = TokenizerKind::kAscii);
  // The same for the corpus's (id, stored document) records.
  static Bm25Snapshot from_documents(const std::vector<std::pair<core::DocId, core::StoredDoc>>& documents,
                                     TokenizerKind kind = TokenizerKind::kAscii);

  // Merges `other` into this snapshot: postings appended after ours, its document lengths win, document
  // frequencies and counts added, the average recomputed over the merged lengths.
  void merge(Bm25Snapshot other);

  // Pairwise merge by levels: (0,1), (2,3), ...; an odd last one moves up unchanged. Nothing for an empty
  // list, the element itself for a list of one.
  static std::optional<Bm25Snapshot> merge_snapshots_tree(std::vector<Bm25Snapshot> snapshots);
  // One interner absorbing the snapshots in order; same results per term as the tree merge.
  static std::optional<Bm25Snapshot> merge_snapshots_interned(std::vector<Bm25Snapshot> snapshots);
  // The merge that QUELMAR_BM25_INTERNER selects ("1" or "true" in any case: interned; any other value:
  // tree; unset: interned for 8 or more snapshots).
  static std::optional<Bm25Snapshot> merge_snapshots(std::vector<Bm25Snapshot> snapshots);

  bool operator==(const Bm25Snapshot&) const = default;
};

// Whether merge_snapshots uses the interned merge for `count` snapshots (reads the environment).
bool use_interned_merge(size_t count);

class Bm25Index {
 public:
  Bm25Index() = default;
  // An index whose documents (and queries) are split by the given tokenizer.
  explicit Bm25Index(TokenizerKind kind) : kind_(kind) {}
  // Takes the maps, `doc_count` and `avg_doc_len` as they are; `total_len` is the sum of the lengths.
  static Bm25Index from_snapshot(Bm25Snapshot snapshot, TokenizerKind kind = TokenizerKind::kAscii);

  // Indexes one document. Ids are not checked for repeats: a second add counts the document again and
  // keeps the second length.
  void add_document(uint64_t doc_id, std::string_view text);

  Bm25Snapshot snapshot() const;
  // Moves the state out into a snapshot, leaving this index empty.
  Bm25Snapshot take_snapshot();

  const PostingsMap& postings() const { return postings_; }
  const DocLengths& doc_lengths() const { return doc_lengths_; }
  const DocFreqs& doc_freqs() const { return doc_freqs_; }
  uint64_t total_len() const { return total_len_; }
  uint32_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }
  TokenizerKind kind() const { return kind_; }

 private:
  TokenizerKind kind_ = TokenizerKind::kAscii;
  PostingsMap postings_;
  DocLengths doc_lengths_;
  DocFreqs doc_freqs_;
  uint64_t total_len_ = 0;
  uint32_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;
  // Reused per document to count term frequencies without reallocating.
  TermMap<uint32_t> scratch_;
};

// Indexes a batch of documents and turns them into a snapshot in one pass; the snapshot equals the one
// of a Bm25Index fed the same documents. Built for segment-sized batches: each occurrence costs one probe
// of a flat table of term numbers, each term is stored once, and postings are kept by term number.
class Bm25Builder {
 public:
  Bm25Builder() = default;
  explicit Bm25Builder(TokenizerKind kind) : kind_(kind) {}
  void add(uint64_t doc_id, std::string_view text);
  Bm25Snapshot finish() &&;

 private:
  // A term's first 8 bytes (zero-padded) and its length (up to 255) live in its slot beside part of its
  // hash: a term of up to 8 bytes is matched without reading the term strings, scattered in memory.
  struct Slot {
    uint64_t prefix = 0;
    uint32_t tag = 0;  // hash bits 8..31, length below
    uint32_t number = kEmpty;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  uint32_t number_of(std::string_view term);
  void grow();

  TokenizerKind kind_ = TokenizerKind::kAscii;
  std::vector<Slot> slots_;             // open addressing, a power of two long, at most half full
  std::vector<std::string> terms_;      // by term number
  std::vector<PostingList> postings_;   // by term number
  std::vector<uint32_t> doc_tf_;        // by term number: occurrences in the document being added
  std::vector<uint32_t> doc_terms_;     // numbers of that document's distinct terms, first seen first
  DocLengths doc_lengths_;
  uint64_t total_len_ = 0;
  uint32_t doc_count_ = 0;
};

// Numbers each distinct term once so that many snapshots merge without rehashing terms per merge.
struct Bm25Interner {
  std::vector<std::string> terms;
  std::vector<PostingList> term_postings;
  std::vector<uint32_t> term_doc_freqs;
  TermMap<uint32_t> term_ids;
  DocLengths doc_lengths;
  uint64_t total_len = 0;
  uint32_t doc_count = 0;

  void absorb_snapshot(Bm25Snapshot snapshot);
  Bm25Snapshot into_snapshot() &&;
};

template <typename Docs, typename GetId, typename GetText>
Bm25Snapshot Bm25Snapshot::from_documents(const Docs& docs, GetId get_id, GetText get_text, TokenizerKind kind) {
  Bm25Builder builder(kind);
  for (const auto& d : docs) builder.add(get_id(d), get_text(d));
  return std::move(builder).finish();
}

}  // namespace quelmar::sparse
