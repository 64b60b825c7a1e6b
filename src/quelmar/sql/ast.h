// The syntax tree of the SQL dialect: statements, the retrieval/analytics SELECT, predicates and scalar
// expressions. Names the parser keeps are lower-cased unless a field says otherwise; values in predicates
// stay text (they are typed at execution).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quelmar/sql/source_pos.h"

namespace quelmar::sql {

// The order follows the comparison token kinds Eq..GtEq of the lexer.
enum class CompareOp : uint8_t { Eq = 0, NotEq, Lt, LtEq, Gt, GtEq };
std::string_view compare_op_symbol(CompareOp op);  // "=", "!=", "<", "<=", ">", ">="

struct Expr {
  struct Column {
    std::string name;
    bool operator==(const Column&) const = default;
  };
  struct Literal {
    std::string text;
    bool operator==(const Literal&) const = default;
  };
  struct Func {
    std::string name;
    std::vector<Expr> args;
    bool operator==(const Func&) const;
  };

  std::variant<Column, Literal, Func> node;

  static Expr column(std::string name) { return Expr{Column{std::move(name)}}; }
  static Expr literal(std::string text) { return Expr{Literal{std::move(text)}}; }
  static Expr func(std::string name, std::vector<Expr> args) { return Expr{Func{std::move(name), std::move(args)}}; }

  const Func* as_func() const { return std::get_if<Func>(&node); }
  // Display name: a column's or literal's text; a call is name(arg,arg) with the args' aliases, no blanks.
  std::string alias() const;

  bool operator==(const Expr&) const = default;
};

struct WherePred {
  struct Compare {
    std::string column;
    CompareOp op = CompareOp::Eq;
    std::string value;
    bool operator==(const Compare&) const = default;
  };
  struct FuncCompare {
    Expr expr;  // a function call
    CompareOp op = CompareOp::Eq;
    std::string value;
    bool operator==(const FuncCompare&) const = default;
  };
  struct In {
    std::string column;
    std::vector<std::string> values;
    bool operator==(const In&) const = default;
  };
  struct Between {
    std::string column;
    std::string low;
    std::string high;
    bool negated = false;
    bool operator==(const Between&) const = default;
  };
  struct Like {
    std::string column;
    std::string pattern;
    bool negated = false;
    bool operator==(const Like&) const = default;
  };
  struct And {
    std::vector<WherePred> preds;
    bool operator==(const And&) const;
  };
  struct Or {
    std::vector<WherePred> preds;
    bool operator==(const Or&) const;
  };

  std::variant<Compare, FuncCompare, In, Between, Like, And, Or> node;

  bool operator==(const WherePred&) const = default;
};

enum class AggregateFunc : uint8_t { Count = 0, Sum, Avg, Min, Max };
std::string_view aggregate_func_name(AggregateFunc f);  // "COUNT", "SUM", ...

struct SelectExpr {
  struct Star {
    bool operator==(const Star&) const = default;
  };
  struct Column {
    std::string name;
    std::optional<std::string> alias;
    SourcePos pos;  // where the column was written, for "unknown column" errors
    bool operator==(const Column&) const = default;
  };
  struct Aggregate {
    AggregateFunc func = AggregateFunc::Count;
    std::optional<sql::Expr> arg;
    std::optional<std::string> alias;
    bool operator==(const Aggregate&) const = default;
  };
  // A function call in the select list.
  struct Expr {
    sql::Expr expr;
    std::optional<std::string> alias;
    bool operator==(const Expr&) const = default;
  };

  std::variant<Star, Column, Aggregate, Expr> node;

  // The alias, else a column's name or a call's alias; none for `*` and aggregates.
  std::optional<std::string> output_name() const;

  bool operator==(const SelectExpr&) const = default;
};

struct JoinClause {
  std::string table;
  std::string left_column;
  std::string right_column;
  bool operator==(const JoinClause&) const = default;
};

struct OrderBy {
  std::string column;  // a column name, or the alias of a function key
  bool descending = false;
  std::optional<Expr> key;  // present when the key is a function call
  bool operator==(const OrderBy&) const = default;
};

struct Decay {
  std::string field;
  float half_life = 0;
  bool operator==(const Decay&) const = default;
};

struct SelectStmt;

// The page a retrieval (SPARSE/VECTOR SEARCH) returns without LIMIT; a table scan returns every row.
inline constexpr uint32_t kDefaultRetrievalLimit = 20;

// One WITH entry; the select is owned (deep-copied with the entry).
struct Cte {
  std::string name;
  std::unique_ptr<SelectStmt> select;

  Cte();
  Cte(std::string name, SelectStmt select);
  Cte(const Cte& other);
  Cte(Cte&&) noexcept;
  Cte& operator=(const Cte& other);
  Cte& operator=(Cte&&) noexcept;
  ~Cte();
  bool operator==(const Cte& other) const;
};

struct SelectStmt {
  std::vector<Cte> ctes;
  std::string table;
  std::vector<SelectExpr> projection;
  bool distinct = false;
  std::optional<JoinClause> join;
  std::optional<WherePred> where_clause;
  std::vector<std::string> group_by;
  std::vector<std::optional<Expr>> group_by_exprs;  // parallel to group_by; absent for plain columns
  std::optional<WherePred> having;
  std::optional<OrderBy> order_by;
  std::vector<std::string> facets;
  std::map<std::string, float> boosts;  // field -> factor, iterated in byte order
  std::optional<Decay> decay;
  std::optional<std::string> sparse_column;  // the column searched (lower-cased); none: the document text
  std::optional<std::string> sparse_method;
  std::optional<std::string> sparse_query;
  std::optional<float> sparse_k1;
  std::optional<float> sparse_b;
  bool vector_search = false;
  std::optional<std::vector<float>> vector_literal;
  std::optional<std::string> vector_text;
  bool highlight = false;
  std::optional<uint32_t> highlight_len;
  std::optional<uint32_t> limit;  // none: every row of a scan, kDefaultRetrievalLimit of a retrieval
  uint32_t offset = 0;
  bool graph_expand = false;
  uint32_t expand_depth = 1;
  uint32_t fusion_k = 60;
  bool hyde = false;
  bool crag = false;
  bool distributed = false;
  bool stream = false;
  bool explain = false;

  bool operator==(const SelectStmt&) const = default;
};

// Statements. `using_` holds the USING word (`using` is a C++ keyword). Every `table` field outside
// CreateTable holds the table as written, namespace included ("ns.t"), lower-cased.
struct CreateTable {
  std::string table;
  std::optional<std::string> namespace_name;
  std::vector<std::pair<std::string, std::string>> columns;  // (name lower-cased, type text as lexed)
  std::string using_ = "HYBRID";                              // as lexed (upper case)
  bool using_written = false;                                 // USING was in the text (else the default)
  std::optional<std::string> tokenizer;                       // WITH (tokenizer = '...'), as written
  bool if_not_exists = false;                                 // CREATE TABLE IF NOT EXISTS
  bool operator==(const CreateTable&) const = default;
};
struct CreateIndex {
  std::string name;  // as lexed (upper case)
  std::string table;
  std::string column;           // as lexed (upper case)
  std::string using_ = "HNSW";  // as lexed (upper case)
  bool operator==(const CreateIndex&) const = default;
};
struct CreateMaterializedView {
  std::string name;
  SelectStmt select;
  bool operator==(const CreateMaterializedView&) const = default;
};
struct RefreshMaterializedView {
  std::string name;
  bool operator==(const RefreshMaterializedView&) const = default;
};
struct DropMaterializedView {
  std::string name;
  bool operator==(const DropMaterializedView&) const = default;
};
struct AlterSegmentWorkers {
  std::string table;
  uint32_t count = 0;
  bool operator==(const AlterSegmentWorkers&) const = default;
};
struct AlterColumnType {
  std::string table;
  std::string column;
  std::string type_text;  // lower-cased
  bool rewrite = false;
  bool operator==(const AlterColumnType&) const = default;
};
// ALTER TABLE t ADD [COLUMN] name type: declares a column; rows stored before it read it as NULL.
struct AlterAddColumn {
  std::string table;
  std::string column;     // lower-cased
  std::string type_text;  // lower-cased
  bool operator==(const AlterAddColumn&) const = default;
};
struct CompactTable {
  std::string table;
  bool full = false;
  bool operator==(const CompactTable&) const = default;
};
struct DropTable {
  std::string table;
  bool if_exists = false;
  bool operator==(const DropTable&) const = default;
};
struct Delete {
  std::string table;
  std::optional<WherePred> where_clause;
  bool operator==(const Delete&) const = default;
};
// UPDATE t SET field = value, ... [WHERE ...]: metadata fields of the matching rows; a NULL value removes
// the field.
struct Update {
  std::string table;
  std::vector<std::pair<std::string, std::optional<std::string>>> assignments;  // (field lower-cased, value)
  std::optional<WherePred> where_clause;
  bool operator==(const Update&) const = default;
};
// UPSERT INTO t (col, ...) VALUES (v, ...)[, (...)] KEY col: each row replaces the stored rows whose
// key column holds the same value, or is added.
struct Upsert {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // NULL: the row has no such field
  std::string key;
  bool operator==(const Upsert&) const = default;
};
struct ShowTables {
  bool operator==(const ShowTables&) const = default;
};
struct ShowMaterializedViews {
  bool operator==(const ShowMaterializedViews&) const = default;
};
struct ShowIndexes {
  std::string table;
  bool operator==(const ShowIndexes&) const = default;
};
struct ShowCreateTable {
  std::string table;
  bool operator==(const ShowCreateTable&) const = default;
};
struct Describe {
  std::string table;
  bool operator==(const Describe&) const = default;
};
struct Select {
  SelectStmt select;
  bool operator==(const Select&) const = default;
};

using Stmt = std::variant<CreateTable, CreateIndex, CreateMaterializedView, RefreshMaterializedView,
                          DropMaterializedView, AlterSegmentWorkers, AlterColumnType, AlterAddColumn, CompactTable,
                          DropTable, Delete, Update, Upsert, ShowTables, ShowMaterializedViews, ShowIndexes,
                          ShowCreateTable, Describe, Select>;

}  // namespace quelmar::sql
