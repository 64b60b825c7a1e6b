/*
 * Covers the document log: the CRC32C helper, the framed record format with its decoder, and the
 * on-disk DocLog object. The helpers build IngestDoc and DocLogRecord values and join
 * doc_log_header() with encoded records into a log image. decode_doc_log turns that image back
 * into records, a torn_tail flag and a count of valid bytes. The file tests reopen a log at the
 * valid_bytes reported by read_doc_log, so a torn tail is cut off before the next append. The
 * concurrent test shows appends made one at a time while many threads share each sync.
 */
#include "quelmar/storage/doc_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "quelmar/util/crc32c.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::storage {
namespace {

core::IngestDoc doc(std::string text, std::optional<std::vector<float>> embedding = std::nullopt) {
  core::IngestDoc d;
  d.text = std::move(text);
  d.embedding = std::move(embedding);
  return d;
}

// Builds a record with sequence number seq whose docs take ids first_id, first_id+1 and so on.
// Each doc's text carries its id, so record(2, 2, 3) holds "doc 2", "doc 3" and "doc 4". The other
// two list fields stay empty.
DocLogRecord record(uint64_t seq, uint64_t first_id, size_t docs) {
  DocLogRecord r{seq, first_id, {}, {}, {}};
  for (size_t i = 0; i < docs; ++i) r.docs.push_back(doc("doc " + std::to_string(first_id + i)));
  return r;
}

// Builds the log image as it would sit on disk: the header once, then each record's frame in the
// given order.
std::string log_of(const std::vector<DocLogRecord>& records) {
  std::string bytes = doc_log_header();
  for (const auto& r : records) bytes += encode_doc_log_record(r);
  return bytes;
}

TEST(Crc32cTest, KnownValuesAndContinuation) {
  EXPECT_EQ(util::crc32c(""), 0u);
  EXPECT_EQ(util::crc32c("123456789"), 0xE3069283u);
  // 32 zero bytes: the published check value of the iSCSI polynomial.
  EXPECT_EQ(util::crc32c(std::string(32, '\0')), 0x8A9136AAu);
  const std::string long_text(1000, 'q');
  // Checks continuation. Passing the CRC of the first 300 bytes as the start value and hashing the
  // other 700 gives the CRC of all 1000, so a checksum can be built across pieces.
  EXPECT_EQ(util::crc32c(long_text.substr(300), util::crc32c(long_text.substr(0, 300))), util::crc32c(long_text));
}

TEST(DocLogFormatTest, EveryFieldRoundTrips) {
  DocLogRecord full{7, 40, {}, {3, 5}, {9}};
  core::IngestDoc d = doc("héllo wörld", std::vector<float>{0.5f, -1.25f, 3.0f});
  d.metadata = {{"lang", "de"}, {"n", "12"}};
  d.sparse = {{"hello", 0.75f}, {"world", 1.5f}};
  // Covers non-ASCII text, metadata, sparse terms, an empty text and a present but empty
  // embedding, which must stay distinct from no embedding after the round trip.
  full.docs = {d, doc(""), doc("embedded nothing", std::vector<float>{})};
  // record(9, 43, 2) reuses first id 43 and still decodes. Doc ids are not required to advance
  // here; only the "sequence goes back" case below is rejected.
  const std::vector<DocLogRecord> records = {full, record(8, 43, 0), record(9, 43, 2)};
  auto read = decode_doc_log(log_of(records), "docs.log");
  ASSERT_TRUE(read.is_ok()) << read.message();
  EXPECT_EQ(read->records, records);
  EXPECT_FALSE(read->torn_tail);
  // With nothing torn, valid_bytes is the whole image. The file tests pass this value to
  // DocLog::open as the point to append from.
  EXPECT_EQ(read->valid_bytes, log_of(records).size());
}

TEST(DocLogFormatTest, TornTailsAreDroppedAndDamageIsAnError) {
  const std::vector<DocLogRecord> two = {record(1, 0, 2), record(2, 2, 3)};
  const std::string good = log_of(two);
  // first_end is the offset, header included, where the first frame ends and the second begins.
  const size_t first_end = log_of({two[0]}).size();
  std::string bad_crc_last = good;
  // Flipping the very last byte damages only the final record. The decoder treats this as a torn
  // tail and keeps the first record.
  bad_crc_last.back() ^= 0x01;
  std::string bad_crc_first = good;
  // Flipping the last byte of the first frame damages a record that has a good record after it. A
  // torn write cannot explain that, so it must be reported as corruption.
  bad_crc_first[first_end - 1] ^= 0x01;
  std::string bad_payload_first = log_of({two[0]});
  // A payload that passes its checksum but does not decode (a count past its bytes).
  {
    DocLogRecord r = record(1, 0, 0);
    std::string framed = encode_doc_log_record(r);
    // Overwrites 4 bytes at offset 24 of the frame, which is offset 16 of its payload.
    framed.replace(8 + 16, 4, std::string("\xff\xff\x00\x00", 4));
    const std::string payload = framed.substr(8);
    const uint32_t crc = util::crc32c(payload);
    // The frame keeps its checksum in bytes 4..7, and that checksum covers everything from byte 8
    // on. Storing the recomputed CRC means only the decode step can fail.
    framed.replace(4, 4, std::string(reinterpret_cast<const char*>(&crc), 4));
    bad_payload_first = doc_log_header() + framed + encode_doc_log_record(two[1]);
  }
  // Sequence numbers 2 then 1. The decoder requires them never to go back.
  std::string reordered = log_of({two[1], two[0]});
  struct Case {
    const char* name;
    std::string bytes;
    size_t records;          // when the read succeeds
    bool torn;
    const char* error;       // part of the message when it fails
  };
  // The last frame cut short or failing its checksum, and a header cut short, read as success with
  // torn set. Damage before a later good frame, a backward sequence or foreign bytes is
  // kCorruption. An empty file is a valid empty log, not a torn one.
  const Case cases[] = {
      {"empty file", "", 0, false, nullptr},
      {"header cut short", doc_log_header().substr(0, 3), 0, true, nullptr},
      {"header only", doc_log_header(), 0, false, nullptr},
      {"last frame cut in its length", good.substr(0, first_end + 3), 1, true, nullptr},
      {"last payload cut short", good.substr(0, good.size() - 5), 1, true, nullptr},
      {"last record fails its checksum", bad_crc_last, 1, true, nullptr},
      {"earlier record fails its checksum", bad_crc_first, 0, false, "fails its checksum"},
      {"earlier record does not decode", bad_payload_first, 0, false, "does not decode"},
      {"sequence goes back", reordered, 0, false, "sequence number 1 after 2"},
      {"not a log", "this is no log at all", 0, false, "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is used only in messages, and each error case checks that it appears there.
    auto read = decode_doc_log(c.bytes, "/db/t/wal/docs.log");
    if (c.error != nullptr) {
      ASSERT_FALSE(read.is_ok());
      EXPECT_EQ(read.code(), util::ErrorCode::kCorruption);
      EXPECT_NE(read.message().find(c.error), std::string::npos) << read.message();
      EXPECT_NE(read.message().find("/db/t/wal/docs.log"), std::string::npos) << read.message();
      continue;
    }
    ASSERT_TRUE(read.is_ok()) << read.message();
    EXPECT_EQ(read->records.size(), c.records);
    EXPECT_EQ(read->torn_tail, c.torn);
    // Any surviving record must be exactly the first one, never a half-decoded version of the
    // second.
    if (c.records > 0) EXPECT_EQ(read->records[0], two[0]);
  }
}

class DocLogFileTest : public ::testing::Test {
 protected:
  const std::string& db() const { return dir_.path(); }
  std::unique_ptr<DocLog> open_log() {
    auto contents = read_doc_log(db(), "t");
    EXPECT_TRUE(contents.is_ok()) << contents.message();
    // Opening at valid_bytes makes the log append right after the last whole record, dropping any
    // torn bytes after it.
    auto log = DocLog::open(db(), "t", contents->valid_bytes);
    EXPECT_TRUE(log.is_ok()) << log.message();
    return std::move(log).value();
  }
  TestDir dir_;
};

TEST_F(DocLogFileTest, AppendsAfterATornTailStandAlone) {
  {
    auto log = open_log();
    ASSERT_TRUE(log->append(1, encode_doc_log_record(record(1, 0, 2))).is_ok());
    // Makes record 1 durable before the simulated crash.
    ASSERT_TRUE(log->sync_through(1).is_ok());
  }
  // A crash in the middle of the second append.
  const std::string torn = encode_doc_log_record(record(2, 2, 1));
  // Appends half of a second frame without syncing, leaving a torn tail on disk.
  ASSERT_TRUE(util::append_file(doc_log_path(db(), "t"), torn.substr(0, torn.size() / 2), false).is_ok());
  {
    auto log = open_log();
    // The reopened log starts at the end of record 1, so this seq-2 record overwrites the torn
    // bytes instead of following them. That is why the read finds two whole records and no torn
    // tail.
    ASSERT_TRUE(log->append(2, encode_doc_log_record(record(2, 2, 4))).is_ok());
  }
  auto read = read_doc_log(db(), "t");
  ASSERT_TRUE(read.is_ok()) << read.message();
  EXPECT_EQ(read->records, (std::vector<DocLogRecord>{record(1, 0, 2), record(2, 2, 4)}));
  EXPECT_FALSE(read->torn_tail);
}

TEST_F(DocLogFileTest, ResetKeepsTheHeaderAndLaterRecords) {
  auto log = open_log();
  ASSERT_TRUE(log->append(1, encode_doc_log_record(record(1, 0, 1))).is_ok());
  // reset drops the records appended so far but keeps the header. The read below sees only record
  // 2, appended afterwards.
  ASSERT_TRUE(log->reset().is_ok());
  EXPECT_EQ(log->synced_seq(), 1u);  // covered by the manifest: nothing left to sync
  ASSERT_TRUE(log->append(2, encode_doc_log_record(record(2, 1, 1))).is_ok());
  auto read = read_doc_log(db(), "t");
  ASSERT_TRUE(read.is_ok()) << read.message();
  EXPECT_EQ(read->records, (std::vector<DocLogRecord>{record(2, 1, 1)}));
  // cut_doc_log truncates the file back to the bare header.
  ASSERT_TRUE(cut_doc_log(db(), "t").is_ok());
  EXPECT_EQ(*util::read_file(doc_log_path(db(), "t")), doc_log_header());
}

TEST_F(DocLogFileTest, ConcurrentCommitsShareSyncs) {
  auto log = open_log();
  constexpr int kThreads = 8, kEach = 40;
  std::mutex turn;  // appends are made one at a time, as the engine's turn makes them
  uint64_t next_seq = 1;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t seq = 0;
        {
          std::lock_guard hold(turn);
          seq = next_seq++;
          // The sequence number is taken and appended under one lock, so records reach the file in
          // sequence order, which the decoder requires.
          if (!log->append(seq, encode_doc_log_record(record(seq, seq, 1))).is_ok()) ++failures;
        }
        // The sync runs outside the lock so that threads can wait on a single sync together. Each
        // call must return only once synced_seq covers its seq, which the next line checks.
        if (!log->sync_through(seq).is_ok()) ++failures;
        if (log->synced_seq() < seq) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads × 40 appends give 320 records, so the last sequence number is 320.
  EXPECT_EQ(log->synced_seq(), uint64_t{kThreads * kEach});
  // Every commit returned durable, and commits that waited together shared a sync.
  EXPECT_LT(log->sync_count(), uint64_t{kThreads * kEach});
  auto read = read_doc_log(db(), "t");
  ASSERT_TRUE(read.is_ok()) << read.message();
  EXPECT_EQ(read->records.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace quelmar::storage
