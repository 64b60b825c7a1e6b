#include "quelmar/util/dir_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelmar/util/files.h"

namespace quelmar::util {

namespace {

// The pid the holder wrote, or "unknown" while it has not written one yet.
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid.push_back(buf[i]);
  return pid.empty() ? "unknown" : pid;
}

// The descriptors of the locks this process holds. A forked child closes its copies before it runs any
// other code (a flock lock is shared by every copy of its descriptor).
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::vector<int>& held_fds() {
  static auto* fds = new std::vector<int>();
  return *fds;
}

// Runs in the child on the thread that forked, which locked the mutex before the fork.
void close_held_in_child() {
  for (const int fd : held_fds()) ::close(fd);
  held_fds().clear();
  held_mutex().unlock();
}

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { held_mutex().lock(); }, [] { held_mutex().unlock(); }, close_held_in_child);
  });
}

void release(int fd, int owner_pid) {
  // In a forked child the descriptor was closed at the fork; its number may name another file now.
  if (fd < 0 || owner_pid != ::getpid()) return;
  {
    std::lock_guard<std::mutex> guard(held_mutex());
    auto& fds = held_fds();
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  }
  // Closing the descriptor releases the lock; the file stays for the next opener.
  ::close(fd);
}

}  // namespace

DirLock::DirLock(int fd) : fd_(fd), owner_pid_(::getpid()) {
  register_fork_handlers();
  std::lock_guard<std::mutex> guard(held_mutex());
  held_fds().push_back(fd);
}

DirLock::~DirLock() { release(fd_, owner_pid_); }

DirLock::DirLock(DirLock&& other) noexcept : fd_(other.fd_), owner_pid_(other.owner_pid_) { other.fd_ = -1; }

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release(fd_, owner_pid_);
    fd_ = other.fd_;
    owner_pid_ = other.owner_pid_;
    other.fd_ = -1;
  }
  return *this;
}

Result<DirLock> DirLock::acquire(const std::string& dir, uint64_t wait_ms) {
  const std::string path = join_path(dir, kDirLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_err(errno, path, os_error_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::milliseconds(5);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    const auto now = std::chrono::steady_clock::now();
    if (e == EWOULDBLOCK && now < deadline) {
      // Short writers let go soon: poll, backing off to a tenth of a second.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      continue;
    }
    std::string waited;
    if (wait_ms > 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, " (waited %.1f s)", static_cast<double>(wait_ms) / 1000.0);
      waited = buf;
    }
    Error error = e == EWOULDBLOCK ? err(ErrorCode::kBusy, "database directory " + dir + " is in use by process " +
                                                               holder_pid(fd) + waited)
                                   : os_err(e, path, os_error_text(e));
    ::close(fd);
    return error;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is advice for a refused opener; failing to write it does not weaken the lock.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DirLock(fd);
}

}  // namespace quelmar::util
