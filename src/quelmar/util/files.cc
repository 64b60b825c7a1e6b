/*
 * Wraps POSIX calls for the database's file work. Paths are '/'-separated strings, writes retry
 * short counts and EINTR, and each failure becomes an Error carrying errno and the path. Replace,
 * remove and rename bump a process-wide write epoch on exit, whether they succeed or fail, so
 * comparing write_epoch() before and after shows whether files changed. A thread-local flag set by
 * SkipSyncs scopes suppresses the fsyncs of fsync_path, replace_file and append_file on that
 * thread.
 */
#include "quelmar/util/files.h"
#include "quelmar/util/write_epoch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quelmar::util {
namespace {

// Bumped by replace_file, remove_file, remove_dir_all and rename_path.
std::atomic<uint64_t> g_write_epoch{0};

// Advances the write epoch when the change is over, whether it succeeded or not: a half-done change
// still makes what was read before it doubtful.
struct EpochAdvance {
  ~EpochAdvance() { g_write_epoch.fetch_add(1, std::memory_order_acq_rel); }
};

// Owns a descriptor so each early return closes it; release() gives up ownership so that
// close_checked can close it once and see the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The failure of the last system call on `path`, with its errno kept for the caller.
Error os_fail(const std::string& path, int e = errno) { return os_err(e, path, os_error_text(e)); }

// write may accept fewer bytes than asked, so the loop advances by each count. For example, 10000
// bytes accepted as 8192 then 1808 take two calls, and EINTR repeats the same call.
Status write_all(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::ok();
}

// The Fd is released before closing so its destructor never closes the number again; a close error
// is reported, except EINTR, which is taken as closed.
Status close_checked(Fd& fd, const std::string& path) {
  int f = fd.release();
  if (::close(f) != 0 && errno != EINTR) return os_fail(path);
  return Status::ok();
}

}  // namespace

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" gives "b", while "/" gives an empty name.
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a" gives "" (no parent), "/a" gives "/", and "a/b/" gives "a".
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return "";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string join_path(std::string_view dir, std::string_view name) {
  // An empty dir yields the name alone, so "" joined with "x" is "x", not "/x".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  const auto slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  std::string_view stem = name;
  const auto dot = name.rfind('.');
  // dot > 0 keeps a leading dot inside the stem: ".lock" with "tmp" gives ".lock.tmp", "a.b" gives
  // "a.tmp", and "a.b" with "" gives "a".
  if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  std::string out(path.substr(0, name_start));
  out.append(stem);
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

Status create_dir_all(const std::string& path) {
  // parent_dir gives "" for a bare file name, meaning the current directory, which needs no
  // creating.
  if (path.empty()) return Status::ok();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_fail(path, ec.value());
  return Status::ok();
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_fail(path);
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail(path);
  std::string out;
  struct stat st;
  // The size only reserves; reading continues until read returns 0, so a size that changed after
  // fstat does no harm.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
// Per thread, so a SkipSyncs on one thread leaves other threads' fsyncs in place.
thread_local bool t_skip_syncs = false;
}  // namespace

// Skipping is sticky inward: SkipSyncs(false) inside SkipSyncs(true) still skips, and each
// destructor restores the value it found.
SkipSyncs::SkipSyncs(bool skip) : previous_(t_skip_syncs) { t_skip_syncs = previous_ || skip; }
SkipSyncs::~SkipSyncs() { t_skip_syncs = previous_; }
bool SkipSyncs::active() { return t_skip_syncs; }

Status fsync_path(const std::string& path) {
  if (t_skip_syncs) return Status::ok();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail(path);
  if (::fsync(fd.get()) != 0) return os_fail(path);
  return Status::ok();
}

Status replace_file(const std::string& path, std::string_view bytes, std::string_view staging_ext,
                    bool durable) {
  // Declared first so the epoch advances on every return, the early error returns included.
  const EpochAdvance advance;
  durable = durable && !t_skip_syncs;
  const std::string dir = parent_dir(path);
  QM_RETURN_IF_ERROR(create_dir_all(dir));
  // The staging file sits in the same directory as path, so the rename below can replace path in
  // one step.
  const std::string staging = with_extension(path, staging_ext);
  // A failed write leaves nothing behind: the staging file would otherwise sit beside the table.
  auto fail = [&](Error e) {
    ::unlink(staging.c_str());
    return Status(std::move(e));
  };
  {
    Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return os_fail(staging);
    if (Status st = write_all(fd.get(), bytes, staging); !st.is_ok()) return fail(st.detail());
    // The data reaches disk before the rename, so after a crash the name never points at unwritten
    // contents.
    if (durable && ::fsync(fd.get()) != 0) return fail(os_fail(staging));
    if (Status st = close_checked(fd, staging); !st.is_ok()) return fail(st.detail());
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) return fail(os_fail(path));
  // The directory fsync makes the rename itself durable; "." stands in when path has no directory
  // part.
  if (durable) QM_RETURN_IF_ERROR(fsync_path(dir.empty() ? "." : dir));
  return Status::ok();
}

Status write_fd_all(int fd, std::string_view bytes, const std::string& path) { return write_all(fd, bytes, path); }

Status append_file(const std::string& path, std::string_view bytes, bool sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_fail(path);
  QM_RETURN_IF_ERROR(write_all(fd.get(), bytes, path));
  // sync is ignored inside a SkipSyncs scope; the close is checked either way.
  if (sync && !t_skip_syncs && ::fsync(fd.get()) != 0) return os_fail(path);
  return close_checked(fd, path);
}

Status remove_file(const std::string& path) {
  const EpochAdvance advance;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // A read-only file system refuses before it looks the name up: a file that is not there is gone.
    const int e = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Status::ok();
    return os_fail(path, e);
  }
  return Status::ok();
}

Status remove_dir_all(const std::string& path) {
  const EpochAdvance advance;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return os_fail(path, ec.value());
  return Status::ok();
}

Status rename_path(const std::string& from, const std::string& to) {
  const EpochAdvance advance;
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail(to);
  return Status::ok();
}

// Two readings that differ mean a replace, remove or rename finished in between.
uint64_t write_epoch() { return g_write_epoch.load(std::memory_order_acquire); }

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return os_fail(path);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir order depends on the file system; sorting makes listings repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quelmar::util
