// One writer per database directory: an advisory lock on a lock file inside it, held for as long as the
// engine that opened the directory lives. The holder's process id is written into the file so that a
// refused opener can name it. The lock belongs to the process that took it: a child made by fork() closes
// its copy of the descriptor at once, so it never holds the lock nor keeps it after the parent let go.
#pragma once

#include <cstdint>
#include <string>

#include "quelmar/util/status.h"

namespace quelmar::util {

inline constexpr const char* kDirLockFile = ".quelmar.lock";

class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Takes the lock of directory `dir` (which must exist), waiting up to `wait_ms` for another process to
  // let go of it. Still held after that: "database directory {dir} is in use by process {pid}" (pid
  // "unknown" when the file names none), with how long it waited.
  static Result<DirLock> acquire(const std::string& dir, uint64_t wait_ms = 0);

  bool held() const { return fd_ >= 0; }

 private:
  explicit DirLock(int fd);
  int fd_ = -1;
  int owner_pid_ = 0;
};

}  // namespace quelmar::util
