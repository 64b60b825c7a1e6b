#include "quelmar/util/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

DirLock::~DirLock() {
  // Closing the descriptor releases the lock; the file stays for the next opener.
  if (fd_ >= 0) ::close(fd_);
}

DirLock::DirLock(DirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<DirLock> DirLock::acquire(const std::string& dir) {
  const std::string path = join_path(dir, kDirLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string message = e == EWOULDBLOCK
                              ? "database directory " + dir + " is in use by process " + holder_pid(fd)
                              : os_error_text(e);
    ::close(fd);
    return err(std::move(message));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is advice for a refused opener; failing to write it does not weaken the lock.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DirLock(fd);
}

}  // namespace quelmar::util
