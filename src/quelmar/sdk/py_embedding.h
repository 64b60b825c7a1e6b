// Embedding functions of tables: a Python callable that maps a list of texts to a 2-D array. The table
// records the function's name and dimension in its manifest; the callable itself lives only in the
// process that was handed it (the database's registry), so reopening needs it again.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "quelmar/core/document.h"
#include "quelmar/sdk/py_database.h"

namespace quelmar::sdk {

// Checks `fn` (callable; its dimension from `fn.dim` or one probe call) against what the table records
// (another dimension raises ValueError), records it when the table has none, and registers it with the
// database for the table. None does nothing.
void attach_embedding_function(PyDatabase& db, const std::string& table, nanobind::handle fn);

// Fills the embedding of every document that has none from its text, in batches through the table's
// function. Without a function nothing changes, unless the table records one: then a document without
// an embedding raises ValueError asking for the function.
void fill_embeddings(PyDatabase& db, const std::string& table, std::vector<core::IngestDoc>& docs);

// The query's embedding through the table's function; absent when the table has none (ValueError when it
// records one this process was not given).
std::optional<std::vector<float>> embed_query(PyDatabase& db, const std::string& table, const std::string& query);

// Drops every registered function; runs at interpreter exit (see py_embedding.cc).
void release_embedding_functions();

}  // namespace quelmar::sdk
