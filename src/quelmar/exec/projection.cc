// The output columns of a returned page.
#include <algorithm>
#include <unordered_set>

#include "quelmar/exec/field_check.h"
#include "quelmar/exec/select.h"
#include "quelmar/search/snippets.h"

namespace quelmar::exec {
namespace {

// Snippet length used when the SELECT gives no highlight length of its own.
constexpr size_t kDefaultSnippetLength = 160;

// Takes the vector by value, so callers can move a freshly built vector into the column without
// copying it.
template <typename T>
SqlProjectedColumn column_of(std::vector<T> values) {
  SqlProjectedColumn c;
  c.values = std::move(values);
  return c;
}

// A column no document has and no declaration names is a typo, not a column of empty values. The page's
// documents settle most columns; otherwise the table's rows are scanned until one holds it.
util::Status check_projected_column(search::DagRunner& engine, const std::string& table,
                                    const sql::SelectExpr::Column& column, const ColumnTypes& types,
                                    const DocsById& docs, bool highlight) {
  const std::string& name = column.name;
  // Under highlight, "snippet" is produced at the end of project_retrieval_columns, so it needs no
  // document or declaration to back it.
  if (highlight && name == "snippet") return util::Status::ok();
  // One page document holding the key is enough; field_known, which may scan the table, runs only
  // when none of them do.
  for (const auto& [id, doc] : docs)
    if (doc.metadata.count(name)) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(const bool known, field_known(engine, table, name, types));
  if (known) return util::Status::ok();
  return util::err("binding error at position " + std::to_string(column.pos.at) + ": unknown column " + name +
                   " (no document of " + table + " has it and the table does not declare it)");
}

}  // namespace

// Walks an expression depth-first and records each column it references once, in first-seen order.
// id and score are left out because they come from the id and score vectors, not from stored
// documents. Literals add nothing.
void collect_columns(const sql::Expr& expr, std::vector<std::string>& out) {
  if (const auto* c = std::get_if<sql::Expr::Column>(&expr.node)) {
    if (c->name != "id" && c->name != "score" && std::find(out.begin(), out.end(), c->name) == out.end())
      out.push_back(c->name);
  } else if (const auto* f = std::get_if<sql::Expr::Func>(&expr.node)) {
    for (const sql::Expr& a : f->args) collect_columns(a, out);
  }
}

util::Result<std::vector<std::pair<std::string, SqlProjectedColumn>>> project_retrieval_columns(
    search::DagRunner& engine, const std::string& table, const sql::SelectStmt& select, const std::string& query,
    const std::vector<core::DocId>& ids, const std::vector<float>& scores, const ColumnTypes& types, int64_t now) {
  // Only decides whether documents must be fetched. Duplicates here are harmless. A star needs
  // "text", so it forces a fetch.
  std::vector<std::string> needed;
  for (const sql::SelectExpr& item : select.projection) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
      needed.push_back("text");
    } else if (const auto* c = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      if (c->name != "id" && c->name != "score") needed.push_back(c->name);
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expr>(&item.node)) {
      collect_columns(e->expr, needed);
    }
  }
  DocsById docs;
  // A projection of only id and score, without highlight, skips the document fetch entirely.
  if (!needed.empty() || select.highlight) {
    QM_RETURN_IF_ERROR(fetch_docs_by_id(engine, table, ids, docs));
  }
  // Runs after the fetch so the page's documents can settle most names. Only plain column items
  // are checked here; names used inside expressions are not.
  for (const sql::SelectExpr& item : select.projection) {
    if (const auto* c = std::get_if<sql::SelectExpr::Column>(&item.node))
      QM_RETURN_IF_ERROR(check_projected_column(engine, table, *c, types, docs, select.highlight));
  }
  // Null for an id with no fetched document. Every consumer below turns that into an empty string
  // or a row without text and metadata.
  auto doc_of = [&](core::DocId id) -> const core::StoredDoc* {
    const auto it = docs.find(id);
    return it == docs.end() ? nullptr : &it->second;
  };
  // Rebuilt on each call. An id whose document is missing gets an empty string.
  auto texts = [&]() {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const core::DocId id : ids) {
      const core::StoredDoc* d = doc_of(id);
      out.push_back(d != nullptr ? d->text : std::string());
    }
    return out;
  };

  std::vector<std::pair<std::string, SqlProjectedColumn>> columns;
  std::unordered_set<std::string> produced;
  // The first item to produce an output name wins. A later item with the same name is skipped and
  // its make is never run. For example, in SELECT *, id the star already produced "id", so the
  // second id adds nothing.
  auto add = [&](const std::string& name, auto make) {
    if (!produced.insert(name).second) return;
    columns.emplace_back(name, make());
  };

  for (const sql::SelectExpr& item : select.projection) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
      add("id", [&] { return column_of(ids); });
      add("score", [&] { return column_of(scores); });
      add("text", [&] { return column_of(texts()); });
    } else if (const auto* c = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      const std::string name = *item.output_name();
      if (c->name == "id") {
        add(name, [&] { return column_of(ids); });
      } else if (c->name == "score") {
        add(name, [&] { return column_of(scores); });
      } else if (c->name == "text") {
        add(name, [&] { return column_of(texts()); });
      } else {
        // Metadata values are emitted as their raw stored text. A document without the key gives
        // an empty string.
        add(name, [&] {
          std::vector<std::string> out;
          out.reserve(ids.size());
          for (const core::DocId id : ids) {
            std::string value;
            if (const core::StoredDoc* d = doc_of(id)) {
              const auto it = d->metadata.find(c->name);
              if (it != d->metadata.end()) value = it->second;
            }
            out.push_back(std::move(value));
          }
          return column_of(std::move(out));
        });
      }
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expr>(&item.node)) {
      // Each row carries its id and score, plus its text and metadata when the document was
      // fetched. A null result is written as an empty string.
      add(*item.output_name(), [&] {
        std::vector<std::string> out;
        out.reserve(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
          EvalRow row;
          row.id = ids[i];
          row.score = scores[i];
          if (const core::StoredDoc* d = doc_of(ids[i])) {
            row.text = &d->text;
            row.metadata = &d->metadata;
          }
          out.push_back(eval_expr(e->expr, row, types, now).as_string().value_or(""));
        }
        return column_of(std::move(out));
      });
    } else {
      // Only star, column and expression items are handled here; anything else is rejected.
      return util::err("aggregates require GROUP BY (analytics path)");
    }
  }

  // Appended even when the select list already produced a "snippet" column: as a later entry it is the
  // one a name-keyed view of the columns shows.
  if (select.highlight) {
    // The lambda is invoked at once, so the query terms and the tokenizer are resolved once per
    // page, not once per row.
    columns.emplace_back("snippet", [&] {
      const sparse::TokenizerKind tokenizer = engine.tokenizer(table);
      const search::QueryTerms terms = search::snippet_query_tokens(query, tokenizer);
      const size_t length = select.highlight_len ? *select.highlight_len : kDefaultSnippetLength;
      std::vector<std::string> out;
      out.reserve(ids.size());
      for (const core::DocId id : ids) {
        const core::StoredDoc* d = doc_of(id);
        out.push_back(d != nullptr ? search::generate_snippet(d->text, terms, length, "<em>", "</em>", tokenizer)
                                  : std::string());
      }
      return column_of(std::move(out));
    }());
  }
  return columns;
}

}  // namespace quelmar::exec
