// Any bytes as "flush.jsonl" and as "compaction.jsonl", read by the log readers from disk: a read returns
// an error or at most one record per line (a last line without its line feed counts when it is a whole
// record), and each record written again parses back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quelmar/storage/wal.h"

using namespace quelmar::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quelmar::fuzz::as_text(data, size);
  const std::string& db = quelmar::fuzz::scratch_dir();
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                       (!text.empty() && text.back() != '\n' ? 1 : 0);

  quelmar::fuzz::put_file(flush_log_path(db, "t"), text);
  if (auto flushes = read_flushes(db, "t")) {
    FUZZ_CHECK(flushes->size() <= lines);
    for (const auto& r : *flushes) {
      auto back = parse_flush_record(flush_record_line(r));
      FUZZ_CHECK(back.is_ok() && *back == r);
    }
  }
  quelmar::fuzz::put_file(compaction_log_path(db, "t"), text);
  if (auto compactions = read_compactions(db, "t")) {
    FUZZ_CHECK(compactions->size() <= lines);
    for (const auto& r : *compactions) {
      auto back = parse_compaction_record(compaction_record_line(r));
      FUZZ_CHECK(back.is_ok() && *back == r);
    }
  }
  return 0;
}
