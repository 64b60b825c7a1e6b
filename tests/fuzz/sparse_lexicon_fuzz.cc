// Any bytes as a QLEX lexicon: parsing returns an error or terms; a sorted lexicon finds each of its
// terms, and the terms written again read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quelmar/sparse/lexicon.h"

using namespace quelmar::sparse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto view = Bm25LexiconView::parse(quelmar::fuzz::as_text(data, size));
  if (!view) return 0;
  const auto& terms = view->terms();
  if (std::is_sorted(terms.begin(), terms.end()))
    for (auto t : terms) FUZZ_CHECK(view->contains_term(t));
  const std::vector<std::string> owned(terms.begin(), terms.end());
  const std::string again = encode_lexicon(owned);
  auto back = Bm25LexiconView::parse(again);
  FUZZ_CHECK(back.is_ok());
  FUZZ_CHECK(back->terms() == terms);
  return 0;
}
