/*
 * Maps a whole file read-only into memory and owns the mapping. open runs the open, fstat and mmap
 * sequence and returns the view. The destructor and move assignment unmap it. A moved-from object
 * is left with a null pointer and a zero size, so only the object that received the mapping unmaps
 * it.
 */
#include "quelmar/util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quelmar/util/files.h"

namespace quelmar::util {

MappedFile::~MappedFile() {
  // An empty file is never mapped, so a zero size means there is nothing to unmap.
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr && size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Result<MappedFile> MappedFile::open(const std::string& path, bool will_need) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_err(errno, path, os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, because close can overwrite it.
    int e = errno;
    ::close(fd);
    return os_err(e, path, os_error_text(e));
  }
  MappedFile m;
  // mmap rejects a zero length, so an empty file skips the mapping and comes back as the default
  // null, zero-size view.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return os_err(e, path, os_error_text(e));
    }
    m.data_ = static_cast<const uint8_t*>(p);
    m.size_ = static_cast<size_t>(st.st_size);
    if (will_need) ::madvise(p, m.size_, MADV_WILLNEED);
  }
  ::close(fd);
  return m;
}

}  // namespace quelmar::util
