#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "bm25_reference.h"
#include "qbm3_reference.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/sparse/qbm3_search.h"
#include "quelmar/sparse/tokenizer.h"
#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"
#include "test_dir.h"

namespace quelmar::sparse {
namespace {

using testing::brute_qbm3;

struct Qbm3File {
  std::string bytes;
  Bm25Qbm3Meta meta;
  explicit Qbm3File(std::string b) : bytes(std::move(b)) {
    auto m = Bm25Qbm3Meta::parse(bytes);
    EXPECT_TRUE(m.is_ok()) << m.message();
    if (m) meta = std::move(*m);
  }
  explicit Qbm3File(const Bm25Snapshot& s) : Qbm3File(encode_qbm3(s)) {}
  Bm25Qbm3View view() const { return Bm25Qbm3View(bytes, meta); }
};

// Position of a term's section in the file.
size_t section_of(const Qbm3File& f, std::string_view term) {
  const auto idx = f.meta.find(f.bytes, term);
  EXPECT_TRUE(idx.has_value()) << term;
  return f.meta.postings_start + f.meta.terms[*idx].postings_offset;
}

Bm25Snapshot one_term(const std::string& term, const PostingList& list, uint32_t doc_count = 10,
                      float avg = 3.0f) {
  Bm25Snapshot s;
  s.postings[term] = list;
  s.doc_freqs[term] = static_cast<uint32_t>(list.size());
  for (const auto& p : list) s.doc_lengths[p.doc_id] += p.tf;
  s.doc_count = doc_count;
  s.avg_doc_len = avg;
  return s;
}

// Snapshot with `docs` documents: term "a" in all of them, "b" in every third, "c" in about 1%, "d" in
// about 10%; term frequencies 1..3 so that many documents tie.
Bm25Snapshot large_snapshot(size_t docs, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bm25Snapshot s;
  for (uint64_t id = 0; id < docs; ++id) {
    const uint64_t doc = id * 2 + 1;
    uint32_t len = 0;
    auto add = [&](const char* t) {
      const uint32_t tf = 1 + static_cast<uint32_t>(rng() % 3);
      s.postings[t].push_back({doc, tf});
      s.doc_freqs[t] += 1;
      len += tf;
    };
    add("a");
    if (id % 3 == 0) add("b");
    if (rng() % 100 == 0) add("c");
    if (rng() % 10 == 0) add("d");
    s.doc_lengths[doc] = len;
  }
  s.doc_count = static_cast<uint32_t>(docs);
  s.avg_doc_len = 2.5f;
  return s;
}

TEST(Qbm3FormatTest, EmptySnapshotIsTwentyBytesAndRoundTrips) {
  Bm25Snapshot s;
  s.doc_count = 5;
  s.avg_doc_len = 2.5f;
  const std::string bytes = encode_qbm3(s);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 4), "QBM3");
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(util::load_u32_le(bytes.data() + 16), 0u);
  auto back = snapshot_from_qbm3(bytes);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(*back, s);
}

TEST(Qbm3FormatTest, BlocksOf128) {
  for (size_t n : {128u, 129u}) {
    PostingList list;
    for (uint64_t i = 0; i < n; ++i) list.push_back({i * 3 + 7, 1});
    const Qbm3File f(one_term("t", list));
    const size_t sec = section_of(f, "t");
    EXPECT_EQ(util::load_u32_le(f.bytes.data() + sec), n);
    const uint32_t blocks = util::load_u32_le(f.bytes.data() + sec + 4);
    EXPECT_EQ(blocks, n == 128 ? 1u : 2u);
    auto first = read_qbm3_block_header(f.bytes, sec + 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count, 128u);
    EXPECT_EQ(first->last_id, 127u * 3 + 7);
    if (n == 129) {
      auto second = read_qbm3_block_header(f.bytes, sec + 8 + kQbm3BlockHeaderSize + first->payload_size());
      ASSERT_TRUE(second);
      EXPECT_EQ(second->count, 1u);
      EXPECT_EQ(second->width, 2u);  // gap 3
      EXPECT_EQ(second->last_id, 128u * 3 + 7);
    }
    EXPECT_EQ(snapshot_from_qbm3(f.bytes)->postings.at("t"), list);
  }
}

TEST(Qbm3FormatTest, GapWidthsFrequencyBytesAndBlockMaximum) {
  // Repeated id 0: every gap is 0, so width 0 and no gap bytes. tf 0 is stored like tf 1.
  {
    const Qbm3File f(one_term("z", {{0, 1}, {0, 200}, {0, 0}}));
    const size_t blk = section_of(f, "z") + 8;
    auto h = read_qbm3_block_header(f.bytes, blk);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 0u);
    EXPECT_EQ(h->gap_bytes, 0u);
    EXPECT_EQ(h->freq_bytes, 4u);
    EXPECT_EQ(f.bytes.substr(blk + kQbm3BlockHeaderSize, 4), std::string("\x00\xC7\x01\x00", 4));
    const float avg = effective_avg_len(3.0f);
    EXPECT_EQ(h->max_score, qbm3_tf_score(200.0f, avg));
    EXPECT_EQ(snapshot_from_qbm3(f.bytes)->postings.at("z"), (PostingList{{0, 1}, {0, 200}, {0, 1}}));
  }
  // Gaps wider than a byte, ids past 2^32 (a first gap of 34 bits) and the largest tf.
  {
    const uint64_t big = (uint64_t{1} << 33) + 5;
    PostingList list = {{big, 4294967295u}, {big + 1000000, 3}, {big + 1000001, 1}};
    const Qbm3File f(one_term("w", list));
    EXPECT_EQ(read_qbm3_block_header(f.bytes, section_of(f, "w") + 8)->width, 34u);
    EXPECT_EQ(snapshot_from_qbm3(f.bytes)->postings.at("w"), list);
  }
}

TEST(Qbm3FormatTest, RandomSnapshotsRoundTrip) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto docs = testing::random_corpus(seed, 800, 300, 60, seed * 1000, 50);
    Bm25Snapshot s = testing::snapshot_of(docs);
    auto back = snapshot_from_qbm3(encode_qbm3(s));
    ASSERT_TRUE(back.is_ok()) << back.message();
    // Lengths come back as sums of term frequencies, which leaves out empty documents.
    for (auto it = s.doc_lengths.begin(); it != s.doc_lengths.end();)
      it = it->second == 0 ? s.doc_lengths.erase(it) : std::next(it);
    EXPECT_EQ(*back, s);
  }
  // Unsorted input lists are written sorted; a missing doc_freqs entry stores the posting count.
  Bm25Snapshot u = one_term("u", {{9, 1}, {2, 2}, {5, 1}});
  u.doc_freqs.clear();
  auto back = snapshot_from_qbm3(encode_qbm3(u));
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back->postings.at("u"), (PostingList{{2, 2}, {5, 1}, {9, 1}}));
  EXPECT_EQ(back->doc_freqs.at("u"), 3u);
}

TEST(Qbm3FormatTest, LongTermsAreCut) {
  const std::string longest(70000, 'q');
  Bm25Builder b;
  b.add(1, longest + " short");
  const Qbm3File f(std::move(b).finish());
  EXPECT_FALSE(f.meta.find(f.bytes, longest).has_value());
  EXPECT_TRUE(f.meta.find(f.bytes, longest.substr(0, 65535)).has_value());
  EXPECT_TRUE(f.view().search(longest, 5).empty());
  EXPECT_EQ(f.view().search("short", 5).ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(snapshot_from_qbm3(f.bytes)->postings.count(longest.substr(0, 65535)), 1u);
}

TEST(Qbm3FormatTest, ParseErrors) {
  Bm25Builder b;
  b.add(1, "alpha beta");
  b.add(2, "beta gamma");
  const std::string good = encode_qbm3(std::move(b).finish());
  const Bm25Qbm3Meta meta = *Bm25Qbm3Meta::parse(good);
  ASSERT_EQ(meta.terms.size(), 3u);
  std::string v1 = good;
  v1[4] = 1;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {good.substr(0, 19), "invalid QBM3 magic"},
      {bad_magic, "invalid QBM3 magic"},
      {v1, "unsupported QBM3 version 1 (expected 2 or 3)"},
      {good.substr(0, 21), "truncated QBM3 dict"},
      {good.substr(0, 25), "truncated QBM3 dict entry"},
      {good.substr(0, meta.postings_start - 1), "truncated QBM3 dict entry"},
  };
  for (const auto& c : cases) {
    auto r = Bm25Qbm3Meta::parse(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(snapshot_from_qbm3(c.bytes).message(), c.message);
  }
  // Full decoding: postings header, block header, block payload.
  const size_t first_section = meta.postings_start + meta.terms[0].postings_offset;
  EXPECT_EQ(snapshot_from_qbm3(good.substr(0, first_section + 7)).message(), "truncated QBM3 postings");
  EXPECT_EQ(snapshot_from_qbm3(good.substr(0, first_section + 8 + 24)).message(), "truncated QBM3 block header");
  EXPECT_EQ(snapshot_from_qbm3(good.substr(0, first_section + 8 + 25)).message(), "truncated QBM3 block payload");
}

TEST(Qbm3FormatTest, WriteAndReadVersion) {
  TestDir dir;
  const std::string path = dir.path() + "/sub/seg.bm25.bin";
  Bm25Builder b;
  b.add(3, "hello world");
  const Bm25Snapshot s = std::move(b).finish();
  ASSERT_TRUE(write_qbm3_file(path, s).is_ok());
  EXPECT_FALSE(util::path_exists(dir.path() + "/sub/seg.bm25.qbm3.tmp"));
  EXPECT_EQ(read_qbm3_version(path), std::optional<uint8_t>(2));
  EXPECT_EQ(*util::read_file(path), encode_qbm3(s));

  auto write = [&](const std::string& name, std::string_view content) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << content;
    return dir.path() + "/" + name;
  };
  EXPECT_FALSE(read_qbm3_version(write("four", "QBM3")).has_value());
  EXPECT_FALSE(read_qbm3_version(write("other", "QLEX\x02rest")).has_value());
  EXPECT_FALSE(read_qbm3_version(dir.path() + "/missing").has_value());
  EXPECT_EQ(read_qbm3_version(write("v9", "QBM3\x09")), std::optional<uint8_t>(9));
}

TEST(Qbm3SearchTest, BasicsRepeatsAndTies) {
  Bm25Builder b;
  for (uint64_t id : {50, 10, 40, 20, 30}) b.add(id, "same text");
  b.add(60, "same same other");
  const Bm25Snapshot s = std::move(b).finish();
  const Qbm3File f(s);
  const auto view = f.view();
  EXPECT_TRUE(view.search("same", 0).empty());
  EXPECT_TRUE(view.search("nothing here", 5).empty());
  EXPECT_TRUE(view.search("", 5).empty());
  // Query term frequency is ignored: a repeated term scores once.
  EXPECT_EQ(view.search("same same same", 10), view.search("same", 10));
  EXPECT_EQ(view.search("same", 10), brute_qbm3(s, "same", 10));
  // Ties at the k-th score keep the smaller ids, for one term and for several.
  auto top = view.search("same", 3);
  EXPECT_EQ(top.ids, (std::vector<uint64_t>{60, 10, 20}));
  top = view.search("text same", 2);
  EXPECT_EQ(top, brute_qbm3(s, "text same", 2));
  EXPECT_EQ(top.ids, (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(view.cursors_for("other same other").size(), 2u);
}

// Block-max WAND and exhaustive scoring agree with a brute-force scorer, bit for bit, on a random corpus
// with long and short lists: with the stored block maxima (default parameters) and with the bounds that
// stand in for them under a query's own k1 and b.
TEST(Qbm3SearchTest, MatchesBruteForceOnRandomCorpus) {
  const auto docs = testing::random_corpus(9, 6000, 500, 50, 3, 4);
  const Bm25Snapshot s = testing::snapshot_of(docs);
  const Qbm3File f(s);
  const auto view = f.view();
  for (const Bm25Params params : {Bm25Params{}, Bm25Params{0.1f, 0.0f}, Bm25Params{3.0f, 1.0f},
                                  Bm25Params{0.0f, 0.5f}, Bm25Params{1.2f, 0.3f}}) {
    std::mt19937 rng(17);
    int nonempty = 0;
    for (int q = 0; q < 400; ++q) {
      std::string query;
      const size_t nterms = 1 + rng() % 5;
      for (size_t i = 0; i < nterms; ++i) query += "w" + std::to_string(q % 4 == 0 ? rng() % 8 : rng() % 520) + " ";
      const size_t k = 1 + rng() % (q % 5 == 0 ? 500 : 20);
      const auto want = brute_qbm3(s, query, k, params);
      EXPECT_EQ(view.search_with_threads(query, k, 1, TokenizerKind::kAscii, params), want)
          << query << " k=" << k << " k1=" << params.k1 << " b=" << params.b;
      nonempty += !want.empty();
    }
    EXPECT_GT(nonempty, 300);
  }
  // The parameters change the scores (b = 0 drops the length part, k1 sets the saturation).
  EXPECT_NE(view.search_with_threads("w3 w7", 10, 1).scores,
            view.search_with_threads("w3 w7", 10, 1, TokenizerKind::kAscii, {0.1f, 0.0f}).scores);
}

// The entries of `ranked` whose documents hold every term of `need`, the first k of them.
core::CandidateSet holding_all(const Bm25Snapshot& s, const core::CandidateSet& ranked,
                               const std::vector<std::string>& need, size_t k) {
  core::CandidateSet out;
  for (size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
    bool all = true;
    for (const std::string& t : need) {
      const auto it = s.postings.find(t);
      all = all && it != s.postings.end() &&
            std::any_of(it->second.begin(), it->second.end(), [&](const Posting& p) { return p.doc_id == ranked.ids[i]; });
    }
    if (all) out.push(ranked.ids[i], ranked.scores[i]);
  }
  return out;
}

// Quoted words are required: the quoted query's top k are the plain query's ranking without the documents
// that lack one of them, bit for bit, in the file and in the in-memory index alike.
TEST(Qbm3SearchTest, QuotedWordsAreRequired) {
  const auto docs = testing::random_corpus(9, 3000, 300, 40, 3, 4);
  const Bm25Snapshot s = testing::snapshot_of(docs);
  const Qbm3File f(s);
  const auto view = f.view();
  std::mt19937 rng(23);
  int nonempty = 0;
  for (int q = 0; q < 150; ++q) {
    std::vector<std::string> words;
    for (size_t i = 0, n = 2 + rng() % 4; i < n; ++i) words.push_back("w" + std::to_string(rng() % (q % 2 ? 20 : 150)));
    std::string plain, quoted = "\"";
    quoted += words[0] + " " + words[1] + "\"";
    for (const std::string& w : words) plain += w + " ";
    for (size_t i = 2; i < words.size(); ++i) quoted += " " + words[i];
    const std::vector<std::string> need = {words[0], words[1]};
    const size_t k = 1 + rng() % 20;
    const auto want_file = holding_all(s, view.search_with_threads(plain, docs.size(), 1), need, k);
    EXPECT_EQ(view.search_with_threads(quoted, k, 1), want_file) << quoted;
    // In memory, terms add up in the order the cursors meet, which pruning may change: scores agree to
    // rounding.
    const auto want_memory = holding_all(s, bm25_search(s, plain, docs.size()), need, k);
    const auto got_memory = bm25_search(s, quoted, k);
    ASSERT_EQ(got_memory.size(), want_memory.size()) << quoted;
    EXPECT_EQ(holding_all(s, got_memory, need, k), got_memory) << quoted;
    for (size_t i = 0; i < got_memory.size(); ++i) EXPECT_NEAR(got_memory.scores[i], want_memory.scores[i], 1e-5f);
    nonempty += !want_file.empty();
  }
  EXPECT_GT(nonempty, 50);
  // A quoted word that no document holds leaves nothing to find.
  EXPECT_TRUE(view.search("w1 \"w1 nowhere\"", 10).empty());
  EXPECT_TRUE(bm25_search(s, "w1 \"w1 nowhere\"", 10).empty());
  EXPECT_FALSE(view.search("w1 \"nowhere\" \"", 10).empty());  // an unbalanced quote requires nothing here
}

// Long lists split into block chunks (one term) or id ranges (several terms): the same results for any
// thread count, including many exact ties at the k-th place.
TEST(Qbm3SearchTest, ParallelSplitsGiveTheSameResults) {
  const Bm25Snapshot s = large_snapshot(300000, 4);
  const Qbm3File f(s);
  const auto view = f.view();
  ASSERT_GT(view.cursors_for("a").front().block_count(), 2048u);
  for (const char* query : {"a", "a b", "c a", "d b a", "c d"}) {
    const auto all = brute_qbm3(s, query, 1000);
    for (size_t k : {1u, 10u, 1000u}) {
      const auto want = all.slice_range(0, k);
      for (size_t threads : {1u, 2u, 3u, 8u, 16u})
        EXPECT_EQ(view.search_with_threads(query, k, threads), want) << query << " " << k << " " << threads;
      const Bm25Params flat{0.5f, 0.0f};
      EXPECT_EQ(view.search_with_threads(query, k, 8, TokenizerKind::kAscii, flat),
                brute_qbm3(s, query, k, flat))
          << query << " " << k;
      tbb::task_arena arena(4);
      core::CandidateSet got;
      arena.execute([&] { got = view.search(query, k); });
      EXPECT_EQ(got, want) << query;
    }
  }
  // Split by id ranges, a quoted word is required in every range.
  const auto ranked = holding_all(s, brute_qbm3(s, "d c a", 300000), {"c", "a"}, 1000);
  ASSERT_GT(ranked.size(), 100u);
  for (size_t k : {1u, 10u, 1000u})
    for (size_t threads : {1u, 3u})
      EXPECT_EQ(view.search_with_threads("d \"c a\"", k, threads), ranked.slice_range(0, k)) << k << " " << threads;
}

TEST(Qbm3SearchTest, DecodesBackAndSearchesLikeTheSnapshot) {
  const auto docs = testing::random_corpus(21, 2000, 200, 30);
  const Bm25Snapshot s = testing::snapshot_of(docs);
  const std::string bytes = encode_qbm3(s);
  auto back = snapshot_from_qbm3(bytes);
  ASSERT_TRUE(back.is_ok());
  const Qbm3File f(bytes);
  for (const char* q : {"w1 w2 w3", "w0", "w150 w7"})
    EXPECT_EQ(f.view().search_with_threads(q, 15, 1), brute_qbm3(*back, q, 15));
}

// A file cut inside the last term's postings: "zz" has three blocks and its section ends the file.
struct DamageFixture {
  Bm25Snapshot s;
  std::string bytes;
  size_t zz_section = 0;
  DamageFixture() {
    for (uint64_t id = 0; id < 300; ++id) {
      s.postings["zz"].push_back({id * 2, static_cast<uint32_t>(1 + id % 7)});
      s.postings["a"].push_back({id * 4, 1 + static_cast<uint32_t>(id % 3)});
    }
    s.doc_freqs = {{"zz", 300}, {"a", 300}};
    s.doc_count = 1200;
    s.avg_doc_len = 4.0f;
    bytes = encode_qbm3(s);
    auto meta = *Bm25Qbm3Meta::parse(bytes);
    zz_section = meta.postings_start + meta.terms[*meta.find(bytes, "zz")].postings_offset;
    EXPECT_EQ(zz_section + meta.terms[*meta.find(bytes, "zz")].postings_len, bytes.size());
  }
  size_t block_pos(int b) const {
    size_t pos = zz_section + 8;
    for (int i = 0; i < b; ++i) pos += kQbm3BlockHeaderSize + read_qbm3_block_header(bytes, pos)->payload_size();
    return pos;
  }
  // The snapshot with "zz" cut to its first `postings` postings.
  Bm25Snapshot with_zz_prefix(size_t postings) const {
    Bm25Snapshot t = s;
    auto& list = t.postings["zz"];
    list.resize(std::min(list.size(), postings));
    if (list.empty()) t.postings.erase("zz");
    return t;
  }
};

TEST(Qbm3DamageTest, DamagedBlocksEndTheirTerm) {
  const DamageFixture fx;
  struct Case {
    std::string name;
    std::string bytes;
    size_t zz_postings_left;
    bool decodes;  // whole-file decoding ends the list there too, rather than failing
  };
  std::vector<Case> cases;
  cases.push_back({"postings header cut", fx.bytes.substr(0, fx.zz_section + 7), 0, false});
  cases.push_back({"first block header cut", fx.bytes.substr(0, fx.zz_section + 8 + 10), 0, false});
  cases.push_back({"first block payload cut", fx.bytes.substr(0, fx.block_pos(1) - 1), 0, false});
  cases.push_back({"second block header cut", fx.bytes.substr(0, fx.block_pos(1) + 24), 128, false});
  cases.push_back({"third block payload cut", fx.bytes.substr(0, fx.bytes.size() - 1), 256, false});
  auto set_u32 = [&](size_t at, uint32_t v) {
    std::string b = fx.bytes;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  cases.push_back({"second block frequencies run out", set_u32(fx.block_pos(1) + 21, 2), 128, false});
  // Blocks no reader may decode: their 128-entry buffers would be overrun or left unset.
  cases.push_back({"first block count 0", set_u32(fx.block_pos(0) + 8, 0), 0, true});
  cases.push_back({"second block count 0", set_u32(fx.block_pos(1) + 8, 0), 128, true});
  cases.push_back({"third block count 129", set_u32(fx.block_pos(2) + 8, 129), 256, true});
  cases.push_back({"third block count beyond 128", set_u32(fx.block_pos(2) + 8, 1000), 256, true});
  std::string wide = fx.bytes;
  wide[fx.block_pos(1) + 16] = 40;  // gap width 40
  cases.push_back({"second block width beyond 32", wide, 128, true});

  for (const auto& c : cases) {
    const Qbm3File f(c.bytes);
    const auto view = f.view();
    const Bm25Snapshot left = fx.with_zz_prefix(c.zz_postings_left);
    for (const char* q : {"zz", "a zz", "zz a a"})
      for (size_t k : {3u, 50u, 1000u}) {
        EXPECT_EQ(view.search_with_threads(q, k, 1), brute_qbm3(left, q, k)) << c.name << " / " << q;
        EXPECT_EQ(view.search_with_threads(q, k, 4), brute_qbm3(left, q, k)) << c.name << " / " << q;
      }
    auto back = snapshot_from_qbm3(c.bytes);
    ASSERT_EQ(back.is_ok(), c.decodes) << c.name;
    if (!c.decodes) continue;
    const PostingList& zz = fx.s.postings.at("zz");
    EXPECT_EQ(back->postings.at("zz"), PostingList(zz.begin(), zz.begin() + c.zz_postings_left)) << c.name;
    EXPECT_EQ(back->postings.at("a"), fx.s.postings.at("a")) << c.name;
  }
}

// A list with a gap of 2^32 or more is written as version 3 (gaps up to 64 bits) and reads back exactly,
// by decoding and by search; every other list keeps the version 2 bytes.
TEST(Qbm3FormatTest, WideGapsWriteVersion3) {
  TestDir dir;
  constexpr uint64_t k32 = uint64_t{1} << 32;
  constexpr uint64_t kTop = ~uint64_t{0} - 1;  // the largest id a table gives out
  PostingList across;  // a wide gap from one block's last id to the next block's first
  for (uint64_t id = 0; id < 128; ++id) across.push_back({id, 1});
  across.push_back({127 + k32, 1});
  struct Case {
    PostingList list;
    uint8_t version;
  };
  const std::vector<Case> cases = {
      {{{5, 1}, {5 + k32 - 1, 1}}, 2},
      {{{k32 - 1, 2}}, 2},
      {{{k32, 1}}, 3},                          // the first id counts from 0
      {{{5, 1}, {5 + k32, 1}}, 3},              // within a block
      {{{0, 1}, {7, 1}, {7 + 3 * k32, 1}}, 3},  // a gap whose low 32 bits are 0
      {across, 3},
      {{{kTop - 2, 1}, {kTop - 1, 3}, {kTop, 2}}, 3},
      {{{1, 1}, {kTop, 7}}, 3},  // a 64-bit gap
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Bm25Snapshot s = one_term("t", cases[i].list);
    const std::string path = dir.path() + "/t" + std::to_string(i) + ".bm25.bin";
    ASSERT_TRUE(write_qbm3_file(path, s).is_ok()) << i;
    EXPECT_EQ(read_qbm3_version(path), std::optional<uint8_t>(cases[i].version)) << i;
    const std::string bytes = *util::read_file(path);
    EXPECT_EQ(snapshot_from_qbm3(bytes)->postings.at("t"), cases[i].list) << i;
    const Qbm3File f(bytes);
    const auto found = f.view().search("t", cases[i].list.size());
    EXPECT_EQ(found, brute_qbm3(s, "t", cases[i].list.size())) << i;
    EXPECT_EQ(std::set<uint64_t>(found.ids.begin(), found.ids.end()).count(cases[i].list.back().doc_id), 1u) << i;
  }
}

// The gap width a block may have is its file version's: past it, the block ends its term's list.
TEST(Qbm3DamageTest, GapWidthLimitFollowsTheVersion) {
  const PostingList list = {{3, 1}, {3 + (uint64_t{1} << 40), 1}};
  const std::string wide = encode_qbm3(one_term("t", list));
  ASSERT_EQ(wide[4], 3);
  const size_t width_at = section_of(Qbm3File(wide), "t") + 8 + 16;
  ASSERT_EQ(static_cast<uint8_t>(wide[width_at]), 41u);
  struct Case {
    uint8_t version, width;
    bool usable;
  };
  for (const Case c : {Case{3, 41, true}, Case{3, 64, true}, Case{3, 65, false}, Case{2, 33, false},
                       Case{2, 41, false}}) {
    std::string bytes = wide;
    bytes[4] = static_cast<char>(c.version);
    bytes[width_at] = static_cast<char>(c.width);
    const Qbm3File f(bytes);
    const auto back = snapshot_from_qbm3(bytes);
    ASSERT_TRUE(back.is_ok()) << back.message();
    EXPECT_EQ(back->postings.at("t").empty(), !c.usable) << int{c.version} << "/" << int{c.width};
    EXPECT_EQ(f.view().search("t", 5).empty(), !c.usable) << int{c.version} << "/" << int{c.width};
    if (c.usable && c.width == 41) EXPECT_EQ(back->postings.at("t"), list);
  }
}

// Every truncation and many random corruptions: readers return errors or drop data, never crash, search
// results stay well formed, and every id a search returns is a posting of a query term in the decoded file.
TEST(Qbm3DamageTest, TruncatedAndCorruptedBytesNeverCrash) {
  const auto docs = testing::random_corpus(5, 300, 40, 20, 0, 300);
  const Bm25Snapshot small = testing::snapshot_of(docs);
  // The same postings with ids spread 2^50 apart: a version 3 file with 51-bit gaps.
  Bm25Snapshot spread = small;
  for (auto& [term, list] : spread.postings)
    for (Posting& p : list) p.doc_id = (p.doc_id << 50) + p.doc_id;
  const std::set<std::string> parse_errors = {"invalid QBM3 magic", "truncated QBM3 dict",
                                              "truncated QBM3 dict entry"};
  const std::set<std::string> decode_errors = {"truncated QBM3 postings", "truncated QBM3 block header",
                                               "truncated QBM3 block payload", "term index out of range"};
  auto check = [&](const std::string& bytes, const std::string& what) {
    auto meta = Bm25Qbm3Meta::parse(bytes);
    auto snap = snapshot_from_qbm3(bytes);
    if (!meta.is_ok()) {
      EXPECT_TRUE(parse_errors.count(meta.message()) || meta.message().rfind("unsupported QBM3 version", 0) == 0)
          << what << ": " << meta.message();
      EXPECT_FALSE(snap.is_ok());
      return;
    }
    if (!snap.is_ok()) {
      EXPECT_TRUE(decode_errors.count(snap.message())) << what << ": " << snap.message();
    }
    // A damaged dictionary can name two entries alike: the decoder keeps the last, a lookup may find
    // either, so ids are checked against the decoded file only when names are distinct.
    std::set<std::string_view> names;
    for (size_t t = 0; t < meta->terms.size(); ++t) names.insert(meta->term(bytes, t));
    const bool distinct = names.size() == meta->terms.size();
    const Bm25Qbm3View view(bytes, *meta);
    for (const char* q : {"w0", "w1 w2", "w0 w3 w5 w39", "w17"}) {
      for (size_t threads : {1u, 4u}) {
        const auto got = view.search_with_threads(q, 7, threads);
        ASSERT_LE(got.size(), 7u) << what;
        for (size_t i = 1; i < got.size(); ++i)
          ASSERT_FALSE(got.scores[i] > got.scores[i - 1]) << what;
        if (!snap.is_ok() || !distinct) continue;
        std::set<uint64_t> real;
        for_each_token(q, [&](std::string_view t) {
          if (auto it = snap->postings.find(std::string(t)); it != snap->postings.end())
            for (const Posting& p : it->second) real.insert(p.doc_id);
        });
        for (uint64_t id : got.ids) ASSERT_TRUE(real.count(id)) << what << ": invented id " << id;
      }
    }
  };
  const Bm25Snapshot* snapshots[] = {&small, &spread};
  for (const Bm25Snapshot* snapshot : snapshots) {
    const std::string good = encode_qbm3(*snapshot);
    const std::string v = "v" + std::to_string(good[4]) + " ";
    for (size_t len = 0; len < good.size(); ++len) check(good.substr(0, len), v + "cut at " + std::to_string(len));
    std::mt19937_64 rng(99);
    for (int i = 0; i < 3000; ++i) {
      std::string bad = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int j = 0; j < flips; ++j) {
        const size_t pos = rng() % bad.size();
        bad[pos] = static_cast<char>(rng() % 2 ? rng() : bad[pos] ^ (1 << (rng() % 8)));
      }
      check(bad, v + "corruption " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace quelmar::sparse
