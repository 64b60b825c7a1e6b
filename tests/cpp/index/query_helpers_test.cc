/*
 * Tests the query helpers in metadata, bitmap, graph_expand and query_embed against a CorpusStore:
 * the token-hash proxy embedding, parsing of a "field:value" word, filtering by that condition or
 * by field presence, and chain-neighbour expansion of a seed list. Most cases use the ten-document
 * table from ten_docs, whose metadata pattern makes the expected ids easy to trace; expansion uses
 * a 400-document chain. Expected vectors are recomputed from util::siphash13 so bucket choice and
 * normalisation are checked value by value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "quelmar/index/bitmap_filter.h"
#include "quelmar/index/corpus_store.h"
#include "quelmar/index/graph_expand.h"
#include "quelmar/index/metadata_filter.h"
#include "quelmar/index/query_embed.h"
#include "quelmar/util/siphash.h"

namespace quelmar::index {
namespace {

using core::CandidateSet;
using core::IngestDoc;

IngestDoc meta_doc(core::Metadata meta) {
  IngestDoc d;
  d.text = "text";
  d.metadata = std::move(meta);
  return d;
}

// Ten documents; even ids have lang=en, odd ids lang=de, ids divisible by three also a "tag" field.
CorpusStore ten_docs() {
  CorpusStore store;
  std::vector<IngestDoc> docs;
  for (int i = 0; i < 10; ++i) {
    core::Metadata m{{"lang", i % 2 == 0 ? "en" : "de"}};
    // Id 0 gets an empty "tag" value and 3, 6, 9 get "x", so presence tests can tell a field with
    // an empty value from a missing one.
    if (i % 3 == 0) m["tag"] = i == 0 ? "" : "x";
    docs.push_back(meta_doc(std::move(m)));
  }
  // One segment, so every document is chained to the id before it.
  store.add_documents("t", std::move(docs), 1, {});
  return store;
}

TEST(LexicalProxyVector, EdgeCases) {
  // Dimension 0 gives an empty vector whatever the text.
  EXPECT_TRUE(query_embed::lexical_proxy_vector("a", 0).empty());
  // Text with no tokens gives an all-zero vector of the requested size instead of dividing by a
  // zero norm.
  EXPECT_EQ(query_embed::lexical_proxy_vector("", 8), std::vector<float>(8, 0.0f));
  EXPECT_EQ(query_embed::lexical_proxy_vector("!!", 8), std::vector<float>(8, 0.0f));

  // "a" hashes (with the 0xFF terminator) to bucket 3 of 8.
  ASSERT_EQ(util::siphash13(std::string("a\xff", 2)) % 8, 3u);
  std::vector<float> one(8, 0.0f);
  one[3] = 1.0f;
  EXPECT_EQ(query_embed::lexical_proxy_vector("a", 8), one);
  // Twice the token: the bucket holds 2/sqrt(2), which normalizes to exactly 1.0. Case does not matter.
  EXPECT_EQ(query_embed::lexical_proxy_vector("a a", 8), one);
  // The comma separates tokens and "A" lower-cases to "a", so this matches "a a".
  EXPECT_EQ(query_embed::lexical_proxy_vector("A, a", 8), one);
}

TEST(LexicalProxyVector, UnitLengthBucketsFromTheTokenHash) {
  const std::string text = "Hybrid retrieval with tokens, tokens and more tokens";
  const size_t dim = 16;
  const auto v = query_embed::lexical_proxy_vector(text, dim);
  ASSERT_EQ(v.size(), dim);
  // The same text always gives the same vector.
  EXPECT_EQ(v, query_embed::lexical_proxy_vector(text, dim));

  // Recompute the unnormalized buckets independently: each token (lower-cased) adds 1/sqrt(8).
  const char* tokens[] = {"hybrid", "retrieval", "with", "tokens", "tokens", "and", "more", "tokens"};
  std::vector<float> raw(dim, 0.0f);
  // Each of the 8 tokens adds 1/sqrt(8) to its bucket; repeats and bucket collisions accumulate.
  const float w = 1.0f / std::sqrt(8.0f);
  for (const char* t : tokens) raw[util::siphash13(std::string(t) + "\xff") % dim] += w;
  float sum = 0.0f;
  for (float x : raw) sum += x * x;
  const float norm = std::sqrt(sum);
  // Exact equality holds because the same float steps are taken in the same order.
  for (size_t i = 0; i < dim; ++i) EXPECT_EQ(v[i], raw[i] / norm) << i;
  double len = 0;
  for (float x : v) len += double(x) * x;
  EXPECT_NEAR(len, 1.0, 1e-6);
}

TEST(ParseFieldFilter, Cases) {
  using Cond = std::optional<metadata::FieldCondition>;
  struct Case {
    std::string text;
    Cond expected;
  };
  const Case cases[] = {
      {"lang:en intro", metadata::FieldCondition{"lang", "en"}},
      {"intro lang:en", metadata::FieldCondition{"lang", "en"}},
      {"a:b:c", metadata::FieldCondition{"a", "b:c"}},
      {":x", std::nullopt},
      {"x:", std::nullopt},
      {":a:b", std::nullopt},  // the first colon decides, a later one does not rescue the word
      {"x: :y k:v", metadata::FieldCondition{"k", "v"}},
      {"no condition here", std::nullopt},
      {"", std::nullopt},
      {"first:1 second:2", metadata::FieldCondition{"first", "1"}},
      {"words\u3000k:v", metadata::FieldCondition{"k", "v"}},        // ideographic space separates
      {"k:v\u00a0tail", metadata::FieldCondition{"k", "v"}},         // so does no-break space
      {"k:v\u200btail", metadata::FieldCondition{"k", "v\u200btail"}},  // zero-width space does not
  };
  // The first word holding a colon with text on both sides decides; it splits at its first colon
  // and an invalid word is passed over for a later one.
  for (const auto& c : cases) EXPECT_EQ(metadata::parse_field_filter(c.text), c.expected) << c.text;
}

TEST(MetadataFilter, FindsDocumentsOfTheQueryCondition) {
  const CorpusStore store = ten_docs();
  // The condition may appear anywhere in the query; matches come back in id order.
  EXPECT_EQ(metadata::filter(store, "t", "intro lang:de", 10).ids, (std::vector<DocId>{1, 3, 5, 7, 9}));
  EXPECT_EQ(metadata::filter(store, "t", "lang:de", 2), (CandidateSet{{1, 3}, {1.0f, 1.0f}}));
  // Limit 0 returns nothing.
  EXPECT_TRUE(metadata::filter(store, "t", "lang:de", 0).empty());
  EXPECT_TRUE(metadata::filter(store, "t", "lang:fr", 10).empty());
  // A query without a condition filters nothing in.
  EXPECT_TRUE(metadata::filter(store, "t", "no condition", 10).empty());
  EXPECT_TRUE(metadata::filter(store, "missing", "lang:de", 10).empty());
}

TEST(BitmapFilter, DocumentsCarryingTheField) {
  const CorpusStore store = ten_docs();
  // Presence counts, not the value: id 0 matches with its empty "tag", and every score is 1.0.
  EXPECT_EQ(bitmap::filter(store, "t", "tag", 10), (CandidateSet{{0, 3, 6, 9}, {1.0f, 1.0f, 1.0f, 1.0f}}));
  EXPECT_EQ(bitmap::filter(store, "t", "tag", 2).ids, (std::vector<DocId>{0, 3}));
  EXPECT_TRUE(bitmap::filter(store, "t", "tag", 0).empty());
  // Field names match whole; "ta" is no prefix match.
  EXPECT_TRUE(bitmap::filter(store, "t", "ta", 10).empty());
  EXPECT_TRUE(bitmap::filter(store, "missing", "tag", 10).empty());
}

TEST(GraphExpand, AppendsNeighboursUpTo256) {
  CorpusStore store;
  std::vector<IngestDoc> docs(400, meta_doc({}));
  // One segment chains ids 0..399.
  store.add_documents("t", std::move(docs), 1, {});

  const CandidateSet seeds{{5, 6}, {0.9f, 0.8f}};
  // Neighbours of 5 then of 6, duplicates of candidates and of each other kept.
  EXPECT_EQ(graph_expand::expand(store, "t", seeds, 1),
            (CandidateSet{{5, 6, 4, 6, 5, 7}, {0.9f, 0.8f, 0.4f, 0.4f, 0.4f, 0.4f}}));
  // Depth 0 adds nothing.
  EXPECT_EQ(graph_expand::expand(store, "t", seeds, 0), seeds);
  // An unknown table leaves the seeds unchanged.
  EXPECT_EQ(graph_expand::expand(store, "missing", seeds, 2), seeds);

  // A deep walk is cut at 256 entries.
  const CandidateSet deep = graph_expand::expand(store, "t", CandidateSet{{200}, {1.0f}}, 1000);
  ASSERT_EQ(deep.size(), 256u);
  // 200, then 199, 201, 198, 202, ... alternating outwards.
  EXPECT_EQ(deep.ids[254], 327u);
  EXPECT_EQ(deep.ids[255], 72u);

  CandidateSet many;
  for (DocId i = 0; i < 300; ++i) many.push(i, 1.0f);
  // With 300 seeds already past 256, the list is returned unchanged: nothing is added and nothing
  // is trimmed.
  EXPECT_EQ(graph_expand::expand(store, "t", many, 2), many);
}

}  // namespace
}  // namespace quelmar::index
