/*
 * Reads and writes a table's documents log: frames of a u32 length and a u32 crc32c around a
 * little-endian payload, behind an 8-byte header. decode_doc_log walks the frames and separates a
 * torn last record, which it reports through torn_tail and valid_bytes, from damage earlier in the
 * file, which is an error. DocLog::open uses valid_bytes to cut the file back before any append.
 * Later appends, group syncs and resets share one mutex, and once a write or sync fails its error
 * is kept in failed_ and returned by append, sync_through and reset.
 */
#include "quelmar/storage/doc_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quelmar/storage/layout.h"
#include "quelmar/util/crc32c.h"
#include "quelmar/util/files.h"
#include "quelmar/util/le_bytes.h"

namespace quelmar::storage {
namespace {

constexpr std::string_view kMagic = "QMDLOG";
constexpr uint8_t kVersion = 1;
// Must equal doc_log_header().size(): six magic bytes, the version byte and a zero byte.
// cut_doc_log and reset truncate to this length, and decode compares exactly this many bytes.
constexpr size_t kHeaderBytes = 8;
// The u32 payload length followed by the u32 checksum, both written before the payload.
constexpr size_t kFrameBytes = 8;

// Writes a u32 byte count and then the bytes, the form Reader::str reads back.
void put_str(util::LeWriter& w, std::string_view s) {
  w.u32(static_cast<uint32_t>(s.size()));
  w.bytes(s);
}

// Bounds-checked reads of one payload; every failure is the same "does not decode".
class Reader {
 public:
  explicit Reader(std::string_view b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool u32(uint32_t& v) { return take(4, [&](const char* p) { v = util::load_u32_le(p); }); }
  bool u64(uint64_t& v) { return take(8, [&](const char* p) { v = util::load_u64_le(p); }); }
  bool f32(float& v) { return take(4, [&](const char* p) { v = util::load_f32_le(p); }); }
  bool str(std::string& s) {
    uint32_t n = 0;
    // Checks the declared length against the bytes left before copying, so a corrupt length fails
    // instead of reading past the payload.
    if (!u32(n) || static_cast<size_t>(end_ - p_) < n) return false;
    s.assign(p_, n);
    p_ += n;
    return true;
  }
  // A count of items of at least `min_item_bytes` each, checked against the bytes left before any allocation.
  bool count(uint32_t& n, size_t min_item_bytes) {
    // The product is taken in 64 bits so it cannot wrap. For example, n = 1000 items of at least 8
    // bytes need 8000 bytes left, or the read fails before any resize.
    return u32(n) && has(static_cast<uint64_t>(n) * min_item_bytes);
  }
  bool ids(std::vector<uint64_t>& out) {
    uint32_t n = 0;
    if (!count(n, 8)) return false;
    // The count was checked against the remaining bytes, so this resize allocates at most what the
    // payload could hold.
    out.resize(n);
    for (auto& id : out)
      if (!u64(id)) return false;
    return true;
  }
  bool has(uint64_t n) const { return n <= static_cast<uint64_t>(end_ - p_); }
  bool done() const { return p_ == end_; }

 private:
  template <typename F>
  bool take(size_t n, F&& f) {
    // Advances only when all n bytes are present. On failure the position stays put and the value
    // is left unset.
    if (static_cast<size_t>(end_ - p_) < n) return false;
    f(p_);
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
};

bool decode_doc(Reader& r, core::IngestDoc& d) {
  uint32_t n = 0;
  // Each metadata pair needs at least 8 bytes: two string length prefixes.
  if (!r.str(d.text) || !r.count(n, 8)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.str(k) || !r.str(v)) return false;
    // A repeated key keeps the value read last.
    d.metadata.insert_or_assign(std::move(k), std::move(v));
  }
  uint32_t dim_plus_one = 0;
  if (!r.u32(dim_plus_one)) return false;
  if (dim_plus_one > 0) {
    // 0 means no embedding, so a stored value of 1 is an empty embedding and 769 is 768 floats.
    const uint32_t dim = dim_plus_one - 1;
    if (!r.has(uint64_t{dim} * 4)) return false;
    std::vector<float> v(dim);
    // The has() check above covers all dim floats, so these reads cannot fail.
    for (float& f : v) (void)r.f32(f);
    d.embedding = std::move(v);
  }
  // Each sparse entry needs at least 8 bytes: a string length prefix and an f32 weight.
  if (!r.count(n, 8)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string term;
    float w = 0;
    if (!r.str(term) || !r.f32(w)) return false;
    d.sparse.insert_or_assign(std::move(term), w);
  }
  return true;
}

bool decode_payload(std::string_view payload, DocLogRecord& rec) {
  Reader r(payload);
  uint32_t docs = 0;
  // A document takes at least 16 bytes (four counts).
  if (!r.u64(rec.seq) || !r.u64(rec.first_id) || !r.count(docs, 16)) return false;
  rec.docs.resize(docs);
  for (auto& d : rec.docs)
    if (!decode_doc(r, d)) return false;
  // done() rejects a payload with bytes left over after the deleted ids, even when its checksum
  // matched.
  return r.ids(rec.replaced) && r.ids(rec.deleted) && r.done();
}

// `offset` is the position of the record's frame, counted from the start of the file, header
// included.
util::Error damaged(const std::string& path, uint64_t offset, std::string_view what) {
  return util::err(util::ErrorCode::kCorruption,
                   "documents log " + path + " is damaged: the record at byte " + std::to_string(offset) + " " +
                       std::string(what));
}

}  // namespace

std::string doc_log_path(std::string_view db, std::string_view table) {
  return util::join_path(wal_dir(db, table), kDocLogFile);
}

std::string doc_log_header() {
  std::string h(kMagic);
  h.push_back(static_cast<char>(kVersion));
  // The trailing zero byte makes the header 8 bytes, the length that kHeaderBytes assumes.
  h.push_back('\0');
  return h;
}

std::string encode_doc_log_record(const DocLogRecord& rec) {
  return encode_doc_log_record(rec.seq, rec.first_id, rec.docs, rec.replaced, rec.deleted);
}

std::string encode_doc_log_record(uint64_t seq, uint64_t first_id, std::span<const core::IngestDoc> docs,
                                  std::span<const uint64_t> replaced, std::span<const uint64_t> deleted) {
  // Leaves 8 zero bytes for the frame. They are filled in only after the payload is written,
  // because its length and checksum are known only then.
  std::string out(kFrameBytes, '\0');
  util::LeWriter w(out);
  w.u64(seq);
  w.u64(first_id);
  w.u32(static_cast<uint32_t>(docs.size()));
  for (const auto& d : docs) {
    put_str(w, d.text);
    w.u32(static_cast<uint32_t>(d.metadata.size()));
    for (const auto& [k, v] : d.metadata) {
      put_str(w, k);
      put_str(w, v);
    }
    // The count is stored plus one, so that an absent embedding (0) differs from an empty one (1).
    w.u32(d.embedding ? static_cast<uint32_t>(d.embedding->size()) + 1 : 0);
    if (d.embedding)
      for (float f : *d.embedding) w.f32(f);
    w.u32(static_cast<uint32_t>(d.sparse.size()));
    for (const auto& [term, weight] : d.sparse) {
      put_str(w, term);
      w.f32(weight);
    }
  }
  // replaced and deleted share one layout, a u32 count and then u64 ids, matching Reader::ids.
  for (const auto ids : {replaced, deleted}) {
    w.u32(static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) w.u64(id);
  }
  const std::string_view payload = std::string_view(out).substr(kFrameBytes);
  // The length and checksum cover only the payload, not the 8 frame bytes.
  w.patch_u32(0, static_cast<uint32_t>(payload.size()));
  w.patch_u32(4, util::crc32c(payload));
  return out;
}

util::Result<DocLogContents> decode_doc_log(std::string_view bytes, const std::string& path) {
  DocLogContents out;
  // Empty input gives no records, valid_bytes 0 and torn_tail false.
  if (bytes.empty()) return out;
  const std::string header = doc_log_header();
  if (bytes.size() < kHeaderBytes) {
    // A header cut short by a crash while the file was being created.
    if (header.starts_with(bytes)) {
      out.torn_tail = true;
      return out;
    }
    return util::err(util::ErrorCode::kCorruption, "documents log " + path + " is damaged: it does not start with its header");
  }
  if (bytes.substr(0, kHeaderBytes) != header)
    return util::err(util::ErrorCode::kCorruption, "documents log " + path + " is damaged: it does not start with its header");
  uint64_t pos = kHeaderBytes;
  // Counts the header as valid, so a log holding only a header reports valid_bytes 8.
  out.valid_bytes = pos;
  while (pos < bytes.size()) {
    const uint64_t left = bytes.size() - pos;
    if (left < kFrameBytes) {
      out.torn_tail = true;
      // For example, an 8-byte header, one 28-byte record and 5 more bytes: the loop stops here
      // with valid_bytes 36.
      break;
    }
    const uint32_t len = util::load_u32_le(bytes.data() + pos);
    const uint32_t crc = util::load_u32_le(bytes.data() + pos + 4);
    // Compared as left - 8, which cannot underflow because left >= 8 here, rather than pos + 8 +
    // len.
    if (len > left - kFrameBytes) {
      out.torn_tail = true;  // the append that wrote this length never finished
      break;
    }
    const std::string_view payload = bytes.substr(pos + kFrameBytes, len);
    const bool last = pos + kFrameBytes + len == bytes.size();
    DocLogRecord rec;
    if (util::crc32c(payload) != crc) {
      // Only the final record may fail its checksum and still be treated as torn. A bad record
      // with bytes after it is damage.
      if (last) {
        out.torn_tail = true;
        break;
      }
      return damaged(path, pos, "fails its checksum");
    }
    // A record whose checksum matches but whose payload does not decode is damage, even when it is
    // the last one.
    if (!decode_payload(payload, rec)) return damaged(path, pos, "does not decode");
    // Sequence numbers must rise strictly. A repeated or lower one is reported as damage.
    if (!out.records.empty() && rec.seq <= out.records.back().seq)
      return damaged(path, pos, "has sequence number " + std::to_string(rec.seq) + " after " +
                                    std::to_string(out.records.back().seq));
    out.records.push_back(std::move(rec));
    pos += kFrameBytes + len;
    out.valid_bytes = pos;
  }
  return out;
}

util::Result<DocLogContents> read_doc_log(std::string_view db, std::string_view table) {
  const std::string path = doc_log_path(db, table);
  // A missing file gives valid_bytes 0, so a later DocLog::open writes a new header.
  if (!util::path_exists(path)) return DocLogContents{};
  QM_ASSIGN_OR_RETURN(std::string bytes, util::read_file(path));
  return decode_doc_log(bytes, path);
}

util::Status cut_doc_log(std::string_view db, std::string_view table) {
  const std::string path = doc_log_path(db, table);
  if (!util::path_exists(path)) return util::Status::ok();
  // Keeps exactly the header bytes. Any records past them are discarded.
  if (::truncate(path.c_str(), static_cast<off_t>(kHeaderBytes)) != 0)
    return util::os_err(errno, path, util::os_error_text(errno));
  return util::Status::ok();
}

util::Result<std::unique_ptr<DocLog>> DocLog::open(std::string_view db, std::string_view table, uint64_t valid_bytes) {
  const std::string dir = wal_dir(db, table);
  QM_RETURN_IF_ERROR(util::create_dir_all(dir));
  const std::string path = doc_log_path(db, table);
  const bool existed = util::path_exists(path);
  // O_APPEND makes every write land at the current end, which is the cut-off point set just below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return util::os_err(errno, path, util::os_error_text(errno));
  // Owning the descriptor before the truncation steps means the destructor closes it on every
  // error return below.
  std::unique_ptr<DocLog> log(new DocLog(path, fd));
  // A torn tail (or a torn header) goes before the first append, so that the next record stands alone.
  if (valid_bytes < kHeaderBytes) {
    if (::ftruncate(fd, 0) != 0) return util::os_err(errno, path, util::os_error_text(errno));
    QM_RETURN_IF_ERROR(util::write_fd_all(fd, doc_log_header(), path));
    if (!util::SkipSyncs::active() && ::fdatasync(fd) != 0) return util::os_err(errno, path, util::os_error_text(errno));
  } else if (::ftruncate(fd, static_cast<off_t>(valid_bytes)) != 0) {
    return util::os_err(errno, path, util::os_error_text(errno));
  }
  // A log created here also needs its directory entry on disk.
  if (!existed) QM_RETURN_IF_ERROR(util::fsync_path(dir));
  return log;
}

DocLog::~DocLog() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status DocLog::append(uint64_t seq, std::string_view framed) {
  std::lock_guard lock(mu_);
  // Once a write has failed, every later append returns that stored error without writing.
  if (failed_) return *failed_;
  if (auto st = util::write_fd_all(fd_, framed, path_); !st.is_ok()) {
    // A short write leaves a torn record: no later record may follow it in this process.
    failed_ = st.detail();
    return st;
  }
  // Records the seq only after the whole frame is written, so sync_through never covers a partial
  // record.
  appended_ = seq;
  return util::Status::ok();
}

util::Status DocLog::sync_through(uint64_t seq) {
  std::unique_lock lock(mu_);
  // Loops because the leader's target may predate the caller's seq; a follower that wakes still
  // short of seq runs again.
  while (synced_ < seq) {
    if (failed_) return *failed_;
    if (syncing_) {
      // Followers wait for the leader's notify_all instead of issuing their own fdatasync.
      synced_cv_.wait(lock);
      continue;
    }
    // The leader: one fdatasync for every record appended so far, whoever waits for them.
    syncing_ = true;
    // Captured before unlocking. Records appended during the sync are not counted as synced by
    // this round.
    const uint64_t target = appended_;
    lock.unlock();
    const int rc = ::fdatasync(fd_);
    // errno is saved at once, before relocking can change it.
    const int e = errno;
    lock.lock();
    syncing_ = false;
    // Counts every attempt, failed ones included.
    ++syncs_;
    if (rc != 0) {
      // The error is kept. The waiting followers, and every later append and sync, return it.
      failed_ = util::os_err(e, path_, util::os_error_text(e));
    } else {
      // max keeps synced_ from going backwards if reset() raised it while the lock was released.
      synced_ = std::max(synced_, target);
    }
    synced_cv_.notify_all();
  }
  return util::Status::ok();
}

util::Status DocLog::reset() {
  std::lock_guard lock(mu_);
  if (failed_) return *failed_;
  // Because of O_APPEND, the next append goes right after the header.
  if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes)) != 0) return util::os_err(errno, path_, util::os_error_text(errno));
  // Everything appended is covered by the manifest: nothing is left to sync.
  synced_ = appended_;
  return util::Status::ok();
}

uint64_t DocLog::appended_seq() const {
  // Locked because append and sync_through update these counters from other threads.
  std::lock_guard lock(mu_);
  return appended_;
}

uint64_t DocLog::synced_seq() const {
  std::lock_guard lock(mu_);
  return synced_;
}

uint64_t DocLog::sync_count() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

}  // namespace quelmar::storage
