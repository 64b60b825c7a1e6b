/*
 * parse lexes the text, binds parameters, then alternates between skipping semicolons and handing
 * the next word to parse_statement. parse_statement dispatches to one sub-parser per statement
 * form. All sub-parsers move through one shared TokenCursor and return a Stmt, and after each
 * statement only ";" or end of text may follow. Messages from sub-parsers that carry no position
 * yet get one from with_position, using the token where the cursor stopped. parse_where_predicate
 * and parse_select_stmt reuse the same pieces for a standalone filter and for a SELECT inside a
 * caller's token list.
 */
#include "quelmar/sql/parser.h"

#include "quelmar/sql/parser_internal.h"

namespace quelmar::sql {
namespace {

using util::err;
using util::Result;

// A single name word, lower-cased, or `message`.
Result<std::string> name_word(TokenCursor& cur, const char* message) {
  // Any word is accepted, keywords included, and the name is lower-cased, so "Docs" and "DOCS"
  // give the same name. The plain message gets its position later from with_position.
  if (!cur.at(TokenKind::Ident)) return err(message);
  std::string name = lower_ascii(cur.peek().text);
  cur.advance();
  return name;
}

// A table name with an optional namespace ("ns.t"); `message` when no word is at the cursor.
Result<std::string> table_name(TokenCursor& cur, const char* message) {
  // Only the first word is checked here, with its own message. The rest of the name is read by
  // parse_qualified_table, and its full() form is returned.
  if (!cur.at(TokenKind::Ident)) return err(message);
  QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
  return q.full();
}

Result<Stmt> parse_drop(TokenCursor& cur) {
  if (cur.accept_word("TABLE")) {
    DropTable drop;
    // IF EXISTS counts as the clause only when a word follows it. "DROP TABLE IF" therefore drops
    // a table named "if", and "DROP TABLE IF EXISTS" with nothing after it names table "if" and
    // then fails on the leftover EXISTS.
    if (cur.at_word("IF") && cur.at_word("EXISTS", 1) && cur.at(TokenKind::Ident, 2)) {
      cur.advance(2);
      drop.if_exists = true;
    }
    QM_ASSIGN_OR_RETURN(drop.table, table_name(cur, "table name after DROP TABLE"));
    return Stmt{std::move(drop)};
  }
  if (!cur.accept_word("MATERIALIZED"))
    return syntax_error(cur.peek(), "expected TABLE or MATERIALIZED VIEW after DROP, got " + token_spelling(cur.peek()));
  // A view name is one word, with no namespace part, unlike a table name.
  QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
  QM_ASSIGN_OR_RETURN(std::string name,
                      name_word(cur, "materialized view name after DROP MATERIALIZED VIEW"));
  return Stmt{DropMaterializedView{std::move(name)}};
}

// A value of an UPSERT row or an UPDATE assignment: a string, a number as written, TRUE/FALSE (1/0, as the
// Python API stores bools) or NULL (no value).
Result<std::optional<std::string>> upsert_value(TokenCursor& cur) {
  // A value is kept as text: a string's content, or a number as written, including its minus sign,
  // such as "-3" or "1.50". TRUE and FALSE become "1" and "0", and NULL leaves the optional empty.
  // A bound bool parameter arrives as the string "true" or "false", so it is stored as that
  // string, not as 1 or 0.
  const Token& t = cur.peek();
  std::optional<std::string> value;
  if (t.is(TokenKind::String) || t.is(TokenKind::Integer) || t.is(TokenKind::Float)) {
    value = t.text;
  } else if (t.is_word("TRUE") || t.is_word("FALSE")) {
    value = t.is_word("TRUE") ? "1" : "0";
  } else if (!t.is_word("NULL")) {
    return syntax_error(t, "expected a value (a string, a number, TRUE, FALSE or NULL), got " + token_spelling(t));
  }
  cur.advance();
  return value;
}

constexpr const char* kUpsertShape = "UPSERT INTO docs (url, text) VALUES ('u1', 'some text') KEY url";

// The fixed order is INTO, table, parenthesised column list, VALUES, one or more parenthesised
// rows, KEY column. Each row must have exactly as many values as there are columns.
Result<Stmt> parse_upsert(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("INTO"));
  Upsert up;
  QM_ASSIGN_OR_RETURN(up.table, table_name(cur, "table name after UPSERT INTO"));
  if (!cur.accept(TokenKind::LParen))
    return syntax_error(cur.peek(), std::string("UPSERT needs a column list, as in ") + kUpsertShape);
  // Repeated column names are rejected by a linear scan of the names collected so far.
  do {
    QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "expected a column name in the UPSERT column list"));
    for (const std::string& c : up.columns)
      if (c == column) return err("column " + column + " appears twice in the UPSERT column list");
    up.columns.push_back(std::move(column));
  } while (cur.accept(TokenKind::Comma));
  if (!cur.accept(TokenKind::RParen)) return syntax_error(cur.peek(), "expected ) after the UPSERT column list");
  QM_RETURN_IF_ERROR(cur.expect_ident("VALUES"));
  do {
    if (!cur.accept(TokenKind::LParen)) return syntax_error(cur.peek(), "expected ( before a row of values");
    std::vector<std::optional<std::string>> row;
    do {
      QM_ASSIGN_OR_RETURN(std::optional<std::string> value, upsert_value(cur));
      row.push_back(std::move(value));
    } while (cur.accept(TokenKind::Comma));
    if (!cur.accept(TokenKind::RParen)) return syntax_error(cur.peek(), "expected ) after a row of values");
    // With columns (url, text) and the single row ('u1'), the error reads "row 1 has 1 values for
    // 2 columns". The row number is 1-based.
    if (row.size() != up.columns.size())
      return err("row " + std::to_string(up.rows.size() + 1) + " has " + std::to_string(row.size()) +
                 " values for " + std::to_string(up.columns.size()) + " columns");
    up.rows.push_back(std::move(row));
  } while (cur.accept(TokenKind::Comma));
  if (!cur.accept_word("KEY")) return syntax_error(cur.peek(), std::string("UPSERT ends with KEY column, as in ") + kUpsertShape);
  QM_ASSIGN_OR_RETURN(up.key, name_word(cur, "expected the key column after KEY"));
  return Stmt{std::move(up)};
}

constexpr const char* kUpdateShape = "UPDATE docs SET lang = 'en', year = 2020 WHERE id < 10";

// SET takes one or more column = value pairs, with values read by upsert_value, and each column
// may be set only once. Without WHERE, no predicate is parsed.
Result<Stmt> parse_update(TokenCursor& cur) {
  Update up;
  QM_ASSIGN_OR_RETURN(up.table, table_name(cur, "table name after UPDATE"));
  if (!cur.accept_word("SET"))
    return syntax_error(cur.peek(), std::string("UPDATE needs SET field = value, as in ") + kUpdateShape);
  do {
    QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "expected a column name after SET"));
    for (const auto& [c, v] : up.assignments)
      if (c == column) return err("column " + column + " is set twice in UPDATE");
    if (!cur.accept(TokenKind::Eq))
      return syntax_error(cur.peek(), "expected = after " + column + " in UPDATE, got " + token_spelling(cur.peek()));
    QM_ASSIGN_OR_RETURN(std::optional<std::string> value, upsert_value(cur));
    up.assignments.emplace_back(std::move(column), std::move(value));
  } while (cur.accept(TokenKind::Comma));
  if (cur.accept_word("WHERE")) {
    QM_ASSIGN_OR_RETURN(up.where_clause, parse_predicate(cur));
  }
  return Stmt{std::move(up)};
}

// After SHOW, each accepted word selects one form. INDEX and INDEXES mean the same, and the table
// after FROM or CREATE TABLE is read directly by parse_qualified_table.
Result<Stmt> parse_show(TokenCursor& cur) {
  if (cur.accept_word("TABLES")) return Stmt{ShowTables{}};
  if (cur.accept_word("INDEX") || cur.accept_word("INDEXES")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("FROM"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    return Stmt{ShowIndexes{q.full()}};
  }
  if (cur.accept_word("CREATE")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    return Stmt{ShowCreateTable{q.full()}};
  }
  if (cur.accept_word("MATERIALIZED")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("VIEWS"));
    return Stmt{ShowMaterializedViews{}};
  }
  // This message has no position yet. with_position adds the position of the token after SHOW.
  return err("expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW");
}

// ALTER TABLE has three forms, chosen by the word after the table name: ADD, ALTER or SET.
Result<Stmt> parse_alter(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
  QM_ASSIGN_OR_RETURN(std::string table, table_name(cur, "table name after ALTER TABLE"));
  if (cur.accept_word("ADD")) {
    // The word COLUMN is optional after ADD.
    cur.accept_word("COLUMN");
    QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "column name after ADD COLUMN"));
    // A missing type is caught before parse_type_at so the message can show the complete statement
    // with an example type.
    if (!cur.at(TokenKind::Ident))
      return syntax_error(cur.peek(), "expected the type of column " + column + ", as in ALTER TABLE " + table +
                                          " ADD COLUMN " + column + " int");
    QM_ASSIGN_OR_RETURN(std::string type_text, cur.parse_type_at());
    return Stmt{AlterAddColumn{std::move(table), std::move(column), std::move(type_text)}};
  }
  if (cur.accept_word("ALTER")) {
    QM_RETURN_IF_ERROR(cur.expect_ident("COLUMN"));
    QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "column name after ALTER COLUMN"));
    QM_RETURN_IF_ERROR(cur.expect_ident("TYPE"));
    QM_ASSIGN_OR_RETURN(std::string type_text, cur.parse_type_at());
    // The optional REWRITE after the type sets the statement's rewrite flag.
    const bool rewrite = cur.accept_word("REWRITE");
    return Stmt{AlterColumnType{std::move(table), std::move(column), std::move(type_text), rewrite}};
  }
  if (!cur.accept_word("SET"))
    return syntax_error(cur.peek(), "expected ADD COLUMN, ALTER COLUMN or SET after ALTER TABLE " + table + ", got " +
                                        token_spelling(cur.peek()));
  QM_RETURN_IF_ERROR(cur.expect_ident("SEGMENT_WORKERS"));
  if (!cur.accept(TokenKind::Eq)) return err("ALTER TABLE SET SEGMENT_WORKERS requires =");
  // The Integer check gives a targeted message for a non-number. parse_count then reads the value
  // under the name SEGMENT_WORKERS.
  if (!cur.at(TokenKind::Integer)) return err("segment worker count after =");
  QM_ASSIGN_OR_RETURN(const uint32_t count, cur.parse_count("SEGMENT_WORKERS"));
  return Stmt{AlterSegmentWorkers{std::move(table), count}};
}

// WITH (name = 'value', ...); the one option is the tokenizer, whose value the executor checks.
util::Status parse_table_options(TokenCursor& cur, CreateTable& stmt) {
  // Only the tokenizer option is known, but it may be repeated, and a later value overwrites an
  // earlier one. The comparison is with "TOKENIZER" because words are upper-cased, so any spelling
  // case matches.
  if (!cur.accept(TokenKind::LParen)) return syntax_error(cur.peek(), "expected ( after WITH, got " + token_spelling(cur.peek()));
  while (true) {
    if (!cur.at(TokenKind::Ident) || cur.peek().text != "TOKENIZER")
      return syntax_error(cur.peek(), "expected a table option (tokenizer) in WITH, got " + token_spelling(cur.peek()));
    cur.advance();
    if (!cur.accept(TokenKind::Eq)) return syntax_error(cur.peek(), "expected = after tokenizer, got " + token_spelling(cur.peek()));
    if (!cur.at(TokenKind::String))
      return syntax_error(cur.peek(), "expected a quoted tokenizer name, got " + token_spelling(cur.peek()));
    stmt.tokenizer = cur.peek().text;
    cur.advance();
    if (cur.accept(TokenKind::Comma)) continue;
    if (cur.accept(TokenKind::RParen)) return util::Status::ok();
    return syntax_error(cur.peek(), "expected ',' or ')' in WITH, got " + token_spelling(cur.peek()));
  }
}

Result<Stmt> parse_create_table(TokenCursor& cur) {
  CreateTable stmt;
  // Same lookahead rule as IF EXISTS: the clause counts only when a table word follows. "CREATE
  // TABLE t" with no column list is accepted, with no columns.
  if (cur.at_word("IF") && cur.at_word("NOT", 1) && cur.at_word("EXISTS", 2) && cur.at(TokenKind::Ident, 3)) {
    cur.advance(3);
    stmt.if_not_exists = true;
  }
  QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
  stmt.table = std::move(q.table);
  stmt.namespace_name = std::move(q.namespace_name);
  if (cur.accept(TokenKind::LParen)) {
    while (true) {
      QM_ASSIGN_OR_RETURN(std::string column, name_word(cur, "expected column name in CREATE TABLE"));
      // A column without a type word gets TEXT. A type word keeps its upper-cased spelling, and
      // the string is then handed to consume_type_precision.
      std::string type_text = "TEXT";
      if (cur.at(TokenKind::Ident)) {
        type_text = cur.peek().text;
        cur.advance();
        QM_RETURN_IF_ERROR(cur.consume_type_precision(type_text));
      }
      stmt.columns.emplace_back(std::move(column), std::move(type_text));
      if (cur.accept(TokenKind::Comma)) continue;
      if (cur.accept(TokenKind::RParen)) break;
      return err("expected ',' or ')' in CREATE TABLE column list");
    }
  }
  if (cur.accept_word("USING")) {
    if (!cur.at(TokenKind::Ident))
      return syntax_error(cur.peek(), "expected a mode (TEXT, HYBRID or VECTOR) after USING, got " +
                                          token_spelling(cur.peek()));
    // The mode is stored as written, upper-cased and unchecked. using_written records that the
    // clause was present.
    stmt.using_ = cur.peek().text;
    stmt.using_written = true;
    cur.advance();
  }
  if (cur.accept_word("WITH")) QM_RETURN_IF_ERROR(parse_table_options(cur, stmt));
  return Stmt{std::move(stmt)};
}

Result<Stmt> parse_create_index(TokenCursor& cur) {
  CreateIndex stmt;
  if (!cur.at(TokenKind::Ident)) return err("index name after CREATE INDEX");
  // Unlike names read by name_word, the index name and the column keep the lexer's upper-casing.
  // Exactly one column is accepted.
  stmt.name = cur.peek().text;
  cur.advance();
  if (!cur.accept_word("ON")) return err("CREATE INDEX requires ON table");
  QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
  stmt.table = q.full();
  if (!cur.accept(TokenKind::LParen)) return err("CREATE INDEX requires (column)");
  if (!cur.at(TokenKind::Ident)) return err("column name in CREATE INDEX");
  stmt.column = cur.peek().text;
  cur.advance();
  if (!cur.accept(TokenKind::RParen)) return err("CREATE INDEX missing closing paren");
  if (cur.accept_word("USING")) {
    if (!cur.at(TokenKind::Ident))
      return syntax_error(cur.peek(), "expected an index method after USING, got " + token_spelling(cur.peek()));
    stmt.using_ = cur.peek().text;
    cur.advance();
  }
  return Stmt{std::move(stmt)};
}

// CREATE and MATERIALIZED have already been consumed by parse_statement.
Result<Stmt> parse_create_view(TokenCursor& cur) {
  QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
  QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "materialized view name"));
  QM_RETURN_IF_ERROR(cur.expect_ident("AS"));
  QM_ASSIGN_OR_RETURN(SelectStmt select, parse_select_at(cur));
  return Stmt{CreateMaterializedView{std::move(name), std::move(select)}};
}

// STREAM must come before EXPLAIN. "EXPLAIN STREAM SELECT ..." sets explain, then finds STREAM
// where SELECT or WITH should be, and fails with the EXPLAIN message. The SELECT word itself is
// left for parse_select_at.
Result<Stmt> parse_query(TokenCursor& cur) {
  const bool stream = cur.accept_word("STREAM");
  const bool explain = cur.accept_word("EXPLAIN");
  SelectStmt select;
  if (cur.at_word("SELECT")) {
    QM_ASSIGN_OR_RETURN(select, parse_select_at(cur));
  } else if (cur.accept_word("WITH")) {
    // Each CTE is a name, AS, then a SELECT in parentheses. CTEs are separated by commas, and the
    // list is attached to the SELECT that must follow.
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
  // Either source of each flag counts: the prefix read here or a setting made by parse_select_at.
  select.stream = select.stream || stream;
  select.explain = select.explain || explain;
  return Stmt{Select{std::move(select)}};
}

constexpr const char* kStatementWords =
    "SELECT, WITH, EXPLAIN, STREAM, CREATE, DROP, ALTER, DELETE, UPDATE, UPSERT, SHOW, DESCRIBE, REFRESH or COMPACT";

// The statement that begins at the cursor's word.
Result<Stmt> parse_statement(TokenCursor& cur) {
  // Dispatch is on the upper-cased first word. Every branch except the query forms consumes that
  // word before calling its sub-parser, while parse_query reads STREAM, EXPLAIN, SELECT or WITH
  // itself.
  const Token& t = cur.peek();
  const std::string& w = t.text;
  if (!t.is(TokenKind::Ident))
    return syntax_error(t, "expected a statement (" + std::string(kStatementWords) + "), got " + token_spelling(t));
  if (w == "DROP") {
    cur.advance();
    return parse_drop(cur);
  }
  if (w == "SHOW") {
    cur.advance();
    return parse_show(cur);
  }
  // DESC is accepted as a short form of DESCRIBE.
  if (w == "DESC" || w == "DESCRIBE") {
    cur.advance();
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    return Stmt{Describe{q.full()}};
  }
  if (w == "ALTER") {
    cur.advance();
    return parse_alter(cur);
  }
  if (w == "CREATE") {
    cur.advance();
    if (cur.accept_word("TABLE")) return parse_create_table(cur);
    if (cur.accept_word("INDEX")) return parse_create_index(cur);
    if (cur.accept_word("MATERIALIZED")) return parse_create_view(cur);
    return syntax_error(cur.peek(), "expected TABLE, INDEX or MATERIALIZED VIEW after CREATE, got " +
                                        token_spelling(cur.peek()));
  }
  if (w == "REFRESH") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("MATERIALIZED"));
    QM_RETURN_IF_ERROR(cur.expect_ident("VIEW"));
    QM_ASSIGN_OR_RETURN(std::string name, name_word(cur, "materialized view name after REFRESH"));
    return Stmt{RefreshMaterializedView{std::move(name)}};
  }
  if (w == "COMPACT") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("TABLE"));
    QM_ASSIGN_OR_RETURN(std::string name, table_name(cur, "table name after COMPACT TABLE"));
    // The optional FULL after the table name sets the compaction's full flag.
    return Stmt{CompactTable{std::move(name), cur.accept_word("FULL")}};
  }
  if (w == "DELETE") {
    cur.advance();
    QM_RETURN_IF_ERROR(cur.expect_ident("FROM"));
    QM_ASSIGN_OR_RETURN(QualifiedName q, cur.parse_qualified_table());
    // Without WHERE, the predicate stays empty.
    Delete del{q.full(), std::nullopt};
    if (cur.accept_word("WHERE")) {
      QM_ASSIGN_OR_RETURN(del.where_clause, parse_predicate(cur));
    }
    return Stmt{std::move(del)};
  }
  if (w == "UPSERT") {
    cur.advance();
    return parse_upsert(cur);
  }
  if (w == "UPDATE") {
    cur.advance();
    return parse_update(cur);
  }
  if (w == "STREAM" || w == "EXPLAIN" || w == "SELECT" || w == "WITH") return parse_query(cur);
  // A word that starts no statement is named in the message, together with the words that do.
  return syntax_error(t, "unknown statement " + w + " (a statement starts with " + kStatementWords + ")");
}

// Every parse error says where it happened: a message that does not give its position yet gets the position
// and spelling of the token the parser stopped at.
util::Error with_position(const std::string& message, const Token& at) {
  // Messages already produced by syntax_error or error_at pass through unchanged. Others get the
  // position and spelling of the token where the cursor stopped, which may lie after the token
  // that caused the problem.
  if (message.starts_with("syntax error at position")) return util::err(message);
  return util::err(message + " (at position " + std::to_string(at.pos.at) + ", near " + token_spelling(at) + ")");
}

}  // namespace

// Params{} has given false, so any "?" or ":name" in the text is an error here.
util::Result<std::vector<Stmt>> parse(std::string_view text) { return parse(text, Params{}); }

util::Result<std::vector<Stmt>> parse(std::string_view text, const Params& params) {
  QM_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  QM_RETURN_IF_ERROR(bind_params(tokens, params));
  TokenCursor cur(tokens);
  std::vector<Stmt> out;
  while (true) {
    // Empty statements are skipped, so ";;" and empty text give no statements rather than an
    // error.
    while (cur.accept(TokenKind::Semicolon)) {
    }
    if (cur.at(TokenKind::Eof)) break;
    auto stmt = parse_statement(cur);
    // The failing statement's message is completed from wherever the sub-parser left the cursor.
    if (!stmt.is_ok()) return with_position(stmt.message(), cur.peek());
    out.push_back(std::move(stmt).value());
    // Statements are separated by ";": anything else after one is text the statement did not use.
    if (!cur.at(TokenKind::Semicolon) && !cur.at(TokenKind::Eof))
      return syntax_error(cur.peek(), "unexpected " + token_spelling(cur.peek()) + " after the end of the statement");
  }
  return out;
}

util::Result<WherePred> parse_where_predicate(std::string_view text) {
  QM_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  // A filter takes no parameter values, so any parameter in it is an error.
  QM_RETURN_IF_ERROR(bind_params(tokens, Params{}));
  TokenCursor cur(tokens);
  if (cur.at(TokenKind::Eof)) return util::err("empty filter: expected a predicate such as year = 2020");
  auto parsed = parse_predicate(cur);
  if (!parsed.is_ok()) return with_position(parsed.message(), cur.peek());
  WherePred predicate = std::move(parsed).value();
  // This trailing-token message has no position. Punctuation has empty text and is shown as
  // "token": "year = 2020 )" gives "unexpected token after the filter predicate".
  if (!cur.at(TokenKind::Eof)) {
    const Token& t = cur.peek();
    const std::string what = t.text.empty() ? std::string("token") : "'" + t.text + "'";
    return util::err("unexpected " + what + " after the filter predicate");
  }
  return predicate;
}

// Parses one SELECT starting at index `cursor` of the caller's tokens, which are not lexed or
// bound here.
util::Result<SelectStmt> parse_select_stmt(const std::vector<Token>& tokens, size_t& cursor) {
  TokenCursor cur(tokens, cursor);
  QM_ASSIGN_OR_RETURN(SelectStmt select, parse_select_at(cur));
  // The caller's index moves past the SELECT only on success. On failure the macro above returns
  // first and the index is unchanged.
  cursor = cur.pos();
  return select;
}

}  // namespace quelmar::sql
