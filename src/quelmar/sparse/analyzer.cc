// The tokenizer kinds' names, and the language analyzers: unicode words, minus the language's stop
// words, reduced to their stems by the Snowball stemmer of the language (libstemmer, linked statically).
//
// Stop words: English drops the Snowball English stop list below. Its forms with an apostrophe ("don't",
// "it's") are left out: the unicode word rule splits at the apostrophe, so no token can equal them, and
// their pieces ("don", "t") stay terms ("t" is also the T of "T cell"). The other languages drop no stop
// words: they stem only, and BM25's inverse document frequency already gives their frequent words
// little weight.
#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/status.h"

namespace quelmar::sparse {
namespace {

struct KindName {
  TokenizerKind kind;
  std::string_view name;
};

// Every kind with its name, in enum order; an analyzer's name is also its Snowball algorithm's name.
constexpr std::array kKinds = {
    KindName{TokenizerKind::kAscii, "ascii"},           KindName{TokenizerKind::kUnicode, "unicode"},
    KindName{TokenizerKind::kArabic, "arabic"},         KindName{TokenizerKind::kArmenian, "armenian"},
    KindName{TokenizerKind::kBasque, "basque"},         KindName{TokenizerKind::kCatalan, "catalan"},
    KindName{TokenizerKind::kDanish, "danish"},         KindName{TokenizerKind::kDutch, "dutch"},
    KindName{TokenizerKind::kEnglish, "english"},       KindName{TokenizerKind::kFinnish, "finnish"},
    KindName{TokenizerKind::kFrench, "french"},         KindName{TokenizerKind::kGerman, "german"},
    KindName{TokenizerKind::kGreek, "greek"},           KindName{TokenizerKind::kHindi, "hindi"},
    KindName{TokenizerKind::kHungarian, "hungarian"},   KindName{TokenizerKind::kIndonesian, "indonesian"},
    KindName{TokenizerKind::kIrish, "irish"},           KindName{TokenizerKind::kItalian, "italian"},
    KindName{TokenizerKind::kLithuanian, "lithuanian"}, KindName{TokenizerKind::kNepali, "nepali"},
    KindName{TokenizerKind::kNorwegian, "norwegian"},   KindName{TokenizerKind::kPortuguese, "portuguese"},
    KindName{TokenizerKind::kRomanian, "romanian"},     KindName{TokenizerKind::kRussian, "russian"},
    KindName{TokenizerKind::kSerbian, "serbian"},       KindName{TokenizerKind::kSpanish, "spanish"},
    KindName{TokenizerKind::kSwedish, "swedish"},       KindName{TokenizerKind::kTamil, "tamil"},
    KindName{TokenizerKind::kTurkish, "turkish"},       KindName{TokenizerKind::kYiddish, "yiddish"},
};

constexpr bool kinds_in_enum_order() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  return true;
}
static_assert(kinds_in_enum_order(), "kKinds lists every kind at its enum value");

constexpr std::string_view kEnglishStopWords[] = {
    "i", "me", "my", "myself", "we", "our", "ours", "ourselves", "you", "your", "yours", "yourself",
    "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its", "itself", "they",
    "them", "their", "theirs", "themselves", "what", "which", "who", "whom", "this", "that", "these", "those",
    "am", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "having", "do", "does", "did",
    "doing", "would", "should", "could", "ought", "cannot", "a", "an", "the", "and", "but", "if", "or",
    "because", "as", "until", "while", "of", "at", "by", "for", "with", "about", "against", "between", "into",
    "through", "during", "before", "after", "above", "below", "to", "from", "up", "down", "in", "out", "on",
    "off", "over", "under", "again", "further", "then", "once", "here", "there", "when", "where", "why", "how",
    "all", "any", "both", "each", "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only",
    "own", "same", "so", "than", "too", "very",
};

bool is_stop_word(TokenizerKind kind, std::string_view term) {
  if (kind != TokenizerKind::kEnglish) return false;
  static const std::unordered_set<std::string_view> kStop(std::begin(kEnglishStopWords), std::end(kEnglishStopWords));
  return kStop.count(term) != 0;
}

struct StemmerDelete {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// One language's analysis on one thread: a Snowball stemmer keeps state between calls, and stemming costs
// several times a hash lookup while text repeats its words, so each word's outcome is remembered (all
// are forgotten when the memory passes kMaxRemembered words).
struct WordAnalyzer {
  static constexpr size_t kMaxRemembered = 1 << 16;
  std::unique_ptr<sb_stemmer, StemmerDelete> stemmer;
  // word -> stem; the empty string for a stop word (a word's stem is never empty).
  std::unordered_map<std::string, std::string> remembered;
};

WordAnalyzer& analyzer_for(TokenizerKind kind) {
  thread_local std::array<WordAnalyzer, kKinds.size()> analyzers;
  WordAnalyzer& a = analyzers[static_cast<size_t>(kind)];
  if (!a.stemmer) {
    a.stemmer.reset(sb_stemmer_new(std::string(tokenizer_name(kind)).c_str(), "UTF_8"));
    // Every analyzer's algorithm is in the linked library (a test asks for each); only memory can lack.
    QM_CHECK(a.stemmer != nullptr);
  }
  return a;
}

// The stem of a word, or the empty string for a stop word.
std::string analyze_new_word(TokenizerKind kind, sb_stemmer* stemmer, const std::string& word) {
  if (is_stop_word(kind, word)) return {};
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  QM_CHECK(stem != nullptr);  // fails only when memory runs out
  std::string out(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
  return out.empty() ? word : out;
}

}  // namespace

std::string_view tokenizer_name(TokenizerKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKinds.size() ? kKinds[i].name : "ascii";
}

std::optional<TokenizerKind> parse_tokenizer_kind(std::string_view name) {
  for (const KindName& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

const std::vector<TokenizerKind>& tokenizer_kinds() {
  static const std::vector<TokenizerKind> kAll = [] {
    std::vector<TokenizerKind> out;
    for (const KindName& k : kKinds) out.push_back(k.kind);
    return out;
  }();
  return kAll;
}

std::string unknown_tokenizer_message(std::string_view name) {
  std::string languages;
  for (const KindName& k : kKinds) {
    if (!is_language_analyzer(k.kind)) continue;
    if (!languages.empty()) languages += ", ";
    languages += k.name;
  }
  return "unknown tokenizer '" + std::string(name) + "' (expected 'ascii', 'unicode' or a language: " + languages + ")";
}

bool analyze_word(TokenizerKind kind, std::string& term) {
  // The stemmer takes an int length; no real word comes near it.
  if (term.empty() || term.size() > static_cast<size_t>(INT_MAX)) return true;
  WordAnalyzer& a = analyzer_for(kind);
  auto it = a.remembered.find(term);
  if (it == a.remembered.end()) {
    if (a.remembered.size() >= WordAnalyzer::kMaxRemembered) a.remembered.clear();
    it = a.remembered.emplace(term, analyze_new_word(kind, a.stemmer.get(), term)).first;
  }
  if (it->second.empty()) return false;
  term.assign(it->second);
  return true;
}

}  // namespace quelmar::sparse
