// Any text as a SQL statement against a small in-memory table: nothing may crash, and every retrieval
// result holds one value per returned row in every column.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "quelmar/exec/dispatch.h"

namespace {

using namespace quelmar;

// Five documents whose metadata covers edge values: the extreme signed 64-bit years, a non-numeric
// price "x", "1e308" and "nan", a timestamp with a negative year, the keys "id" and "text" in the
// fourth document, and a fifth document with empty text and no metadata. Each embedding has three
// components, the first being the document's index.
std::vector<core::IngestDoc> docs() {
  const char* texts[] = {"the cat sat on the mat", "dogs bark", "le chat dort", "cat cat", ""};
  const core::Metadata meta[] = {
      {{"lang", "en"}, {"year", "2020"}, {"price", "5"}, {"ts", "2024-03-15T10:20:30"}},
      {{"lang", "en"}, {"year", "-9223372036854775808"}, {"price", "x"}},
      {{"lang", "fr"}, {"year", "9223372036854775807"}, {"price", "1e308"}, {"ts", "-0099-01-01"}},
      {{"lang", "de"}, {"price", "nan"}, {"id", "7"}, {"text", "meta"}},
      {},
  };
  std::vector<core::IngestDoc> out;
  for (size_t i = 0; i < 5; ++i) {
    core::IngestDoc d;
    d.text = texts[i];
    d.metadata = meta[i];
    d.embedding = std::vector<float>{static_cast<float>(i), 1.0f, -0.5f};
    out.push_back(std::move(d));
  }
  return out;
}

const std::string& root() {
  // Made once per process by the static initializer and shared by every run; if mkdtemp fails the
  // session falls back to "/tmp".
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quelmar-exec-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

bool well_formed(const exec::SqlSearchResult& r) {
  if (r.ids.size() != r.scores.size()) return false;
  // An EXPLAIN's rows are the lines of its plan, without ids.
  const size_t rows = r.plan ? static_cast<size_t>(std::count(r.plan->begin(), r.plan->end(), '\n')) + 1 : r.ids.size();
  if (r.plan && !r.ids.empty()) return false;
  for (const auto& [name, column] : r.columns) {
    const size_t n = std::visit([](const auto& values) { return values.size(); }, column.values);
    if (n != rows) return false;
  }
  return true;
}

}  // namespace

// Each input gets a fresh engine with the same five documents, so a statement that changes the
// table cannot affect later inputs through it; only the directory from root() is shared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  search::DagRunner engine;
  (void)engine.add_documents("docs", docs());
  sql::Binder binder;
  exec::SqlSession session{engine, binder, root(), std::nullopt};
  const exec::SqlOutcome outcome = exec::execute_sql(session, text);
  // This file checks with __builtin_trap rather than FUZZ_CHECK, so a malformed result still stops
  // the run and reports the input.
  if (const auto* r = outcome.search(); r != nullptr && !well_formed(*r)) __builtin_trap();
  if (const auto* a = outcome.analytics(); a != nullptr && a->values.size() != a->group_keys.size()) __builtin_trap();
  return 0;
}
