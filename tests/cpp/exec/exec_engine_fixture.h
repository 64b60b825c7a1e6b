// A small in-memory table for the executor tests, and readable renderings of select results.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exec_test_util.h"
#include "quelmar/exec/select.h"
#include "quelmar/search/dag_runner.h"

namespace quelmar::exec::testing {

// One document of the test table: its text, string metadata and embedding, which fixture_docs
// copies field by field into an IngestDoc.
struct FixtureDoc {
  const char* text;
  core::Metadata meta;
  std::vector<float> embedding;
};

// docs: six documents with lang/year/title/price metadata and 3-dimensional embeddings.
inline std::vector<core::IngestDoc> fixture_docs() {
  // Rows become ids 0 to 5 in this order. Doc 2's price "x" is not a number, doc 4 has neither
  // year nor price, docs 0 and 5 share the title "Cats", and two rows have lang "de". The select
  // tests rely on these gaps and duplicates for AVG, DISTINCT and missing-value cases.
  const std::vector<FixtureDoc> rows = {
      {"the cat sat on the mat", {{"lang", "en"}, {"year", "2020"}, {"title", "Cats"}, {"price", "5"}}, {1, 0, 0}},
      {"dogs bark loudly", {{"lang", "en"}, {"year", "2021"}, {"title", "dogs"}, {"price", "10"}}, {0, 1, 0}},
      {"der hund bellt", {{"lang", "de"}, {"year", "2021"}, {"title", "Hund"}, {"price", "x"}}, {0, 0.9f, 0.1f}},
      {"cat and dog friends", {{"lang", "en"}, {"year", "2019"}, {"title", "friends"}, {"price", "7"}}, {0.7f, 0.7f, 0}},
      {"le chat dort", {{"lang", "fr"}, {"title", "chat"}}, {0, 0, 1}},
      {"cat cat cat", {{"lang", "de"}, {"year", "2022"}, {"title", "Cats"}, {"price", "1"}}, {0.9f, 0, 0.1f}},
  };
  std::vector<core::IngestDoc> docs;
  for (const FixtureDoc& r : rows) {
    core::IngestDoc d;
    d.text = r.text;
    d.metadata = r.meta;
    d.embedding = r.embedding;
    docs.push_back(std::move(d));
  }
  return docs;
}

// Builds documents with text only, with no metadata and no embedding, so a table made from them
// cannot serve VECTOR SEARCH.
inline std::vector<core::IngestDoc> plain_docs(const std::vector<std::string>& texts) {
  std::vector<core::IngestDoc> docs;
  for (const std::string& t : texts) {
    core::IngestDoc d;
    d.text = t;
    docs.push_back(std::move(d));
  }
  return docs;
}

// Renders one cell. The variant index follows the kind: 0 holds ids, 1 holds scores and 2 holds
// text. at() throws if row is past the column's length.
inline std::string render_column(const SqlProjectedColumn& c, size_t row) {
  switch (c.kind()) {
    case SqlProjectedColumn::Kind::Ids:
      return std::to_string(std::get<0>(c.values).at(row));
    case SqlProjectedColumn::Kind::Scores: {
      char buf[32];
      // %g drops trailing zeros, so a score of 0 prints as "0" and 22/3 prints as "7.33333".
      std::snprintf(buf, sizeof buf, "%g", std::get<1>(c.values).at(row));
      return buf;
    }
    case SqlProjectedColumn::Kind::Text:
      return std::get<2>(c.values).at(row);
  }
  // Reached only if kind() returns a value outside the three cases above.
  return "?";
}

// "name|name" then one "value|value" line per row.
inline std::string render(const SqlSearchResult& r) {
  std::string out;
  // The header joins the column names with "|", with no leading separator.
  for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "|" : "") + r.columns[i].first;
  // An EXPLAIN answers rows of its plan column and no ids.
  const size_t rows =
      r.columns.empty() ? 0 : std::visit([](const auto& v) { return v.size(); }, r.columns.front().second.values);
  // An empty column list yields no rows, so the result is an empty string.
  for (size_t row = 0; row < rows; ++row) {
    out += "\n";
    for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "|" : "") + render_column(r.columns[i].second, row);
  }
  return out;
}

// Renders the group-by names joined by commas, then "|name" for each aggregate. Each row is then
// the group key followed by "|value" for each aggregate, for example
// "lang|n|avg_price\nen|3|7.33333". group_keys and values are read at the same index.
inline std::string render(const AnalyticsResult& r) {
  std::string out;
  for (size_t i = 0; i < r.group_columns.size(); ++i) out += (i ? "," : "") + r.group_columns[i];
  for (const std::string& n : r.agg_names) out += "|" + n;
  for (size_t row = 0; row < r.group_keys.size(); ++row) {
    out += "\n" + r.group_keys[row];
    for (const double v : r.values[row]) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "|%g", v);
      out += buf;
    }
  }
  return out;
}

}  // namespace quelmar::exec::testing
