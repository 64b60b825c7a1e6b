// The Python handle of one table: its name and the Database it belongs to.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "quelmar/core/document.h"

namespace quelmar::sdk {

class PyDatabase;
class Progress;

struct PyTable {
  std::string name;
  nanobind::object database;
};

// Table.upsert and Table.update (py_upsert.cc).
void register_table_writes(nanobind::class_<PyTable>& cls);

// Vectors of the wrong length or with NaN/infinity are refused (ValueError) before anything is stored.
void check_vectors_or_raise(PyDatabase& db, const std::string& table, const std::vector<core::IngestDoc>& docs);

// Work that followed a commit and failed is reported as a RuntimeWarning: the documents are in.
void emit_warnings(PyDatabase& db);

// Commits `docs` in batches of kAddBatchDocs (Ctrl-C stops a long add at a batch boundary); returns how
// many were written.
uint64_t add_in_batches(PyDatabase& db, const std::string& table, std::vector<core::IngestDoc> docs,
                        Progress* bar = nullptr);

}  // namespace quelmar::sdk
