// Highlighted snippets: a window of a document's text around its densest cluster of query-term matches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "quelmar/sparse/tokenizer.h"

namespace quelmar::search {

using QueryTerms = std::unordered_set<std::string>;

// The distinct tokens of the query, as the BM25 tokenizer produces them.
QueryTerms snippet_query_tokens(std::string_view query, sparse::TokenizerKind kind);

// Runs of Unicode white space become single blanks; no leading or trailing white space remains.
std::string normalize_ws(std::string_view text);

// A window of about `length` bytes (at least 16) with every fully visible matched word wrapped in
// `open`/`close`, white space collapsed, and "…" where text was cut off. Overlapping matches (CJK
// bigrams) are wrapped as one.
std::string generate_snippet(std::string_view text, const QueryTerms& terms, size_t length, std::string_view open,
                             std::string_view close, sparse::TokenizerKind kind);

}  // namespace quelmar::search
