/*
 * Converts UTF-8 text to lower or upper case. ASCII-only input takes a shortcut that flips bits in
 * each letter byte. Other text is handled one code point at a time. Each code point is looked up
 * first in a sorted table of multi-character mappings, then in sorted runs of evenly spaced code
 * points that share one offset. Invalid bytes and code points with no mapping are copied
 * unchanged. Only lower-casing decodes the whole string first, because the final form of capital
 * sigma depends on the characters on both sides of it.
 */
#include "quelmar/exec/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quelmar/exec/unicode_case_data.h"
#include "quelmar/util/unicode.h"

namespace quelmar::exec {
namespace {

using unicode_case::CaseMulti;
using unicode_case::CaseRun;
using unicode_case::CodeRange;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

bool in_ranges(const CodeRange* ranges, size_t n, char32_t cp) {
  const CodeRange* end = ranges + n;
  // upper_bound finds the first range that starts after cp, so only the range just before it can
  // hold cp. This needs the ranges sorted by first and not overlapping.
  const CodeRange* it = std::upper_bound(ranges, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

// Appends the mapping of cp; false when cp maps to itself.
bool map_char(const CaseRun* runs, size_t n_runs, const CaseMulti* multi, size_t n_multi, char32_t cp,
              std::string& out) {
  const CaseMulti* mend = multi + n_multi;
  // Multi-character mappings are looked up before the runs, so an entry here overrides any run
  // that also covers cp.
  const CaseMulti* m = std::lower_bound(multi, mend, cp, [](const CaseMulti& e, char32_t c) { return e.cp < c; });
  if (m != mend && m->cp == cp) {
    // Entries of 0 pad the unused slots of the fixed-size target array.
    for (uint32_t c : m->to)
      if (c != 0) append_utf8(out, c);
    return true;
  }
  const CaseRun* rend = runs + n_runs;
  const CaseRun* r = std::upper_bound(runs, rend, cp, [](char32_t c, const CaseRun& e) { return c < e.start; });
  if (r == runs) return false;
  --r;
  const uint32_t off = cp - r->start;
  // Take a run with start S, stride 2, count 3 and delta 1. It maps S, S+2 and S+4 each up by one,
  // while S+1 (odd offset) and S+6 (index 3, not below count) stay unmapped.
  if (off % r->stride != 0 || off / r->stride >= r->count) return false;
  append_utf8(out, static_cast<char32_t>(static_cast<int64_t>(cp) + r->delta));
  return true;
}

struct Decoded {
  char32_t cp;
  size_t start;
  size_t len;
  bool raw;  // an invalid byte, copied as it is
};

std::vector<Decoded> decode_all(std::string_view text) {
  std::vector<Decoded> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = util::decode_utf8(text, i, &len);
    // U+FFFD with a length of 1 marks a byte that failed to decode. A U+FFFD that is really
    // encoded takes 3 bytes, so it is not treated as raw.
    out.push_back({cp, i, len, cp == 0xFFFD && len == 1});
    i += len;
  }
  return out;
}

bool is_cased(char32_t cp) { return in_ranges(unicode_case::kCased, unicode_case::kCased_count, cp); }
bool is_case_ignorable(char32_t cp) {
  return in_ranges(unicode_case::kCaseIgnorable, unicode_case::kCaseIgnorable_count, cp);
}

// A capital sigma is final when a cased letter precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool sigma_is_final(const std::vector<Decoded>& chars, size_t i) {
  bool cased_before = false;
  // The loop walks backward, and the first character that is not case-ignorable decides whether a
  // cased letter comes before the sigma.
  for (size_t j = i; j-- > 0;) {
    if (is_case_ignorable(chars[j].cp)) continue;
    cased_before = is_cased(chars[j].cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t j = i + 1; j < chars.size(); ++j) {
    if (is_case_ignorable(chars[j].cp)) continue;
    return !is_cased(chars[j].cp);
  }
  // If only case-ignorable characters follow, or the text ends, the sigma counts as final.
  return true;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text maps letter by letter: the common case skips decoding.
std::string ascii_case(std::string_view text, char first, char last) {
  std::string out(text);
  for (char& c : out)
    if (c >= first && c <= last) c = static_cast<char>(c ^ 0x20);
  return out;
}

}  // namespace

// Writes 1 to 4 bytes depending on the size of the code point. For example, 0x3C2 is below 0x800,
// so it becomes 0xCF 0x82.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'A', 'Z');
  const std::vector<Decoded> chars = decode_all(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const Decoded& d = chars[i];
    if (d.raw) {
      out.push_back(text[d.start]);
    } else if (d.cp == kCapitalSigma && sigma_is_final(chars, i)) {
      append_utf8(out, kFinalSigma);
    } else if (!map_char(unicode_case::kLowerRuns, unicode_case::kLowerRuns_count, unicode_case::kLowerMulti,
                         unicode_case::kLowerMulti_count, d.cp, out)) {
      // A code point with no mapping keeps its original bytes, so text without cased letters comes
      // back byte-for-byte.
      out.append(text.substr(d.start, d.len));
    }
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_case(text, 'a', 'z');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = util::decode_utf8(text, i, &len);
    const bool raw = cp == 0xFFFD && len == 1;
    // Upper-casing has no context rule, so it decodes as it goes instead of building a Decoded
    // list.
    if (raw || !map_char(unicode_case::kUpperRuns, unicode_case::kUpperRuns_count, unicode_case::kUpperMulti,
                         unicode_case::kUpperMulti_count, cp, out))
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quelmar::exec
