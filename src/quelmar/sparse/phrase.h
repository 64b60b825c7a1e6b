// Quoted phrases of a query text: in `"heart attack" risk` the words "heart" and "attack" must occur
// next to each other and in that order.
//
// A phrase's words are compared as the table's tokenizer sees them: by their terms (stems, under a
// language analyzer), so "heart attacks" holds the phrase too. A language analyzer's stop words are
// compared as well, by their folded form, although they are no terms: "heart of gold" matches "Heart of
// Gold" but neither "heart in gold" nor "heart gold". (A phrase made of stop words alone still has to
// occur; it just gives retrieval no term to find documents by.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/status.h"

namespace quelmar::sparse {

// The texts between pairs of double quotes, in order (empty ones too). A quote without a partner is an
// error naming its 1-based character position.
util::Result<std::vector<std::string_view>> quoted_phrases(std::string_view query);

// The distinct terms inside the query's quotes, which every document holding its phrases has: the BM25
// searches return only documents with all of them. None when a quote has no partner (the search reports
// that error before it looks for documents).
std::vector<std::string> phrase_terms(TokenizerKind kind, std::string_view query);

class QueryPhrases {
 public:
  // The phrases of `query` under the tokenizer `kind`; phrases without words are dropped.
  static util::Result<QueryPhrases> parse(TokenizerKind kind, std::string_view query);

  bool empty() const { return phrases_.empty(); }
  // Whether every phrase occurs in `text`.
  bool held_by(std::string_view text) const;

 private:
  explicit QueryPhrases(TokenizerKind kind) : kind_(kind) {}

  TokenizerKind kind_;
  // The distinct words of the phrases: a term, or a stop word's folded form behind a NUL byte (no token
  // holds one), so that the two never compare equal.
  std::unordered_map<std::string, uint32_t> words_;
  std::vector<std::vector<uint32_t>> phrases_;
};

}  // namespace quelmar::sparse
