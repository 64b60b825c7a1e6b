// The Python handle of one table: its name and the Database it belongs to.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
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

// Declared metadata fields must hold values of their types (ValueError naming docs[i] and the field),
// checked for the whole call before anything is stored.
// `where(i)` names document i in the message (default "docs[i]").
void check_declared_or_raise(PyDatabase& db, const std::string& table, const std::vector<core::IngestDoc>& docs,
                             const std::function<std::string(size_t)>& where = {});

// Work that followed a commit and failed is reported as a RuntimeWarning: the documents are in.
void emit_warnings(PyDatabase& db);

// Commits `docs` in batches of kAddBatchDocs (Ctrl-C stops a long add at a batch boundary); returns how
// many were written.
uint64_t add_in_batches(PyDatabase& db, const std::string& table, std::vector<core::IngestDoc> docs,
                        Progress* bar = nullptr);

}  // namespace quelmar::sdk
