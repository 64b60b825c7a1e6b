// The one tokenizer shared by every lexical feature (BM25 indexing and queries, segment files, snippets,
// lexical proxy vectors, query expansion).
//
// Characters fall in three classes: ASCII letters and digits (lower-cased, ASCII only), Khmer
// (U+1780-U+17FF and U+19E0-U+19FF, kept as is), and everything else, which separates. A token is a
// maximal run of one of the first two classes; a switch between them ends one token and starts the next.
// No stop words, no stemming, no length limits. Bytes that are not valid UTF-8 separate like any other
// non-token character.
//
// That is the `ascii` tokenizer, every table's default. A table may choose the `unicode` tokenizer instead
// (tokenizer_unicode.cc): words of any script, folded, with CJK runs as character bigrams; or a language
// analyzer (analyzer.cc): the unicode words without the language's stop words, each reduced to its
// Snowball stem. Every overload without a TokenizerKind is the ascii one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::sparse {

enum class TokenClass : uint8_t { kSeparator = 0, kAsciiAlnum = 1, kKhmer = 2, kWord = 3, kCjk = 4, kSymbol = 5 };

// Only names are stored (in manifests), never these numbers. The analyzers follow kUnicode, in the
// alphabetical order of their names.
enum class TokenizerKind : uint8_t {
  kAscii = 0,
  kUnicode = 1,
  kArabic, kArmenian, kBasque, kCatalan, kDanish, kDutch, kEnglish, kFinnish, kFrench, kGerman, kGreek, kHindi,
  kHungarian, kIndonesian, kIrish, kItalian, kLithuanian, kNepali, kNorwegian, kPortuguese, kRomanian, kRussian,
  kSerbian, kSpanish, kSwedish, kTamil, kTurkish, kYiddish,
};

// Whether the kind is a language analyzer (stop words and stemming on top of the unicode words).
inline bool is_language_analyzer(TokenizerKind kind) { return kind >= TokenizerKind::kArabic; }

// "ascii", "unicode", or the analyzer's language in lower case ("english").
std::string_view tokenizer_name(TokenizerKind kind);
// The kind a name stands for (exact, lower-case names only); nothing for any other text.
std::optional<TokenizerKind> parse_tokenizer_kind(std::string_view name);
// Every kind, in enum order.
const std::vector<TokenizerKind>& tokenizer_kinds();
// "unknown tokenizer '{name}' (expected 'ascii', 'unicode' or a language: arabic, …, yiddish)".
std::string unknown_tokenizer_message(std::string_view name);

// Applies a language analyzer to a folded word token (in place): false for one of the language's stop
// words, which is no term (`term` is left folded); otherwise true, with `term` replaced by its stem.
bool analyze_word(TokenizerKind kind, std::string& term);

// Walks the unicode tokens of a text one at a time (see tokenizer_unicode.cc for the rules).
class UnicodeTokenScanner {
 public:
  explicit UnicodeTokenScanner(std::string_view text) : text_(text) {}
  // The next token's byte span and class; false when the text is exhausted.
  bool next(size_t& start, size_t& end, TokenClass& cls);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  // Character starts of the CJK run being emitted as bigrams, plus the run's end; `run_next_` is the
  // index of the next bigram's first character.
  std::vector<size_t> run_;
  size_t run_next_ = 0;
};

// Appends the folded form of a unicode token's raw text to `out` (full case folding, compatibility
// composition).
void fold_unicode_token(std::string_view raw, std::string& out);

namespace tokenizer_internal {

// 1 for ASCII [0-9A-Za-z], 0 otherwise.
inline bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Khmer code points are exactly the three-byte sequences E1 9E 80..E1 9F BF (U+1780-U+17FF) and
// E1 A7 A0..E1 A7 BF (U+19E0-U+19FF).
inline bool is_khmer_at(const unsigned char* p, size_t left) {
  if (left < 3 || p[0] != 0xE1) return false;
  const unsigned char b1 = p[1], b2 = p[2];
  if ((b2 & 0xC0) != 0x80) return false;
  if (b1 == 0x9E || b1 == 0x9F) return true;
  return b1 == 0xA7 && b2 >= 0xA0;
}

// Byte length of the (separator) character starting at p: the length of a well-formed UTF-8 sequence,
// or 1 for a byte that does not start one.
inline size_t separator_len(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 1;
  if (left < n) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 1;
  // Overlong forms, surrogates and code points past U+10FFFF are not characters.
  if (c == 0xE0 && p[1] < 0xA0) return 1;
  if (c == 0xED && p[1] > 0x9F) return 1;
  if (c == 0xF0 && p[1] < 0x90) return 1;
  if (c == 0xF4 && p[1] > 0x8F) return 1;
  return n;
}

}  // namespace tokenizer_internal

// Calls f(start, end, cls) with the byte span [start, end) of every token of `text`, in order. The span is
// of the original text (not lower-cased).
template <typename F>
void for_each_token_span(std::string_view text, F&& f) {
  using namespace tokenizer_internal;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Skip separators.
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        if (is_ascii_alnum(c)) break;
        ++i;
      } else {
        if (is_khmer_at(p + i, n - i)) break;
        i += separator_len(p + i, n - i);
      }
    }
    if (i >= n) break;
    const size_t start = i;
    if (p[i] < 0x80) {
      while (i < n && p[i] < 0x80 && is_ascii_alnum(p[i])) ++i;
      f(start, i, TokenClass::kAsciiAlnum);
    } else {
      while (i < n && is_khmer_at(p + i, n - i)) i += 3;
      f(start, i, TokenClass::kKhmer);
    }
  }
}

// Calls f(token) with every token of `text` in order, lower-cased. The view is valid only during the call.
template <typename F>
void for_each_token(std::string_view text, F&& f) {
  std::string buf;
  for_each_token_span(text, [&](size_t start, size_t end, TokenClass cls) {
    const std::string_view raw = text.substr(start, end - start);
    if (cls == TokenClass::kKhmer) {
      f(raw);
      return;
    }
    buf.assign(raw);
    for (char& c : buf)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    f(std::string_view(buf));
  });
}

// The same two walks for a table's tokenizer. Spans of CJK bigrams overlap by one character.
template <typename F>
void for_each_token_span(TokenizerKind kind, std::string_view text, F&& f) {
  if (kind == TokenizerKind::kAscii) {
    for_each_token_span(text, f);
    return;
  }
  UnicodeTokenScanner scanner(text);
  size_t start = 0, end = 0;
  TokenClass cls = TokenClass::kSeparator;
  while (scanner.next(start, end, cls)) f(start, end, cls);
}

// Writes the term a raw token span stands for into `out` (replacing its content).
inline void fold_token(std::string_view raw, TokenClass cls, std::string& out) {
  out.clear();
  switch (cls) {
    case TokenClass::kKhmer:
      out.assign(raw);
      return;
    case TokenClass::kAsciiAlnum:
      out.assign(raw);
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      return;
    default:
      fold_unicode_token(raw, out);
  }
}

// The term of a raw token span under `kind`, written into `out`: its folded form, stemmed by a language
// analyzer. False for a stop word of the analyzer, which is no term (`out` then holds its folded form).
inline bool analyze_token(TokenizerKind kind, std::string_view raw, TokenClass cls, std::string& out) {
  fold_token(raw, cls, out);
  // CJK bigrams and symbols have no stems.
  if (!is_language_analyzer(kind) || (cls != TokenClass::kAsciiAlnum && cls != TokenClass::kWord)) return true;
  return analyze_word(kind, out);
}

template <typename F>
void for_each_token(TokenizerKind kind, std::string_view text, F&& f) {
  if (kind == TokenizerKind::kAscii) {
    for_each_token(text, f);
    return;
  }
  std::string buf;
  for_each_token_span(kind, text, [&](size_t start, size_t end, TokenClass cls) {
    if (analyze_token(kind, text.substr(start, end - start), cls, buf) && !buf.empty()) f(std::string_view(buf));
  });
}

// Appends the tokens of `text` to `out` (which is not cleared).
inline void tokenize_into(TokenizerKind kind, std::string_view text, std::vector<std::string>& out) {
  for_each_token(kind, text, [&](std::string_view t) { out.emplace_back(t); });
}
inline void tokenize_into(std::string_view text, std::vector<std::string>& out) {
  tokenize_into(TokenizerKind::kAscii, text, out);
}

// The tokens of `text` in order, duplicates kept.
inline std::vector<std::string> tokenize(TokenizerKind kind, std::string_view text) {
  std::vector<std::string> out;
  tokenize_into(kind, text, out);
  return out;
}
inline std::vector<std::string> tokenize(std::string_view text) { return tokenize(TokenizerKind::kAscii, text); }

}  // namespace quelmar::sparse
