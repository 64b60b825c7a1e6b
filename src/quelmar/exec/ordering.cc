// Row-level steps of the retrieval and scan paths: fetching documents, WHERE over fetched documents,
// ORDER BY on metadata or a function, and DISTINCT.
#include <algorithm>
#include <set>

#include "quelmar/core/typed_values.h"
#include "quelmar/exec/predicates.h"
#include "quelmar/exec/select.h"
#include "quelmar/util/numbers.h"

namespace quelmar::exec {
namespace {

// Builds the row an expression is evaluated on. A document missing from docs leaves text and
// metadata unset, so expressions then see only the id and the score.
EvalRow row_of(core::DocId id, float score, const DocsById& docs) {
  EvalRow row;
  row.id = id;
  row.score = score;
  if (const auto it = docs.find(id); it != docs.end()) {
    row.text = &it->second.text;
    row.metadata = &it->second.metadata;
  }
  return row;
}

// A missing document and a missing field both give the empty string, so such rows sort and
// deduplicate together with rows whose value really is empty.
std::string metadata_or_empty(const DocsById& docs, core::DocId id, const std::string& name) {
  const auto it = docs.find(id);
  if (it == docs.end()) return {};
  const auto field = it->second.metadata.find(name);
  return field == it->second.metadata.end() ? std::string() : field->second;
}

}  // namespace

// Reduces the engine's typed column specs to their base types, the form that predicates and
// ordering compare with.
util::Result<ColumnTypes> declared_column_types(search::DagRunner& engine, const std::string& table) {
  QM_ASSIGN_OR_RETURN(const core::TypedColumns typed, engine.column_types_for(table));
  ColumnTypes out;
  // Of two entries with one name the later wins.
  for (const auto& [name, spec] : typed) out.insert_or_assign(name, spec.base);
  return out;
}

util::Status fetch_docs_by_id(search::DagRunner& engine, const std::string& table,
                              const std::vector<core::DocId>& ids, DocsById& docs) {
  // Cleared first so that a reused map never keeps documents from an earlier fetch.
  docs.clear();
  if (ids.empty()) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(search::FetchedDocs fetched, engine.fetch_documents(table, ids));
  docs.reserve(fetched.size());
  for (auto& [id, doc] : fetched)
    if (doc) docs.try_emplace(id, std::move(*doc));
  return util::Status::ok();
}

util::Status filter_candidates_by_where(search::DagRunner& engine, const std::string& table,
                                        const sql::WherePred& predicate, core::CandidateSet& candidates,
                                        int64_t now) {
  // Returns before loading types or fetching anything when no candidate is left to filter.
  if (candidates.empty()) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(const ColumnTypes types, declared_column_types(engine, table));
  QM_ASSIGN_OR_RETURN(search::FetchedDocs fetched, engine.fetch_documents(table, candidates.ids));
  core::DocMetadataById metadata;
  metadata.reserve(fetched.size());
  for (auto& [id, doc] : fetched)
    if (doc) metadata.try_emplace(id, std::move(doc->metadata));
  // Candidates whose document was not fetched get no metadata entry, so
  // filter_candidates_with_docs drops them.
  filter_candidates_with_docs(predicate, candidates, metadata, types, now);
  return util::Status::ok();
}

void order_by_metadata_sort(core::CandidateSet& candidates, const sql::OrderBy& order_by, const DocsById& docs,
                            const ColumnTypes& types, int64_t now) {
  const size_t n = candidates.size();
  // Zero or one candidate is already in order.
  if (n < 2) return;
  std::vector<std::string> keys(n);
  std::vector<core::ColumnType> key_types(n, core::ColumnType::Text);
  for (size_t i = 0; i < n; ++i) {
    const core::DocId id = candidates.ids[i];
    // A function key is evaluated per row and takes its type from the value. For example, a key
    // yielding integers puts 9 before 10 rather than comparing them as text.
    if (order_by.key) {
      const ScalarValue v = eval_expr(*order_by.key, row_of(id, candidates.scores[i], docs), types, now);
      keys[i] = v.as_string().value_or("");
      key_types[i] = value_kind_type(v);
    } else if (order_by.column == "id") {
      // Neither the id nor the document text is a metadata field, yet ordering by them must follow them.
      keys[i] = std::to_string(id);
      key_types[i] = core::ColumnType::Int;
    } else if (const auto doc = docs.find(id); order_by.column == "text" && doc != docs.end()) {
      keys[i] = doc->second.text;
    } else {
      keys[i] = metadata_or_empty(docs, id, order_by.column);
      const auto it = types.find(order_by.column);
      if (it != types.end()) key_types[i] = it->second;
    }
  }
  // One comparison type serves all rows, taken from the first candidate. A pair whose keys do not
  // parse as that type falls back to byte comparison.
  const core::ColumnType type = key_types[0];
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // stable_sort keeps the incoming order among equal keys. Descending negates each comparison
  // instead of reversing the result, so ties stay in their incoming order either way.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    core::Ordering o = core::typed_cmp(type, keys[a], keys[b]).value_or(core::bytes_cmp(keys[a], keys[b]));
    if (order_by.descending) o = static_cast<core::Ordering>(-static_cast<int>(o));
    return o == core::Ordering::Less;
  });
  candidates.reorder(order);
}

void apply_distinct(core::CandidateSet& candidates, const std::vector<sql::SelectExpr>& projection,
                    const DocsById& docs, const ColumnTypes& types, int64_t now) {
  // Two rows count as the same when every projected value prints alike as a string. The first such
  // row in candidate order is kept, and the survivors keep their relative order.
  std::set<std::vector<std::string>> seen;
  std::vector<size_t> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const core::DocId id = candidates.ids[i];
    const float score = candidates.scores[i];
    const auto doc = docs.find(id);
    const std::string text = doc == docs.end() ? std::string() : doc->second.text;
    std::vector<std::string> key;
    // With no projection the key is the id alone.
    if (projection.empty()) key.push_back(std::to_string(id));
    for (const sql::SelectExpr& item : projection) {
      // * includes the id, so it merges only rows that share an id.
      if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
        key.push_back(std::to_string(id));
        // Scores compare in their printed form, so two scores that print alike count as equal.
        key.push_back(util::format_f32_plain(score));
        key.push_back(text);
      } else if (const auto* c = std::get_if<sql::SelectExpr::Column>(&item.node)) {
        if (c->name == "id") {
          key.push_back(std::to_string(id));
        } else if (c->name == "score") {
          key.push_back(util::format_f32_plain(score));
        } else if (c->name == "text") {
          key.push_back(text);
        } else {
          key.push_back(metadata_or_empty(docs, id, c->name));
        }
      } else if (const auto* e = std::get_if<sql::SelectExpr::Expr>(&item.node)) {
        // An expression with no string value keys as the empty string.
        key.push_back(eval_expr(e->expr, row_of(id, score, docs), types, now).as_string().value_or(""));
      }
    }
    if (seen.insert(std::move(key)).second) kept.push_back(i);
  }
  candidates.reorder(kept);
}

}  // namespace quelmar::exec
