// File-system primitives with the durability rules of the database: whole-file replacement through a
// staging sibling, append-only logs, and read-only mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::util {

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// `path` with its last extension replaced by `ext` (added when it has none): "a/manifest.json" with
// "json.tmp" gives "a/manifest.json.tmp"; a leading dot of the file name does not start an extension.
std::string with_extension(std::string_view path, std::string_view ext);

// Last component and parent of a '/'-separated path.
std::string file_name(std::string_view path);
std::string parent_dir(std::string_view path);
std::string join_path(std::string_view dir, std::string_view name);

// Creates the directory and its missing parents (mode 0777 before the umask); existing is fine.
Status create_dir_all(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
Result<uint64_t> file_size(const std::string& path);

Result<std::string> read_file(const std::string& path);

// Writes `bytes` to the staging sibling (`path` with extension `staging_ext`), fsyncs it, renames it over
// `path` and fsyncs the directory. Readers see the old or the new file, never a mix. Parents are created.
Status replace_file(const std::string& path, std::string_view bytes, std::string_view staging_ext,
                    bool durable = true);

// Appends `bytes` (opened O_APPEND, created 0666); with `sync` the data is fsynced before returning.
Status append_file(const std::string& path, std::string_view bytes, bool sync);

// Writes all of `bytes` to an open descriptor (retrying short writes and EINTR); `path` names it in errors.
Status write_fd_all(int fd, std::string_view bytes, const std::string& path);

// While one lives on a thread, the file helpers called on that thread make no fsync (a database with
// durability "off"); scopes nest. Work handed to other threads carries the setting over explicitly.
class SkipSyncs {
 public:
  explicit SkipSyncs(bool skip = true);
  ~SkipSyncs();
  SkipSyncs(const SkipSyncs&) = delete;
  SkipSyncs& operator=(const SkipSyncs&) = delete;
  static bool active();

 private:
  bool previous_;
};

// fsync of a file or a directory by path.
Status fsync_path(const std::string& path);

Status remove_file(const std::string& path);           // missing is fine
Status remove_dir_all(const std::string& path);        // missing is fine
Status rename_path(const std::string& from, const std::string& to);

// Names of the entries of a directory (no "." or ".."), sorted by byte order.
Result<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace quelmar::util
