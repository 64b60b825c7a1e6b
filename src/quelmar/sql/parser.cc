#include "quelmar/sql/parser.h"

#include "quelmar/sql/parser_internal.h"

namespace quelmar::sql {
namespace {

using util::err;
using util::Result;

// A single name word, lower-cased, or `message`.
Result<std::string> name_word(TokenCursor& cur, const char* message) {
  if (!cur.at(TokenKind::Ident)) return err(message);
  std::string name = lower_ascii(cur.peek().text);
  cur.advance();
  return name;
}

Result<Stmt> parse_drop(TokenCursor& cur) {
  if (cur.accept_word("TABLE")) {
    QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "table name after DROP TABLE"));
    return Stmt{DropTable{std::move(name)}};
  }
  cur.advance();  // MATERIALIZED
  QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
  QM_ASSIGN_OR_RETURN(std::string name,
                      name_word(cur, "materialized view name after DROP MATERIALIZED VIEW"));
  return Stmt{DropMaterializedView{std::move(name)}};
}

Result<Stmt> parse_show(TokenCursor& cur) {
  if (cur.accept_word("TABLES")) return Stmt{ShowTables{}};
  if (cur.accept_word("INDEX") || cur.accept_word("INDEXES")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("FROM"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    return Stmt{ShowIndexes{std::move(q.table)}};
  }
  if (cur.accept_word("CREATE")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    return Stmt{ShowCreateTable{std::move(q.table)}};
  }
  if (cur.accept_word("MATERIALIZED")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("VIEWS"));
    return Stmt{ShowMaterializedViews{}};
  }
  return err("expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW");
}

Result<Stmt> parse_alter(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
  QM_ASSIGN_OR_RETURN(std::string table, name_word(cur, "table name after ALTER TABLE"));
  if (cur.accept_word("ALTER")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("COLUMN"));
    QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "column name after ALTER COLUMN"));
    QM_RETURN_IF_ERROR(cur.expect_ident("TYPE"));
    QM_ASSIGN_OR_RETURN(std::string type_text, cur.parse_type_at());
    const bool rewrite = cur.accept_word("REWRITE");
    return Stmt{AlterColumnType{std::move(table), std::move(column), std::move(type_text), rewrite}};
  }
  QM_RETURN_IF_ERROR(cur.expect_ident("SET"));
  QM_RETURN_IF_ERROR(cur.expect_ident("SEGMENT_WORKERS"));
  if (!cur.accept(TokenKind::Eq)) return err("ALTER TABLE SET SEGMENT_WORKERS requires =");
  if (!cur.at(TokenKind::Integer)) return err("segment worker count after =");
  const uint32_t count = cur.peek().integer;
  cur.advance();
  return Stmt{AlterSegmentWorkers{std::move(table), count}};
}

Result<Stmt> parse_create_table(TokenCursor& cur) {
  QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
  CreateTable stmt;
  stmt.table = std::move(q.table);
  stmt.namespace_name = std::move(q.namespace_name);
  if (cur.accept(TokenKind::LParen)) {
    while (true) {
      QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "expected column name in CREATE TABLE"));
      std::string type_text = "TEXT";
      if (cur.at(TokenKind::Ident)) {
        type_text = cur.peek().text;
        cur.advance();
        cur.consume_type_precision(type_text);
      }
      stmt.columns.emplace_back(std::move(column), std::move(type_text));
      if (cur.accept(TokenKind::Comma)) continue;
      if (cur.accept(TokenKind::RParen)) break;
      return err("expected ',' or ')' in CREATE TABLE column list");
    }
  }
  if (cur.accept_word("USING")) {
    // A non-word after USING is consumed with it and leaves the default mode.
    if (cur.at(TokenKind::Ident)) stmt.using_ = cur.peek().text;
    cur.advance();
  }
  return Stmt{std::move(stmt)};
}

Result<Stmt> parse_create_index(TokenCursor& cur) {
  CreateIndex stmt;
  if (!cur.at(TokenKind::Ident)) return err("index name after CREATE INDEX");
  stmt.name = cur.peek().text;
  cur.advance();
  if (!cur.accept_word("ON")) return err("CREATE INDEX requires ON table");
  QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
  stmt.table = std::move(q.table);
  if (!cur.accept(TokenKind::LParen)) return err("CREATE INDEX requires (column)");
  if (!cur.at(TokenKind::Ident)) return err("column name in CREATE INDEX");
  stmt.column = cur.peek().text;
  cur.advance();
  if (!cur.accept(TokenKind::RParen)) return err("CREATE INDEX missing closing paren");
  if (cur.accept_word("USING") && cur.at(TokenKind::Ident)) {
    stmt.using_ = cur.peek().text;
    cur.advance();
  }
  return Stmt{std::move(stmt)};
}

Result<Stmt> parse_create_view(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
  QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "materialized view name"));
  QM_RETURN_IF_ERROR(cur.expect_ident("AS"));
  QM_ASSIGN_OR_RETURN(SelectStmt select, parse_select_at(cur));
  return Stmt{CreateMaterializedView{std::move(name), std::move(select)}};
}

Result<Stmt> parse_query(TokenCursor& cur) {
  const bool stream = cur.accept_word("STREAM");
  const bool explain = cur.accept_word("EXPLAIN");
  SelectStmt select;
  if (cur.at_word("SELECT")) {
    QM_ASSIGN_OR_RETURN(select, parse_select_at(cur));
  } else if (cur.accept_word("WITH")) {
    std::vector<Cte> ctes;
    while (true) {
      QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "CTE name after WITH"));
      if (!cur.accept_word("AS") || !cur.accept(TokenKind::LParen)) return err("CTE requires AS (<select>)");
      QM_ASSIGN_OR_RETURN(SelectStmt body, parse_select_at(cur));
      if (!cur.accept(TokenKind::RParen)) return err("CTE missing closing ')'");
      ctes.emplace_back(std::move(name), std::move(body));
      if (!cur.accept(TokenKind::Comma)) break;
    }
    if (!cur.at_word("SELECT")) return err("WITH requires a trailing SELECT");
    QM_ASSIGN_OR_RETURN(select, parse_select_at(cur));
    select.ctes = std::move(ctes);
  } else {
    return err(stream ? "STREAM requires a SELECT statement" : "EXPLAIN requires a SELECT statement");
  }
  select.stream = select.stream || stream;
  select.explain = select.explain || explain;
  return Stmt{Select{std::move(select)}};
}

// The statement that begins at the cursor's word, or none when the word begins no statement (the
// cursor is then left where it was).
Result<std::optional<Stmt>> parse_statement(TokenCursor& cur) {
  const Token& t = cur.peek();
  const std::string& w = t.text;
  std::optional<Result<Stmt>> r;
  if (w == "DROP") {
    if (!cur.at_word("TABLE", 1) && !cur.at_word("MATERIALIZED", 1)) return std::optional<Stmt>{};
    cur.advance();
    r = parse_drop(cur);
  } else if (w == "SHOW") {
    cur.advance();
    r = parse_show(cur);
  } else if (w == "DESC" || w == "DESCRIBE") {
    cur.advance();
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    r = Stmt{Describe{std::move(q.table)}};
  } else if (w == "ALTER") {
    cur.advance();
    r = parse_alter(cur);
  } else if (w == "CREATE") {
    if (cur.at_word("TABLE", 1)) {
      cur.advance(2);
      r = parse_create_table(cur);
    } else if (cur.at_word("INDEX", 1)) {
      cur.advance(2);
      r = parse_create_index(cur);
    } else if (cur.at_word("MATERIALIZED", 1)) {
      cur.advance(2);
      r = parse_create_view(cur);
    } else {
      return std::optional<Stmt>{};
    }
  } else if (w == "REFRESH") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("MATERIALIZED"));
    QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
    QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "materialized view name after REFRESH"));
    r = Stmt{RefreshMaterializedView{std::move(name)}};
  } else if (w == "COMPACT") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
    QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "table name after COMPACT TABLE"));
    r = Stmt{CompactTable{std::move(name), cur.accept_word("FULL")}};
  } else if (w == "DELETE") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("FROM"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    Delete del{std::move(q.table), std::nullopt};
    if (cur.accept_word("WHERE")) {
      QM_ASSIGN_OR_RETURN(del.where_clause, parse_predicate(cur));
    }
    r = Stmt{std::move(del)};
  } else if (w == "STREAM" || w == "EXPLAIN" || w == "SELECT" || w == "WITH") {
    r = parse_query(cur);
  } else {
    return std::optional<Stmt>{};
  }
  if (!r->is_ok()) return util::Error{r->message()};
  return std::optional<Stmt>{std::move(*r).value()};
}

}  // namespace

util::Result<std::vector<Stmt>> parse(std::string_view text) {
  const std::vector<Token> tokens = tokenize(text);
  TokenCursor cur(tokens);
  std::vector<Stmt> out;
  while (!cur.at(TokenKind::Eof)) {
    if (cur.at(TokenKind::Ident)) {
      QM_ASSIGN_OR_RETURN(std::optional<Stmt> stmt, parse_statement(cur));
      if (stmt) {
        out.push_back(std::move(*stmt));
        continue;
      }
    }
    // Semicolons, stray punctuation and words that begin no statement are passed over.
    cur.advance();
  }
  return out;
}

util::Result<WherePred> parse_where_predicate(std::string_view text) {
  const std::vector<Token> tokens = tokenize(text);
  TokenCursor cur(tokens);
  if (cur.at(TokenKind::Eof)) return util::err("empty filter: expected a predicate such as year = 2020");
  QM_ASSIGN_OR_RETURN(WherePred predicate, parse_predicate(cur));
  if (!cur.at(TokenKind::Eof)) {
    const Token& t = cur.peek();
    const std::string what = t.text.empty() ? std::string("token") : "'" + t.text + "'";
    return util::err("unexpected " + what + " after the filter predicate");
  }
  return predicate;
}

util::Result<SelectStmt> parse_select_stmt(const std::vector<Token>& tokens, size_t& cursor) {
  TokenCursor cur(tokens, cursor);
  QM_ASSIGN_OR_RETURN(SelectStmt select, parse_select_at(cur));
  cursor = cur.pos();
  return select;
}

}  // namespace quelmar::sql
