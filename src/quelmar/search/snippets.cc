/*
 * Builds highlighted snippets. The query is tokenized into a set of terms, and the document's
 * tokens are analyzed the same way so they can be matched against it. The matched byte spans are
 * collected in text order. A window is then placed where the most matches fit, and the matches
 * lying wholly inside it are wrapped in the open and close markers. Finally the white space is
 * collapsed and an ellipsis is added at each cut edge.
 */
#include "quelmar/search/snippets.h"

#include <algorithm>
#include <vector>

#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/unicode.h"

namespace quelmar::search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

struct Span {
  size_t start;
  size_t end;
};

}  // namespace

QueryTerms snippet_query_tokens(std::string_view query, sparse::TokenizerKind kind) {
  QueryTerms terms;
  sparse::for_each_token(kind, query, [&](std::string_view t) { terms.emplace(t); });
  return terms;
}

std::string normalize_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : util::split_unicode_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string generate_snippet(std::string_view text, const QueryTerms& terms, size_t length, std::string_view open,
                             std::string_view close, sparse::TokenizerKind kind) {
  if (text.empty()) return "";
  // Lengths below 16 are raised to 16, so a zero length still gives a short excerpt.
  const size_t w = std::max<size_t>(length, 16);

  std::vector<Span> matched;
  if (!terms.empty()) {
    std::string folded;
    sparse::for_each_token_span(kind, text, [&](size_t start, size_t end, sparse::TokenClass cls) {
      // A word matches by its term (its stem under an analyzer) and is marked as written.
      if (!sparse::analyze_token(kind, text.substr(start, end - start), cls, folded) || !terms.count(folded)) return;
      // A span that starts before the previous one ends is merged into it. For example, CJK
      // bigrams [0,6) and [3,9) become [0,9), which keeps both starts and ends ascending.
      if (!matched.empty() && start < matched.back().end) {
        matched.back().end = std::max(matched.back().end, end);
      } else {
        matched.push_back({start, end});
      }
    });
  }

  if (matched.empty()) {
    // With no match, the snippet is the text's opening w bytes. The cut moves forward to a
    // character boundary, so a multi-byte character is never split and the excerpt may run
    // slightly past w.
    size_t cut = std::min(w, text.size());
    while (!util::is_char_boundary(text, cut)) ++cut;
    std::string out = normalize_ws(text.substr(0, cut));
    if (cut < text.size()) out.append(kEllipsis);
    return out;
  }

  // Matches do not overlap, so starts and ends both ascend: count a window by two binary searches.
  std::vector<size_t> starts, ends;
  for (const Span& m : matched) {
    starts.push_back(m.start);
    ends.push_back(m.end);
  }
  size_t anchor = matched.front().start;
  size_t best = 0;
  for (const Span& m : matched) {
    // Each candidate window begins w/3 before a match and spans w bytes. It counts the matches
    // that start at or after s and end at or before s+w. For example, with w=160 and a match at
    // 500, the window is [447, 607].
    const size_t s = m.start > w / 3 ? m.start - w / 3 : 0;
    const size_t first = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), s) - starts.begin());
    const size_t last = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), s + w) - ends.begin());
    const size_t count = last > first ? last - first : 0;
    if (count > best) {
      best = count;
      anchor = m.start;
    }
  }

  // The final window is centered on the anchor, with w/2 bytes on each side. The start moves back
  // and the end moves forward to character boundaries.
  size_t start = anchor > w / 2 ? anchor - w / 2 : 0;
  while (!util::is_char_boundary(text, start)) --start;
  size_t end = std::min(anchor + w / 2, text.size());
  while (!util::is_char_boundary(text, end)) ++end;

  std::string copy;
  copy.reserve(end - start + 16);
  size_t pos = start;
  for (const Span& m : matched) {
    // A match that is only partly inside the window is copied as plain text, without markers.
    if (m.start < start || m.end > end) continue;
    copy.append(text.substr(pos, m.start - pos));
    copy.append(open);
    copy.append(text.substr(m.start, m.end - m.start));
    copy.append(close);
    pos = m.end;
  }
  copy.append(text.substr(pos, end - pos));

  std::string out;
  if (start > 0) out.append(kEllipsis);
  out.append(normalize_ws(copy));
  if (end < text.size()) out.append(kEllipsis);
  return out;
}

}  // namespace quelmar::search
