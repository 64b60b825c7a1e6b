/*
 * Tests the dense vector snapshot codec. from_pairs builds a snapshot, and encode_snapshot writes
 * it as an 8-byte header, an id list, a flat component list and a 20-byte root. decode_snapshot
 * reverses this, checking the header, the root and where the lists sit. read_at and write_at read
 * and patch raw fields at byte offsets, so damaged blobs are built from a good encoding. to_map,
 * positions and write_snapshot_file are checked on duplicates, incomplete data and staged writes.
 */
#include "quelmar/dense/vector_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "blob_fuzz.h"
#include "quelmar/dense/archive.h"
#include "quelmar/dense/index_blob.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::dense {
namespace {

using vector_snapshot::decode_snapshot;
using vector_snapshot::encode_snapshot;
using vector_snapshot::write_snapshot_file;

// Ids 7 and 3 are given out of id order; ByteLayoutOfWrittenFile shows the encoding keeps this
// input order.
VectorSnapshot sample() {
  const std::vector<IdVector> pairs{{7, {1.0f, 2.0f, 3.0f}}, {3, {-1.0f, 0.5f, 0.25f}}};
  auto s = VectorSnapshot::from_pairs(3, pairs);
  EXPECT_TRUE(s.is_ok());
  return *s;
}

template <typename T>
T read_at(const std::string& bytes, size_t pos) {
  T v;
  std::memcpy(&v, bytes.data() + pos, sizeof v);
  return v;
}

template <typename T>
void write_at(std::string& bytes, size_t pos, T v) {
  std::memcpy(bytes.data() + pos, &v, sizeof v);
}

TEST(IndexBlobTest, HeaderChecksInOrder) {
  const std::string good = *encode_snapshot(sample());
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Both magic and version are wrong, yet the magic error is expected, so magic is checked before
  // version.
  std::string wrong_magic_and_version = good;
  wrong_magic_and_version[0] = 'X';
  wrong_magic_and_version[4] = 2;
  std::string version2 = good;
  version2[4] = 2;
  std::string version0 = good;
  version0[4] = 0;
  // The length is checked first: the empty string, a 7-byte string and a 7-byte prefix all fail as
  // too short, because the header is 8 bytes.
  const Case cases[] = {
      {"", "index blob too short"},
      {std::string("QVM1\x01\0\0", 7), "index blob too short"},
      {good.substr(0, 7), "index blob too short"},
      {wrong_magic_and_version, "invalid index blob magic"},
      {"QHM1" + good.substr(4), "invalid index blob magic"},
      {version2, "unsupported index blob version 2 (expected 1)"},
      {version0, "unsupported index blob version 0 (expected 1)"},
  };
  for (const auto& c : cases) {
    auto r = decode_snapshot(c.bytes);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.message(), c.error);
  }
  // Exactly a header: an empty payload cannot hold the root.
  auto empty = decode_snapshot(good.substr(0, 8));
  ASSERT_FALSE(empty.is_ok());
  EXPECT_NE(empty.message().find("root"), std::string::npos) << empty.message();
  // Reserved bytes are not checked.
  std::string reserved = good;
  reserved[5] = 'a';
  reserved[6] = '\xff';
  reserved[7] = 1;
  auto r = decode_snapshot(reserved);
  ASSERT_TRUE(r.is_ok()) << r.message();
  EXPECT_EQ(*r, sample());
}

TEST(VectorSnapshotTest, ByteLayoutOfWrittenFile) {
  const std::string bytes = *encode_snapshot(sample());
  // header + 2 ids + 6 components + 20-byte root
  ASSERT_EQ(bytes.size(), 8u + 16 + 24 + 20);
  // Header: four magic bytes, version 1 at byte 4, then three zero reserved bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("QVM1\x01\0\0\0", 8));
  EXPECT_EQ(read_at<uint64_t>(bytes, 8), 7u);
  EXPECT_EQ(read_at<uint64_t>(bytes, 16), 3u);
  EXPECT_EQ(read_at<float>(bytes, 24), 1.0f);
  EXPECT_EQ(read_at<float>(bytes, 44), 0.25f);
  // The root follows the 40-byte payload (16 bytes of ids, 24 of floats) at offset 48: dim, then
  // offset and count for ids, then offset and count for vectors.
  const size_t root = 8 + 40;
  EXPECT_EQ(read_at<uint32_t>(bytes, root), 3u);
  // Offsets are relative to the offset field itself.
  EXPECT_EQ(read_at<int32_t>(bytes, root + 4), -44);
  EXPECT_EQ(read_at<uint32_t>(bytes, root + 8), 2u);
  // The vectors offset field sits at 60, so 60 - 36 = 24 where the components begin; likewise 52 -
  // 44 = 8 for the ids.
  EXPECT_EQ(read_at<int32_t>(bytes, root + 12), -36);
  EXPECT_EQ(read_at<uint32_t>(bytes, root + 16), 6u);
  auto back = decode_snapshot(bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(*back, sample());
}

TEST(VectorSnapshotTest, FromPairsRules) {
  const std::vector<IdVector> none;
  auto zero_dim = VectorSnapshot::from_pairs(0, none);
  ASSERT_FALSE(zero_dim.is_ok());
  EXPECT_EQ(zero_dim.message(), "vector dim must be > 0");

  // Docs 42 and 5 both miss dim 2, but only 42 is named, so checking stops at the first bad pair
  // in input order.
  const std::vector<IdVector> mismatch{{1, {1.0f, 2.0f}}, {42, {1.0f}}, {5, {}}};
  auto bad = VectorSnapshot::from_pairs(2, mismatch);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.message(), "embedding dim mismatch for doc 42");

  auto empty = VectorSnapshot::from_pairs(4, none);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_TRUE(empty->vectors.empty());
  // An empty snapshot still encodes header and root, 28 bytes, and the root carries dim 4 through
  // the round trip.
  auto bytes = encode_snapshot(*empty);
  ASSERT_TRUE(bytes.is_ok());
  EXPECT_EQ(bytes->size(), 8u + 20);
  auto back = decode_snapshot(*bytes);
  ASSERT_TRUE(back.is_ok()) << back.message();
  EXPECT_EQ(back->dim, 4u);
  EXPECT_EQ(*back, *empty);
}

TEST(VectorSnapshotTest, ToMapLaterDuplicateWinsAndIncompleteIsRejected) {
  // Id 1 sits at positions 0 and 2; both the map and positions keep the later one, position 2.
  const std::vector<IdVector> pairs{{1, {1.0f, 1.0f}}, {2, {2.0f, 2.0f}}, {1, {3.0f, 3.0f}}};
  auto s = VectorSnapshot::from_pairs(2, pairs);
  ASSERT_TRUE(s.is_ok());
  auto m = s->to_map();
  ASSERT_TRUE(m.is_ok());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(1), (std::vector<float>{3.0f, 3.0f}));
  EXPECT_EQ(m->at(2), (std::vector<float>{2.0f, 2.0f}));
  EXPECT_EQ(s->positions()->at(1), 2u);

  // A file may claim more ids than it has vectors: decoding accepts it, the map refuses it.
  VectorSnapshot short_one = *s;
  // Dropping the last element leaves three ids with fewer components than 3 x dim, which the
  // encoder still writes.
  short_one.vectors.pop_back();
  auto decoded = decode_snapshot(*encode_snapshot(short_one));
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_FALSE(decoded->is_complete());
  EXPECT_FALSE(decoded->to_map().is_ok());
  EXPECT_FALSE(decoded->positions().is_ok());
}

TEST(VectorSnapshotTest, ValidationRejectsBadLists) {
  const std::string good = *encode_snapshot(sample());
  // The root is the last 20 bytes, offset 48 here; the patches below are traced against the layout
  // above.
  const size_t root = good.size() - 20;
  auto expect_invalid = [](const std::string& bytes, const char* why) {
    auto r = decode_snapshot(bytes);
    EXPECT_FALSE(r.is_ok()) << why;
  };
  std::string s = good;
  write_at<int32_t>(s, root + 4, -44 + 4);  // ids misaligned (4 mod 8)
  expect_invalid(s, "misaligned ids");
  s = good;
  write_at<int32_t>(s, root + 4, -1000);  // before the payload
  expect_invalid(s, "ids before payload");
  s = good;
  // With count 3 the ids span 8..32 and cross the vectors' start at 24.
  write_at<uint32_t>(s, root + 8, 3);  // ids run into the vectors... and vectors then overlap them
  expect_invalid(s, "overlapping lists");
  s = good;
  // Seven floats from 24 reach 52, past the root at 48.
  write_at<uint32_t>(s, root + 16, 7);  // vectors run into the root
  expect_invalid(s, "vectors into root");
  s = good;
  // The field is at 60, so +8 points at 68, the end of the blob.
  write_at<int32_t>(s, root + 12, 8);  // vectors after the root
  expect_invalid(s, "vectors after root");
  s = good;
  write_at<uint32_t>(s, root + 16, 0xffffffffu);  // huge count
  expect_invalid(s, "huge count");
  s = good;
  // Two bytes before the root move it to offset 50, not a multiple of 4.
  s.insert(s.size() - 20, 2, '\0');  // root no longer 4-aligned
  expect_invalid(s, "misaligned root");
  // Swapping the two lists' places breaks the "one after another" order.
  s = good;
  write_at<int32_t>(s, root + 4, -44 + 16);  // ids now start where vectors start
  write_at<uint32_t>(s, root + 8, 1);
  // Vectors at 60 - 52 = 8 fill 8..24 and ids at 52 - 28 = 24 fill 24..32: no overlap, both inside
  // the payload, so only the order is wrong.
  write_at<int32_t>(s, root + 12, -36 - 16);  // vectors at the start
  write_at<uint32_t>(s, root + 16, 4);
  expect_invalid(s, "out of order");
}

// damage_blob gets a good encoding and the decoder; the last lambda checks decoded snapshots, and
// any map that builds must hold vectors of exactly dim components.
TEST(VectorSnapshotTest, DamagedBlobsNeverCrash) {
  testing::damage_blob(
      *encode_snapshot(sample()), [](std::string_view b) { return decode_snapshot(b); },
      [](const VectorSnapshot& s) {
        auto m = s.to_map();
        if (!m.is_ok()) return;
        for (const auto& [id, v] : *m) EXPECT_EQ(v.size(), s.dim);
      });
}

// The parent directories t/indexes do not exist beforehand, so the write creates them; afterwards
// no path + .tmp staging file remains.
TEST(VectorSnapshotTest, WriteFileStagesThenRenames) {
  TestDir dir;
  const std::string path = dir.path() + "/t/indexes/vectors.bin";
  ASSERT_TRUE(write_snapshot_file(path, sample()).is_ok());
  EXPECT_FALSE(util::path_exists(dir.path() + "/t/indexes/vectors.bin.tmp"));
  auto bytes = util::read_file(path);
  ASSERT_TRUE(bytes.is_ok());
  EXPECT_EQ(*bytes, *encode_snapshot(sample()));

  // Replacing an existing file; a stale staging file from a failed write is overwritten.
  ASSERT_TRUE(util::replace_file(dir.path() + "/t/indexes/vectors.bin.tmp", "junk", "x", false).is_ok());
  VectorSnapshot other = *VectorSnapshot::from_pairs(1, std::vector<IdVector>{{9, {4.0f}}});
  // Written with durable set to false; the file must end up with the new snapshot and the stale
  // staging file must be gone.
  ASSERT_TRUE(write_snapshot_file(path, other, /*durable=*/false).is_ok());
  EXPECT_EQ(*decode_snapshot(*util::read_file(path)), other);
  EXPECT_FALSE(util::path_exists(dir.path() + "/t/indexes/vectors.bin.tmp"));

  // A parent that is a file: the operating system's error comes back, the target is not created.
  ASSERT_TRUE(util::replace_file(dir.path() + "/plain", "x", "tmp", false).is_ok());
  auto st = write_snapshot_file(dir.path() + "/plain/vectors.bin", sample());
  EXPECT_FALSE(st.is_ok());
  EXPECT_FALSE(util::path_exists(dir.path() + "/plain/vectors.bin"));
}

}  // namespace
}  // namespace quelmar::dense
