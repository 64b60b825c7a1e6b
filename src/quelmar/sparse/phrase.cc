/*
 * Finds the double-quoted phrases of a query and checks whether a text holds each of them as a
 * contiguous run of words. QueryPhrases::parse gives every distinct phrase word key a dense number
 * and stores each phrase as a sequence of numbers. held_by maps the text's words through the same
 * table and searches for each sequence. Query and text both go through for_each_word_key with the
 * same tokenizer kind, so a word gets the same key on either side.
 */
#include "quelmar/sparse/phrase.h"

#include <algorithm>

namespace quelmar::sparse {
namespace {

// Marks a word of the text that occurs in no phrase, so it matches no phrase entry and breaks any
// run it sits in.
constexpr uint32_t kNoWord = UINT32_MAX;

// Calls f(key) for every word of `text` in order: its term, or a stop word's folded form behind a NUL.
template <typename F>
void for_each_word_key(TokenizerKind kind, std::string_view text, F&& f) {
  // Buffer that analyze_token fills for each token, reused across tokens.
  std::string word;
  for_each_token_span(kind, text, [&](size_t start, size_t end, TokenClass cls) {
    const bool term = analyze_token(kind, text.substr(start, end - start), cls, word);
    // A token that analyzes to nothing is skipped, so the words on either side of it count as
    // adjacent.
    if (word.empty()) return;
    if (!term) word.insert(word.begin(), '\0');
    f(word);
  });
}

// The 1-based character position of the byte at `at` (which starts a character).
size_t char_position(std::string_view text, size_t at) {
  // Counts the bytes up to and including `at` that are not UTF-8 continuation bytes (10xxxxxx).
  // For example, in the bytes C3 A9 22 ("é" followed by a quote) with at = 2, only C3 and 22
  // count, which gives position 2.
  size_t chars = 0;
  for (size_t i = 0; i <= at; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  return chars;
}

}  // namespace

// Quotes pair strictly left to right, so in `a "b" c "d` the last quote is unmatched. The returned
// views point into `query` and are valid only while its storage is.
util::Result<std::vector<std::string_view>> quoted_phrases(std::string_view query) {
  std::vector<std::string_view> out;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '"') continue;
    if (open == std::string_view::npos) {
      open = i;
    } else {
      out.push_back(query.substr(open + 1, i - open - 1));
      open = std::string_view::npos;
    }
  }
  if (open != std::string_view::npos)
    return util::err(util::ErrorCode::kInvalidArgument, "unbalanced quote: the \" at position " +
                                                            std::to_string(char_position(query, open)) +
                                                            " of the query has no closing \"");
  return out;
}

std::vector<std::string> phrase_terms(TokenizerKind kind, std::string_view query) {
  std::vector<std::string> out;
  if (query.find('"') == std::string_view::npos) return out;
  const auto texts = quoted_phrases(query);
  if (!texts.is_ok()) return out;
  for (std::string_view text : *texts) {
    for_each_token(kind, text, [&](std::string_view t) {
      // The linear search keeps the terms distinct and in first-seen order.
      if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
    });
  }
  return out;
}

util::Result<QueryPhrases> QueryPhrases::parse(TokenizerKind kind, std::string_view query) {
  QM_ASSIGN_OR_RETURN(const std::vector<std::string_view> texts, quoted_phrases(query));
  QueryPhrases out(kind);
  for (std::string_view text : texts) {
    std::vector<uint32_t> phrase;
    for_each_word_key(kind, text, [&](const std::string& key) {
      // emplace keeps the number a repeated word already has. For example, "to be or not to be"
      // becomes 0 1 2 3 0 1.
      const auto [it, added] = out.words_.emplace(key, static_cast<uint32_t>(out.words_.size()));
      phrase.push_back(it->second);
    });
    // A phrase with no words, such as `""`, is dropped, because it would match anywhere.
    if (!phrase.empty()) out.phrases_.push_back(std::move(phrase));
  }
  return out;
}

// With no phrases stored, the loop is skipped and the result is true.
bool QueryPhrases::held_by(std::string_view text) const {
  std::vector<uint32_t> words;
  for_each_word_key(kind_, text, [&](const std::string& key) {
    const auto it = words_.find(key);
    words.push_back(it == words_.end() ? kNoWord : it->second);
  });
  for (const std::vector<uint32_t>& phrase : phrases_)
    if (std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) == words.end()) return false;
  return true;
}

}  // namespace quelmar::sparse
