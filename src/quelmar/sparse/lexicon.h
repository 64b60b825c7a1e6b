// QLEX: the distinct terms of one segment, so a query can tell whether a segment can match at all.
//
// Little-endian:
//   0  4  magic "QLEX"
//   4  4  term count n, u32
//   8  …  n entries: u16 byte length L (terms cut to 65535 bytes), L bytes of UTF-8
// No version byte. Terms are unique and in ascending byte order (a prefix sorts first).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelmar/sparse/bm25_index.h"
#include "quelmar/util/status.h"

namespace quelmar::sparse {

inline constexpr std::string_view kLexiconMagic = "QLEX";

// The map's terms, sorted by bytes, without duplicates.
std::vector<std::string> terms_from_posting_keys(const PostingsMap& postings);

// The terms are written in the order given.
std::string encode_lexicon(const std::vector<std::string>& terms);
// Written through the staging sibling with extension "lex.tmp" and renamed into place.
util::Status write_lexicon_file(const std::string& path, const std::vector<std::string>& terms);

// The terms of a lexicon file, as views into its bytes.
class Bm25LexiconView {
 public:
  static util::Result<Bm25LexiconView> parse(std::string_view bytes);
  // Binary search in byte order.
  bool contains_term(std::string_view term) const;
  const std::vector<std::string_view>& terms() const { return terms_; }

 private:
  std::vector<std::string_view> terms_;
};

}  // namespace quelmar::sparse
