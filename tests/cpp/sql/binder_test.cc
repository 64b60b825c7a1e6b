/*
 * Tests how `Binder` turns parsed SQL statements into `TableManifest` entries in its catalog. It
 * covers column kinds and types, `USING` modes and the sparse and graph flags, namespaced names
 * and replacement of an existing table. It also covers errors, which leave the catalog as it was.
 * `bind_sql` parses the text and binds the statements in order.
 */
#include <gtest/gtest.h>

#include "quelmar/sql/binder.h"
#include "quelmar/sql/parser.h"

namespace quelmar::sql {
namespace {

using core::ColumnDef;
using core::ColumnKind;
using core::ColumnType;
using core::IndexMode;

util::Status bind_sql(Binder& b, const std::string& sql) {
  auto stmts = parse(sql);
  // A parse failure is returned with a "parse: " prefix and nothing is bound.
  if (!stmts) return util::Status::error("parse: " + stmts.message());
  return b.bind(*stmts);
}

TEST(BinderTest, CreateTableBuildsTheEntry) {
  Binder b;
  // The types map as the expected manifest shows: decimal becomes kind Int with type Float,
  // timestamp becomes kind Text with type Timestamp, and the untyped column `x` becomes Text.
  ASSERT_TRUE(bind_sql(b, "CREATE TABLE docs (title text, n BIGINT, p decimal(10, 2), u uuid, ts timestamp, "
                          "v VECTOR(384), x) USING vector"));
  const TableManifest* m = b.catalog().get("docs");
  ASSERT_NE(m, nullptr);
  TableManifest want;
  want.name = "docs";
  want.schema.columns = {
      ColumnDef{"title", ColumnKind::Text, ColumnType::Text}, ColumnDef{"n", ColumnKind::Int, ColumnType::Int},
      ColumnDef{"p", ColumnKind::Int, ColumnType::Float},     ColumnDef{"u", ColumnKind::Uuid, ColumnType::Uuid},
      ColumnDef{"ts", ColumnKind::Text, ColumnType::Timestamp}, ColumnDef{"v", ColumnKind::Vector, ColumnType::Vector},
      ColumnDef{"x", ColumnKind::Text, ColumnType::Text},
  };
  want.index_mode = IndexMode::Vector;
  want.vector_dim = std::nullopt;  // the declared dimension is not recorded
  // Sparse retrieval is on even though the table is declared `USING vector`.
  want.sparse_enabled = true;
  want.graph_enabled = false;
  want.compression = core::CompressionConfig{false, 0};
  EXPECT_EQ(*m, want);
}

TEST(BinderTest, ModesNamespacesGraphAndReplacement) {
  Binder b;
  // Without `USING` the mode is Hybrid.
  ASSERT_TRUE(bind_sql(b, "CREATE TABLE t (a int)"));
  EXPECT_EQ(b.catalog().get("t")->index_mode, IndexMode::Hybrid);
  // A second CREATE of the same name replaces the entry, and the method name is matched without
  // regard to case.
  ASSERT_TRUE(bind_sql(b, "CREATE TABLE t (b text) USING Text"));
  ASSERT_EQ(b.catalog().size(), 1u);
  EXPECT_EQ(b.catalog().get("t")->index_mode, IndexMode::Text);
  ASSERT_EQ(b.catalog().get("t")->schema.columns.size(), 1u);
  EXPECT_EQ(b.catalog().get("t")->schema.columns[0].name, "b");

  // "s.t" is stored under its dotted name, separate from "t". A GRAPH column turns on graph
  // retrieval, and sparse is turned on here as well.
  ASSERT_TRUE(bind_sql(b, "CREATE TABLE s.t (g GRAPH, v VECTOR(384))"));
  const TableManifest* st = b.catalog().get("s.t");
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->graph_enabled);
  EXPECT_TRUE(st->sparse_enabled);
  EXPECT_FALSE(st->vector_dim.has_value());
  EXPECT_EQ(st->schema.columns[0].kind, ColumnKind::Text);  // Graph is never derived from a type
  EXPECT_EQ(b.catalog().get("t")->name, "t");                // the plain entry is separate
  ASSERT_TRUE(bind_sql(b, "CREATE TABLE g2 (edges subgraph_ref)"));
  EXPECT_TRUE(b.catalog().get("g2")->graph_enabled);

  // Unknown methods fail with the name upper-cased, and no entry is created.
  auto st2 = bind_sql(b, "CREATE TABLE u (a int) USING fulltext");
  ASSERT_FALSE(st2.is_ok());
  EXPECT_EQ(st2.message(), "unsupported CREATE TABLE USING FULLTEXT");
  EXPECT_EQ(b.catalog().get("u"), nullptr);
}

TEST(BinderTest, CreateIndexMethods) {
  struct Case {
    const char* method;
    IndexMode mode;
    bool sparse;
    bool graph;
  } cases[] = {
      // The table keeps its mode whatever index is added.
      {"ann", IndexMode::Hybrid, false, false},    {"IVF", IndexMode::Hybrid, false, false},
      {"hnsw", IndexMode::Hybrid, false, false},   {"dense", IndexMode::Hybrid, false, false},
      {"vector", IndexMode::Hybrid, false, false}, {"bm25", IndexMode::Hybrid, true, false},
      {"text", IndexMode::Hybrid, true, false},    {"sparse", IndexMode::Hybrid, true, false},
      {"splade", IndexMode::Hybrid, true, false},  {"seismic", IndexMode::Hybrid, true, false},
      {"hybrid", IndexMode::Hybrid, true, false},  {"diskann", IndexMode::Hybrid, false, true},
  };
  // Each method gets a fresh binder with "docs" pre-registered as Hybrid; the index names the
  // table "Docs", so the lookup ignores case.
  for (const auto& c : cases) {
    Binder b;
    TableManifest m;
    m.name = "docs";
    m.index_mode = IndexMode::Hybrid;
    b.catalog().register_table(m);
    ASSERT_TRUE(bind_sql(b, std::string("CREATE INDEX i ON Docs (c) USING ") + c.method)) << c.method;
    const TableManifest* got = b.catalog().get("docs");
    EXPECT_EQ(got->index_mode, c.mode) << c.method;
    EXPECT_EQ(got->sparse_enabled, c.sparse) << c.method;
    EXPECT_EQ(got->graph_enabled, c.graph) << c.method;
  }

  Binder b;
  // An index on an unknown table changes nothing, whatever its method.
  EXPECT_TRUE(bind_sql(b, "CREATE INDEX i ON missing (c) USING whatever"));
  EXPECT_EQ(b.catalog().size(), 0u);

  ASSERT_TRUE(bind_sql(b, "CREATE TABLE t (g graph) USING text"));
  // Flags are only ever set: a later vector index keeps sparse and graph retrieval on.
  ASSERT_TRUE(bind_sql(b, "CREATE INDEX i ON t (c) USING hnsw"));
  EXPECT_EQ(b.catalog().get("t")->index_mode, IndexMode::Text);
  EXPECT_TRUE(b.catalog().get("t")->sparse_enabled);
  EXPECT_TRUE(b.catalog().get("t")->graph_enabled);
  const TableManifest before = *b.catalog().get("t");
  // An unsupported method fails and the manifest stays exactly as it was.
  auto st = bind_sql(b, "CREATE INDEX i ON t (c) USING ivfpq");
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.message(), "unsupported CREATE INDEX USING IVFPQ");
  EXPECT_EQ(*b.catalog().get("t"), before);
}

TEST(BinderTest, FirstErrorStopsButEarlierStatementsStay) {
  Binder b;
  // Statements bind in order: "a" is kept, the error at "b" stops binding, and "c" is never
  // reached.
  auto st = bind_sql(b, "CREATE TABLE a; SHOW TABLES; CREATE TABLE b USING nope; CREATE TABLE c");
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.message(), "unsupported CREATE TABLE USING NOPE");
  EXPECT_NE(b.catalog().get("a"), nullptr);
  EXPECT_EQ(b.catalog().get("b"), nullptr);
  EXPECT_EQ(b.catalog().get("c"), nullptr);
}

TEST(BinderTest, RefusesNamesThatCannotBeDirectories) {
  // The SQL lexer cannot produce such names, but statements built by callers can carry them.
  Binder b;
  CreateTable bad_table;
  bad_table.table = "../escape";
  // The statement is built directly, bypassing the parser.
  auto st = b.bind(Stmt{bad_table});
  ASSERT_FALSE(st.is_ok());
  // `rfind(..., 0) == 0` checks that the message starts with this text.
  EXPECT_EQ(st.message().rfind("invalid table name \"../escape\"", 0), 0u);

  CreateTable bad_ns;
  bad_ns.table = "t";
  bad_ns.namespace_name = "..";
  st = b.bind(Stmt{bad_ns});
  ASSERT_FALSE(st.is_ok());
  // Namespace ".." and table "t" joined with a dot give "...t".
  EXPECT_EQ(st.message().rfind("invalid table name \"...t\"", 0), 0u);
  EXPECT_EQ(b.catalog().size(), 0u);
}

}  // namespace
}  // namespace quelmar::sql
