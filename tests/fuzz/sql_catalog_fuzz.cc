// Any bytes as "catalog.json": reading never crashes, and whatever reads is written back to text that
// reads as the same catalog.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelmar/sql/catalog_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelmar::sql;
  auto catalog = catalog_from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!catalog) return 0;
  auto again = catalog_from_json_text(catalog_to_json_text(*catalog));
  if (!again || again->size() != catalog->size()) __builtin_trap();
  for (const TableManifest* m : catalog->iter_tables()) {
    const TableManifest* other = again->get(m->name);
    if (other == nullptr || !(*other == *m)) __builtin_trap();
  }
  return 0;
}
