/*
 * Builds, writes and reads the QLEX segment lexicon. terms_from_posting_keys yields the sorted,
 * distinct keys of a postings map, and encode_lexicon serializes them. parse turns a file's bytes
 * back into string views that contains_term binary-searches. The views point into the parsed
 * buffer, so that buffer must outlive the Bm25LexiconView.
 */
#include "quelmar/sparse/lexicon.h"

#include <algorithm>

#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "quelmar/util/utf8_validate.h"

namespace quelmar::sparse {

std::vector<std::string> terms_from_posting_keys(const PostingsMap& postings) {
  std::vector<std::string> terms;
  terms.reserve(postings.size());
  for (const auto& [term, list] : postings) terms.push_back(term);
  // The sort gives the ascending byte order that contains_term's binary search depends on.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

std::string encode_lexicon(const std::vector<std::string>& terms) {
  std::string out;
  util::LeWriter w(out);
  w.bytes(kLexiconMagic);
  w.u32(static_cast<uint32_t>(terms.size()));
  for (const auto& t : terms) {
    // Terms longer than 65535 bytes are cut so their length fits the u16 field.
    const std::string_view cut = std::string_view(t).substr(0, 65535);
    w.u16(static_cast<uint16_t>(cut.size()));
    w.bytes(cut);
  }
  return out;
}

util::Status write_lexicon_file(const std::string& path, const std::vector<std::string>& terms) {
  return util::replace_file(path, encode_lexicon(terms), "lex.tmp");
}

util::Result<Bm25LexiconView> Bm25LexiconView::parse(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != kLexiconMagic) return util::err("invalid bm25 lexicon magic");
  const uint32_t n = util::load_u32_le(bytes.data() + 4);
  Bm25LexiconView view;
  // Every entry takes at least 2 bytes, which bounds the reservation by the file size.
  view.terms_.reserve(std::min<size_t>(n, (bytes.size() - 8) / 2));
  size_t pos = 8;
  for (uint32_t i = 0; i < n; ++i) {
    // Compares the remaining length rather than pos + 2; pos never exceeds bytes.size(), so the
    // subtraction cannot wrap.
    if (bytes.size() - pos < 2) return util::err("truncated lexicon");
    const uint16_t len = util::load_u16_le(bytes.data() + pos);
    pos += 2;
    if (bytes.size() - pos < len) return util::err("truncated lexicon term");
    const std::string_view term = bytes.substr(pos, len);
    // Every term must be valid UTF-8; the validator's own message becomes the parse error.
    if (auto bad = util::validate_utf8(term)) return util::err(bad->message());
    view.terms_.push_back(term);
    pos += len;
  }
  return view;
}

bool Bm25LexiconView::contains_term(std::string_view term) const {
  // Correct only if the file's terms are in ascending byte order; out-of-order terms can be
  // reported missing.
  return std::binary_search(terms_.begin(), terms_.end(), term);
}

}  // namespace quelmar::sparse
