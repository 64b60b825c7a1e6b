/*
 * Tests the per-segment term lexicon and the route that maps each term to the segments holding it.
 * A lexicon is built from posting keys, encoded as a header followed by length-prefixed terms,
 * parsed into a view and queried. The route merges several segments' lexicons into sorted entries,
 * encodes them and opens a view for lookups. Both encoders are checked byte for byte against the
 * file writers, and both parsers are driven through malformed, truncated and randomly corrupted
 * input.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/route.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::sparse {
namespace {

using Terms = std::vector<std::string>;

TEST(LexiconTest, TermsEncodeParseAndLookUp) {
  PostingsMap postings;
  // Keys go in out of order, and one is a multibyte UTF-8 term, so the sort below has something to
  // do.
  for (const char* t : {"beta", "alpha", "al", "\xE1\x9E\x80", "zeta"}) postings[t] = {{1, 1}};
  const Terms terms = terms_from_posting_keys(postings);
  // Sorting is by raw bytes: the multibyte term's lead byte is above any ASCII letter, so it comes
  // last, and "al" precedes its extension "alpha".
  EXPECT_EQ(terms, (Terms{"al", "alpha", "beta", "zeta", "\xE1\x9E\x80"}));
  const std::string bytes = encode_lexicon(terms);
  auto view = Bm25LexiconView::parse(bytes);
  ASSERT_TRUE(view.is_ok()) << view.message();
  EXPECT_EQ(view->terms().size(), 5u);
  for (const auto& t : terms) EXPECT_TRUE(view->contains_term(t)) << t;
  // The absent probes sit around real terms: prefixes, extensions, the empty string and a sequence
  // one byte off a stored one.
  for (const char* t : {"", "a", "alp", "alphas", "b", "zz", "\xE1\x9E\x81"}) EXPECT_FALSE(view->contains_term(t)) << t;

  // No terms: 8 bytes, an empty view that contains nothing.
  const std::string empty = encode_lexicon({});  // kept alive: the view points into it
  // The 8 bytes are the 4-byte magic and a 4-byte term count of zero, the same layout with_term
  // below builds by hand.
  EXPECT_EQ(empty.size(), 8u);
  auto e = Bm25LexiconView::parse(empty);
  ASSERT_TRUE(e.is_ok());
  EXPECT_FALSE(e->contains_term(""));

  // Terms longer than 65535 bytes are stored cut.
  const std::string longest(70000, 'x');
  const std::string cut_bytes = encode_lexicon({longest});
  auto cut = Bm25LexiconView::parse(cut_bytes);
  ASSERT_TRUE(cut.is_ok());
  // Only the stored 65535-byte prefix matches; the full 70000-byte text does not.
  EXPECT_FALSE(cut->contains_term(longest));
  EXPECT_TRUE(cut->contains_term(longest.substr(0, 65535)));

  TestDir dir;
  const std::string path = dir.path() + "/idx/seg_00001.bm25.lex.bin";
  ASSERT_TRUE(write_lexicon_file(path, terms).is_ok());
  // The file holds exactly the bytes encode_lexicon gives for the same terms, and no temporary
  // file is left beside it.
  EXPECT_EQ(*util::read_file(path), bytes);
  EXPECT_FALSE(util::path_exists(dir.path() + "/idx/seg_00001.bm25.lex.lex.tmp"));
}

TEST(LexiconTest, ParseErrors) {
  const std::string good = encode_lexicon({"ab", "cd"});
  // Builds a one-term lexicon by hand: the magic, a little-endian count of 1, then a two-byte
  // length whose high byte is 0 (so the term must stay under 256 bytes), then the term bytes.
  auto with_term = [](std::string term) {
    std::string b = "QLEX";
    b += std::string("\x01\x00\x00\x00", 4);
    b.push_back(static_cast<char>(term.size()));
    b.push_back('\0');
    return b + term;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // good is 16 bytes: the 8-byte header, then 2 + 2 for each term. A 9-byte cut leaves half a
  // length field; an 11-byte cut leaves a length with only one term byte; a 7-byte input fails on
  // the magic before anything else is read.
  const std::vector<Case> cases = {
      {std::string("QLEX\x00\x00\x00", 7), "invalid bm25 lexicon magic"},
      {"QLEY" + good.substr(4), "invalid bm25 lexicon magic"},
      {good.substr(0, 9), "truncated lexicon"},
      {good.substr(0, 11), "truncated lexicon term"},
      {good.substr(0, good.size() - 1), "truncated lexicon term"},
      {with_term("a\xFF"), "invalid utf-8 sequence of 1 bytes from index 1"},
      {with_term("ab\xE1\x9E"), "incomplete utf-8 byte sequence from index 2"},
      {with_term("\xE1\x9E" "a"), "invalid utf-8 sequence of 2 bytes from index 0"},
      {with_term("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {with_term("\xC0\xAF"), "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {with_term("\xF4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {with_term("\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = Bm25LexiconView::parse(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // A complete four-byte sequence parses, so the last case above fails only because its final byte
  // is missing.
  EXPECT_TRUE(Bm25LexiconView::parse(with_term("\xF0\x9F\x98\x80")).is_ok());
}

std::vector<RouteEntry> sample_route() {
  // Three segments with overlapping terms: apple and kiwi each appear in two of them.
  return merge_lexicons_into_route({{0, {"apple", "kiwi"}}, {1, {"kiwi", "pear"}}, {2, {"apple", "fig"}}});
}

TEST(RouteTest, MergeEncodeAndFind) {
  const auto entries = sample_route();
  EXPECT_EQ(entries, (std::vector<RouteEntry>{
                         {"apple", {0, 2}}, {"fig", {2}}, {"kiwi", {0, 1}}, {"pear", {1}}}));
  const std::string bytes = encode_route(entries);
  // apple: length 5, the term, count 2, then 0 and 2.
  EXPECT_EQ(bytes.substr(12, 2 + 5 + 12), std::string("\x05\x00" "apple" "\x02\x00\x00\x00" "\x00\x00\x00\x00"
                                                      "\x02\x00\x00\x00", 19));
  auto view = Bm25RouteView::open(bytes);
  ASSERT_TRUE(view.is_ok());
  EXPECT_EQ(view->term_count(), 4u);
  for (const auto& e : entries) EXPECT_EQ(view->find_term(e.term), e.segments) << e.term;
  for (const char* absent : {"aardvark", "zebra", "grape", "", "apples"})
    EXPECT_FALSE(view->find_term(absent).has_value()) << absent;
  // segments_for_query unions the lists of the terms it finds, skips unknown and repeated terms
  // and returns ids ascending: kiwi {0,1} and pear {1} give {0,1}.
  EXPECT_EQ(view->segments_for_query({"kiwi", "pear", "none", "kiwi"}), (std::vector<uint32_t>{0, 1}));
  // fig {2} and apple {0,2} give {0,2}, in id order rather than query order.
  EXPECT_EQ(view->segments_for_query({"fig", "apple"}), (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(view->segments_for_query({}).empty());

  // Segment order follows the input; a cut term is not found by its full text.
  const std::string longest(70000, 'l');
  auto late = merge_lexicons_into_route({{5, {"t", longest}}, {3, {"t"}}});
  const std::string late_bytes = encode_route(late);
  auto lv = Bm25RouteView::open(late_bytes);
  ASSERT_TRUE(lv.is_ok());
  // Lists are not re-sorted: segment 5 came first in the input, so it precedes 3.
  EXPECT_EQ(lv->find_term("t"), (std::vector<uint32_t>{5, 3}));
  EXPECT_FALSE(lv->find_term(longest).has_value());
  EXPECT_EQ(lv->find_term(longest.substr(0, 65535)), (std::vector<uint32_t>{5}));

  TestDir dir;
  ASSERT_TRUE(write_route_file(dir.path() + "/bm25.route.bin", entries).is_ok());
  EXPECT_EQ(*util::read_file(dir.path() + "/bm25.route.bin"), bytes);
  const std::string empty_bytes = encode_route({});
  auto empty = Bm25RouteView::open(empty_bytes);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_FALSE(empty->find_term("x").has_value());
}

TEST(RouteTest, DamageOnlyLosesSegments) {
  // Eleven bytes is one short of the 12-byte header, so it fails with the same message as a wrong
  // magic.
  const std::string eleven("QBRT\x01\x00\x00\x00\x01\x00\x00", 11);
  const std::string other("QBRX\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  EXPECT_EQ(Bm25RouteView::open(eleven).message(), "invalid QBRT magic");
  EXPECT_EQ(Bm25RouteView::open(other).message(), "invalid QBRT magic");
  // The version byte is not checked.
  std::string bytes = encode_route(sample_route());
  bytes[4] = 9;
  EXPECT_TRUE(Bm25RouteView::open(bytes).is_ok());

  // Every truncation: each lookup gives the true segments or nothing.
  const auto entries = sample_route();
  const std::string good = encode_route(entries);
  // Every length from the bare 12-byte header up to one byte short of the full file.
  for (size_t len = 12; len < good.size(); ++len) {
    const std::string cut = good.substr(0, len);
    auto view = Bm25RouteView::open(cut);
    ASSERT_TRUE(view.is_ok());
    for (const auto& e : entries) {
      auto got = view->find_term(e.term);
      if (got) EXPECT_EQ(*got, e.segments) << len;
    }
    EXPECT_FALSE(view->find_term("pear").has_value()) << len;  // the last entry is always damaged
  }
  // A term that is not UTF-8 reads as absent, and so does a lookup that has to pass it.
  std::string bad = good;
  bad[14] = static_cast<char>(0xFF);  // first byte of "apple"
  auto view = Bm25RouteView::open(bad);
  ASSERT_TRUE(view.is_ok());
  EXPECT_FALSE(view->find_term("apple").has_value());
  // Random corruption never crashes; a lookup returns a list of at most the file's size.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string c = good;
    // One random byte after the header is overwritten; the fixed seed makes any failure
    // reproducible.
    c[12 + rng() % (c.size() - 12)] = static_cast<char>(rng());
    auto v = Bm25RouteView::open(c);
    ASSERT_TRUE(v.is_ok());
    for (const char* t : {"apple", "fig", "kiwi", "pear", "m"}) {
      auto got = v->find_term(t);
      // Each segment id takes 4 bytes, so a list longer than size / 4 could only have come from
      // reading past the input.
      if (got) EXPECT_LE(got->size() * 4, c.size());
    }
    auto segs = v->segments_for_query({"apple", "kiwi"});
    // The union stays ascending whatever ids a corrupted list holds.
    EXPECT_TRUE(std::is_sorted(segs.begin(), segs.end()));
  }
}

}  // namespace
}  // namespace quelmar::sparse
