#include "quelmar/persist/search_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quelmar/storage/layout.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"

namespace quelmar::persist {

namespace {

// True when the file is non-empty and its last byte is not a line feed: a torn append. The next record
// then starts on a fresh line so that it is not glued to the broken one and lost with it.
bool ends_mid_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool torn = false;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, end - 1) == 1) torn = last != '\n';
  }
  ::close(fd);
  return torn;
}

}  // namespace

std::string search_log_path(std::string_view db, std::string_view table) {
  return util::join_path(storage::table_dir(db, table), storage::kSearchLogFile);
}

void append_search_log(std::string_view db, std::string_view table, const core::ProvenanceRecord& record) {
  std::string line;
  try {
    line = util::dump_compact(core::to_json(record));
  } catch (...) {
    return;
  }
  const std::string path = search_log_path(db, table);
  if (ends_mid_line(path)) line.insert(line.begin(), '\n');
  line.push_back('\n');
  // The table directory is never created here: a search of a table that is not on disk leaves no file.
  (void)util::append_file(path, line, /*sync=*/false);
}

util::Result<std::vector<core::ProvenanceRecord>> read_search_log(std::string_view db, std::string_view table,
                                                                  size_t limit) {
  const std::string path = search_log_path(db, table);
  auto text = util::read_file(path);
  if (!text.is_ok()) {
    if (!util::path_exists(path)) return std::vector<core::ProvenanceRecord>{};
    return util::err(text.message());
  }
  std::vector<core::ProvenanceRecord> entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto json = util::parse_json(line);
    if (!json.is_ok()) continue;
    auto record = core::provenance_from_json(*json);
    if (record.is_ok()) entries.push_back(std::move(record).value());
  }
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<ptrdiff_t>(limit));
  return entries;
}

}  // namespace quelmar::persist
