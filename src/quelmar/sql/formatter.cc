#include "quelmar/sql/formatter.h"

#include "quelmar/sql/token_cursor.h"
#include "quelmar/util/numbers.h"

namespace quelmar::sql {
namespace {

template <typename T, typename F>
std::string join(const std::vector<T>& items, F&& render) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(items[i]);
  }
  return out;
}

}  // namespace

std::string format_select(const SelectStmt& s) {
  using util::format_f32_plain;
  std::vector<std::string> parts;
  parts.push_back("SELECT id");
  parts.push_back("FROM " + s.table);
  if (s.join) {
    parts.push_back("JOIN " + s.join->table + " ON " + s.table + "." + s.join->left_column + " = " +
                    s.join->table + "." + s.join->right_column);
  }
  if (s.sparse_query) {
    std::string args = "'" + *s.sparse_query + "'";
    if (s.sparse_k1) args += ", k1=" + format_f32_plain(*s.sparse_k1);
    if (s.sparse_b) args += ", b=" + format_f32_plain(*s.sparse_b);
    parts.push_back("SPARSE SEARCH body " + upper_ascii(s.sparse_method.value_or("bm25")) + "(" + args + ")");
  }
  if (s.vector_search) {
    std::string arg;
    if (s.vector_literal) arg = "[" + join(*s.vector_literal, format_f32_plain) + "]";
    else arg = "'" + s.vector_text.value_or("") + "'";
    parts.push_back("VECTOR SEARCH embedding ANN(" + arg + ")");
  }
  if (s.order_by) parts.push_back("ORDER BY " + s.order_by->column + (s.order_by->descending ? " DESC" : " ASC"));
  auto same = [](const std::string& x) { return x; };
  if (!s.group_by.empty()) parts.push_back("GROUP BY " + join(s.group_by, same));
  if (!s.facets.empty()) parts.push_back("FACETS (" + join(s.facets, same) + ")");
  for (const auto& [field, factor] : s.boosts) parts.push_back("BOOST(" + field + ", " + format_f32_plain(factor) + ")");
  if (s.decay) parts.push_back("DECAY(" + s.decay->field + ", half_life=" + format_f32_plain(s.decay->half_life) + ")");
  if (s.highlight) {
    parts.push_back(s.highlight_len ? "HIGHLIGHT(" + std::to_string(*s.highlight_len) + ")" : std::string("HIGHLIGHT"));
  }
  parts.push_back("LIMIT " + std::to_string(s.limit));
  if (s.offset != 0) parts.push_back("OFFSET " + std::to_string(s.offset));

  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

}  // namespace quelmar::sql
