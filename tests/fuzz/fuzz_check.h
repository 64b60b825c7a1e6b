// Shared by the decoder fuzz targets: a check that stops the run (and so reports the input) when a
// reader returns something its input cannot justify, and a scratch directory for readers that take a
// path rather than bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quelmar/util/files.h"

#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace quelmar::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One scratch directory per process, created on first use and removed at a normal exit (a crashing run
// leaves it, with the files of the input that crashed).
inline const std::string& scratch_dir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string* dir = [] {
    // Memory-backed when possible: these readers run thousands of times a second.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* path = new std::string(std::string(base) + "/quelmar_fuzz_XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) std::abort();
    std::atexit([] { (void)util::remove_dir_all(scratch_dir()); });
    return path;
  }();
  return *dir;
}

// Writes `bytes` to `path` (parent directories created), replacing what was there.
inline void put_file(const std::string& path, std::string_view bytes) {
  FUZZ_CHECK(util::create_dir_all(util::parent_dir(path)).is_ok());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

}  // namespace quelmar::fuzz
