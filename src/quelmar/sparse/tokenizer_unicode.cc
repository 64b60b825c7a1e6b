// The `unicode` tokenizer.
//
// Word characters are letters, marks, numbers and connector punctuation (general categories L*, M*, N*,
// Pc, taken from utf8proc). This is a simplification of the word boundaries of Unicode text segmentation:
// a word is a maximal run of word characters, so "don't" and "3.14" split at the punctuation inside them.
// A mark never starts a token; it stays with the character before it. Scripts written without spaces
// (Han, Hiragana, Katakana, Hangul) form runs that become overlapping character bigrams (a run of one
// character is one token). Every other-symbol code point (emoji and the like) is a token of its own.
// Everything else, and every byte that is not valid UTF-8, separates. Terms are the tokens under full
// case folding and compatibility composition (NFKC).
#include <cstdlib>

#include <utf8proc.h>

#include "quelmar/sparse/tokenizer.h"

namespace quelmar::sparse {
namespace {

enum class CharKind : uint8_t { kOther, kWord, kMark, kCjk, kSymbol };

// Han, kana and Hangul blocks; only letters and numbers inside them count (radicals and other symbols
// there stay symbols).
bool in_cjk_block(int32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||    // Hangul jamo
         (cp >= 0x2E80 && cp <= 0x2FDF) ||    // CJK and Kangxi radicals
         (cp >= 0x3005 && cp <= 0x3007) ||    // iteration mark, closing mark, ideographic zero
         (cp >= 0x3021 && cp <= 0x3029) ||    // Hangzhou numerals
         (cp >= 0x3038 && cp <= 0x303B) ||
         (cp >= 0x3040 && cp <= 0x30FF) ||    // Hiragana, Katakana
         (cp >= 0x3130 && cp <= 0x318F) ||    // Hangul compatibility jamo
         (cp >= 0x31F0 && cp <= 0x31FF) ||    // Katakana phonetic extensions
         (cp >= 0x3400 && cp <= 0x4DBF) ||    // CJK extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||    // CJK unified ideographs
         (cp >= 0xA960 && cp <= 0xA97F) ||    // Hangul jamo extended A
         (cp >= 0xAC00 && cp <= 0xD7FF) ||    // Hangul syllables, jamo extended B
         (cp >= 0xF900 && cp <= 0xFAFF) ||    // CJK compatibility ideographs
         (cp >= 0xFF66 && cp <= 0xFFDC) ||    // half-width Katakana and Hangul
         (cp >= 0x20000 && cp <= 0x3FFFF);    // supplementary ideographic planes
}

CharKind char_kind(int32_t cp) {
  if (cp < 0x80) {
    const bool word = (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp == '_';
    return word ? CharKind::kWord : CharKind::kOther;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
      return in_cjk_block(cp) ? CharKind::kCjk : CharKind::kWord;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return CharKind::kMark;
    case UTF8PROC_CATEGORY_SO:
      return CharKind::kSymbol;
    default:
      return CharKind::kOther;
  }
}

// Decodes the character at `pos`: its kind and byte length (an invalid byte is one separating byte).
CharKind decode_at(std::string_view text, size_t pos, size_t& len) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  if (p[0] < 0x80) {
    len = 1;
    return char_kind(p[0]);
  }
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0 || cp < 0) {
    len = 1;
    return CharKind::kOther;
  }
  len = static_cast<size_t>(n);
  return char_kind(cp);
}

}  // namespace

bool UnicodeTokenScanner::next(size_t& start, size_t& end, TokenClass& cls) {
  for (;;) {
    // A pending CJK run: its bigrams, or the lone character.
    if (!run_.empty()) {
      const size_t chars = run_.size() - 1;
      if (chars == 1 && run_next_ == 0) {
        start = run_[0];
        end = run_[1];
        run_next_ = 1;
        cls = TokenClass::kCjk;
        return true;
      }
      if (chars > 1 && run_next_ + 1 < chars) {
        start = run_[run_next_];
        end = run_[run_next_ + 2];
        ++run_next_;
        cls = TokenClass::kCjk;
        return true;
      }
      run_.clear();
      run_next_ = 0;
    }
    const size_t n = text_.size();
    if (pos_ >= n) return false;

    size_t len = 0;
    const CharKind kind = decode_at(text_, pos_, len);
    if (kind == CharKind::kWord) {
      start = pos_;
      bool ascii = true;
      while (pos_ < n) {
        const CharKind k = decode_at(text_, pos_, len);
        if (k != CharKind::kWord && k != CharKind::kMark) break;
        ascii = ascii && len == 1;
        pos_ += len;
      }
      end = pos_;
      // All-ASCII words fold by lower-casing alone.
      cls = ascii ? TokenClass::kAsciiAlnum : TokenClass::kWord;
      return true;
    }
    if (kind == CharKind::kCjk) {
      while (pos_ < n) {
        CharKind k = decode_at(text_, pos_, len);
        if (k != CharKind::kCjk) break;
        run_.push_back(pos_);
        pos_ += len;
        while (pos_ < n && (k = decode_at(text_, pos_, len)) == CharKind::kMark) pos_ += len;
      }
      run_.push_back(pos_);
      continue;
    }
    if (kind == CharKind::kSymbol) {
      start = pos_;
      pos_ += len;
      end = pos_;
      cls = TokenClass::kSymbol;
      return true;
    }
    // Separators, and marks with nothing before them to attach to.
    pos_ += len;
  }
}

void fold_unicode_token(std::string_view raw, std::string& out) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(raw.data()), static_cast<utf8proc_ssize_t>(raw.size()),
                   &folded, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                           UTF8PROC_CASEFOLD));
  if (n >= 0 && folded != nullptr)
    out.append(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  else
    out.append(raw);  // the scanner only hands over valid UTF-8; keep the text as it is if that ever fails
  std::free(folded);
}

}  // namespace quelmar::sparse
