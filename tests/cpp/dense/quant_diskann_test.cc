/*
 * Tests the per-vector scalar quantizer and the graph index that is built from a flat vector
 * snapshot. from_pairs takes each vector's minimum and step over its finite components and stores
 * truncated one-byte codes. decompress_vector rebuilds min + step * code. The tests cover
 * construction errors, exact truncation, NaN and infinite inputs, out-of-range reads, the encoded
 * layout, file writes and damaged blobs. For the graph, building from a snapshot must equal
 * HnswIndex::build over the same rows, and its codec must be the graph archive under the QDA1
 * magic.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "blob_fuzz.h"
#include "quelmar/dense/diskann.h"
#include "quelmar/dense/hnsw.h"
#include "quelmar/dense/quant_snapshot.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::dense {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fails the calling test when from_pairs reports an error.
QuantVectorSnapshot quantize(std::vector<IdVector> pairs) {
  auto s = QuantVectorSnapshot::from_pairs(pairs);
  EXPECT_TRUE(s.is_ok()) << s.message();
  return *s;
}

TEST(QuantSnapshotTest, ConstructionErrors) {
  struct Case {
    std::vector<IdVector> pairs;
    std::string error;
  } cases[] = {
      {{}, "empty quant snapshot"},
      {{{1, {}}, {2, {1.0f}}}, "vector dim must be > 0"},
      {{{1, {1.0f, 2.0f}}, {7, {1.0f}}, {9, {}}}, "embedding dim mismatch for doc 7"},
  };
  for (const auto& c : cases) {
    auto r = QuantVectorSnapshot::from_pairs(c.pairs);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(QuantSnapshotTest, TruncatingCodes) {
  // (0, 1): step is 1/255 in float; 1/step is 254.99998 in float and truncates to 254.
  auto s = quantize({{1, {0.0f, 1.0f}}, {2, {0.0f, 3.0f}}, {3, {5.0f, 5.0f, }}});
  // mins, scales and codes are indexed per vector, with dim codes per vector laid end to end.
  ASSERT_EQ(s.dim, 2u);
  EXPECT_EQ(s.mins[0], 0.0f);
  // Checked bit for bit, not only as a near-equal float.
  EXPECT_EQ(std::bit_cast<uint32_t>(s.scales[0]), std::bit_cast<uint32_t>(1.0f / 255.0f));
  EXPECT_FLOAT_EQ(s.scales[0], 0.0039215689f);
  EXPECT_EQ(s.codes[0], 0);
  EXPECT_EQ(s.codes[1], 254);
  // (0, 3) reaches 255.
  EXPECT_EQ(s.codes[2], 0);
  EXPECT_EQ(s.codes[3], 255);
  // A constant vector: the smallest step, all codes 0, decompresses to exactly the constant.
  EXPECT_EQ(std::bit_cast<uint32_t>(s.scales[2]), 0x34000000u);
  EXPECT_EQ(s.codes[4], 0);
  EXPECT_EQ(s.codes[5], 0);
  EXPECT_EQ(*s.decompress_vector(2), (std::vector<float>{5.0f, 5.0f}));
  // Component j = min + step * code, rounded like the kernel.
  auto v0 = s.decompress_vector(0);
  ASSERT_TRUE(v0.is_ok());
  // Equality is exact: decompression is min + step * code in float.
  EXPECT_EQ((*v0)[1], 0.0f + s.scales[0] * 254.0f);
}

TEST(QuantSnapshotTest, NanAndInfiniteComponents) {
  auto s = quantize({{1, {kNaN, -2.0f, 2.0f}}, {2, {kNaN, kNaN, kNaN}}, {3, {1.0f, kInf, 0.0f}}});
  // NaN is ignored by the bounds, gets code 0 and decompresses to the minimum.
  EXPECT_EQ(s.mins[0], -2.0f);
  EXPECT_EQ(s.codes[0], 0);
  EXPECT_EQ((*s.decompress_vector(0))[0], -2.0f);
  // Vector 0's finite bounds are -2..2, so 2.0 is 4 steps of 4/255 from the minimum.
  EXPECT_EQ(s.codes[2], 254);  // 4 / (4/255) truncates like 1 / (1/255)
  // All NaN: no bounds at all; the step falls back to 2^-23 and every code is 0.
  EXPECT_EQ(s.scales[1], quant::kMinStep);
  EXPECT_EQ(s.codes[3] + s.codes[4] + s.codes[5], 0);
  // An infinite maximum gives an infinite step; nothing crashes and every code is in range.
  EXPECT_EQ(s.scales[2], kInf);
  EXPECT_EQ(s.codes[6], 0);
  EXPECT_EQ(s.codes[7], 0);  // inf / inf is NaN: code 0
}

TEST(QuantSnapshotTest, DecompressOutOfRange) {
  auto s = quantize({{1, {1.0f, 2.0f}}, {2, {3.0f, 4.0f}}});
  EXPECT_TRUE(s.decompress_vector(1).is_ok());
  // Indexes past the count are refused, including SIZE_MAX.
  for (size_t i : {size_t{2}, size_t{1000}, std::numeric_limits<size_t>::max()}) {
    auto r = s.decompress_vector(i);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.message(), "quant index out of range");
  }
  // A decoded snapshot whose steps stop short: position 1 has codes but no step.
  QuantVectorSnapshot short_scales = s;
  short_scales.scales.pop_back();
  // Encoder and decoder both accept the short steps; only the read of the vector that has no step
  // fails.
  auto decoded = quant::decode_snapshot(*quant::encode_snapshot(short_scales));
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_TRUE(decoded->decompress_vector(0).is_ok());
  EXPECT_EQ(decoded->decompress_vector(1).message(), "quant index out of range");
  // Codes that stop short.
  QuantVectorSnapshot short_codes = s;
  short_codes.codes.pop_back();
  // A short code array is caught the same way, without a round trip.
  EXPECT_EQ(short_codes.decompress_vector(1).message(), "quant index out of range");
}

TEST(QuantSnapshotTest, LayoutRoundTripAndFile) {
  auto s = quantize({{10, {0.0f, 1.0f, 2.0f}}, {11, {-1.0f, 0.5f, 7.0f}}, {12, {3.0f, 3.0f, 3.0f}}});
  const std::string bytes = *quant::encode_snapshot(s);
  // header 8, ids 24, mins 12, steps 12, codes 9, padding 3, root 36
  EXPECT_EQ(bytes.size(), 8u + 24 + 12 + 12 + 9 + 3 + 36);
  EXPECT_EQ(bytes.substr(0, 5), "QQM1\x01");
  EXPECT_EQ(bytes.substr(8 + 24 + 12 + 12 + 9, 3), std::string(3, '\0'));
  uint32_t dim;
  // The root begins with dim.
  std::memcpy(&dim, bytes.data() + bytes.size() - 36, 4);
  EXPECT_EQ(dim, 3u);
  auto back = quant::decode_snapshot(bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(*back, s);
  // The same bytes under a different magic are refused.
  EXPECT_EQ(quant::decode_snapshot(std::string("QVM1") + bytes.substr(4)).message(), "invalid index blob magic");

  TestDir dir;
  const std::string path = dir.path() + "/x/seg_00001.vectors.q.bin";
  ASSERT_TRUE(quant::write_snapshot_file(path, s).is_ok());
  // The atomic write leaves no .tmp file behind.
  EXPECT_FALSE(util::path_exists(dir.path() + "/x/seg_00001.vectors.q.bin.tmp"));
  EXPECT_EQ(*quant::decode_snapshot(*util::read_file(path)), s);
}

TEST(QuantSnapshotTest, DamagedBlobsNeverCrash) {
  auto s = quantize({{10, {0.0f, 1.0f, 2.0f}}, {11, {-1.0f, 0.5f, 7.0f}}});
  testing::damage_blob(
      *quant::encode_snapshot(s), [](std::string_view b) { return quant::decode_snapshot(b); },
      [](const QuantVectorSnapshot& q) {
        // Runs one index past the end, so the out-of-range path also runs on damaged input; every
        // vector that does decompress has dim components.
        for (size_t i = 0; i < q.ids.size() + 1; ++i) {
          auto v = q.decompress_vector(i);
          if (!v.is_ok()) continue;
          EXPECT_EQ(v->size(), q.dim);
        }
      });
}

// Ids are 100 + i and the vectors are stored flat, row after row.
VectorSnapshot snapshot_of(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  VectorSnapshot s;
  s.dim = static_cast<uint32_t>(dim);
  for (size_t i = 0; i < n; ++i) {
    s.ids.push_back(100 + i);
    for (size_t j = 0; j < dim; ++j) s.vectors.push_back(normal(rng));
  }
  return s;
}

TEST(DiskAnnTest, GraphFromSnapshot) {
  // 31 vectors are refused while 32 build a graph.
  EXPECT_FALSE(diskann::build_index_from_snapshot(snapshot_of(31, 4, 1)).has_value());
  auto s = snapshot_of(32, 4, 1);
  auto g = diskann::build_index_from_snapshot(s);
  ASSERT_TRUE(g.has_value());
  // The same graph as a direct build over the snapshot's pairs.
  std::vector<std::vector<float>> rows;
  // Copies each row out through vector(i) to feed the direct build.
  for (size_t i = 0; i < 32; ++i) rows.emplace_back(s.vector(i).begin(), s.vector(i).end());
  EXPECT_EQ(*g, *HnswIndex::build(s.ids, rows));

  auto short_one = s;
  short_one.vectors.pop_back();
  // A flat buffer one float short, dim 0 and an empty snapshot each give no graph.
  EXPECT_FALSE(diskann::build_index_from_snapshot(short_one).has_value());
  auto no_dim = s;
  no_dim.dim = 0;
  EXPECT_FALSE(diskann::build_index_from_snapshot(no_dim).has_value());
  VectorSnapshot empty;
  empty.dim = 4;
  EXPECT_FALSE(diskann::build_index_from_snapshot(empty).has_value());
}

TEST(DiskAnnTest, CodecIsTheGraphArchiveUnderItsOwnMagic) {
  auto g = *diskann::build_index_from_snapshot(snapshot_of(40, 3, 2));
  const std::string qda = *diskann::encode_index(g);
  const std::string qhm = *hnsw::encode_index(g);
  EXPECT_EQ(qda.substr(0, 4), "QDA1");
  // Everything after the four magic bytes is identical to the graph archive.
  EXPECT_EQ(qda.substr(4), qhm.substr(4));
  EXPECT_EQ(*diskann::decode_index(qda), g);
  // Each decoder refuses the other's magic.
  EXPECT_EQ(diskann::decode_index(qhm).message(), "invalid index blob magic");
  EXPECT_EQ(hnsw::decode_index(qda).message(), "invalid index blob magic");

  TestDir dir;
  const std::string path = dir.path() + "/t/indexes/diskann.bin";
  ASSERT_TRUE(diskann::write_index_file(path, g).is_ok());
  EXPECT_EQ(*diskann::decode_index(*util::read_file(path)), g);
  EXPECT_FALSE(util::path_exists(path + ".tmp"));
}

}  // namespace
}  // namespace quelmar::dense
