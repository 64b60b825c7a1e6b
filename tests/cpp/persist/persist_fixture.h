// Shared helpers of the persistence tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "quelmar/persist/table_manifest.h"
#include "quelmar/util/files.h"
#include "test_dir.h"

namespace quelmar::persist {

// Sets (or unsets, with nullopt) an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::string& path, const std::string& text) {
  (void)util::create_dir_all(util::parent_dir(path));
  (void)util::replace_file(path, text, "tmp", false);
}

inline storage::TableManifestFile must_load_manifest(const std::string& db, const std::string& table) {
  auto m = storage::TableManifestFile::load(manifest_path(db, table));
  if (!m.is_ok()) return {};
  return *m;
}

}  // namespace quelmar::persist
