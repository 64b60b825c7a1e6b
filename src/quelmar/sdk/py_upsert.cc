// Table.upsert and Table.update: replacing stored documents in one commit.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "quelmar/exec/upsert.h"
#include "quelmar/sdk/py_convert.h"
#include "quelmar/sdk/py_database.h"
#include "quelmar/sdk/py_embedding.h"
#include "quelmar/sdk/py_table.h"

namespace nb = nanobind;

namespace quelmar::sdk {
namespace {

// Converts update()'s metadata argument into changes. Each str key maps to its text from
// metadata_text, whose messages name the field, or to an empty optional when the value is None. A
// non-dict argument or a non-str key raises TypeError. For example, {"tag": "a", "old": None}
// gives tag -> "a" and old -> nullopt.
exec::MetadataChanges metadata_changes_arg(nb::handle value) {
  if (!PyDict_Check(value.ptr())) raise_type_error("argument 'metadata': expected a dict of field -> value");
  exec::MetadataChanges out;
  for (auto [key, v] : nb::borrow<nb::dict>(value)) {
    if (!PyUnicode_Check(key.ptr())) raise_type_error("argument 'metadata': field names must be str");
    const std::string name = nb::cast<std::string>(key);
    if (v.is_none()) {
      // None is stored as an empty optional rather than skipped, so removing a field stays
      // distinct from leaving it unchanged.
      out[name] = std::nullopt;
      continue;
    }
    out[name] = metadata_text(v, "argument 'metadata', field '" + name + "'");
  }
  return out;
}

// The new values of declared fields must fit their types, as for add().
void check_declared_changes(PyDatabase& db, const std::string& table, const exec::MetadataChanges& changes) {
  // Only fields that receive a value go into the single probe document, since removals have
  // nothing to type-check. Every message names "argument 'metadata'" instead of docs[0].
  core::IngestDoc doc;
  for (const auto& [name, value] : changes)
    if (value) doc.metadata[name] = *value;
  check_declared_or_raise(db, table, {doc}, [](size_t) { return std::string("argument 'metadata'"); });
}

}  // namespace

void register_table_writes(nb::class_<PyTable>& cls) {
  cls.def("upsert",
          [](PyTable& t, nb::handle docs, const std::string& key) {
            // Converting the documents and checking the keys both happen before the database is
            // reached, so a duplicate or missing key fails with ValueError before the borrow is
            // taken.
            std::vector<core::IngestDoc> converted = documents_from_python(docs);
            if (auto st = exec::check_upsert_keys(converted, key); !st.is_ok()) raise(st.detail(), PyExc_ValueError);
            PyDatabase& db = nb::cast<PyDatabase&>(t.database);
            // The borrow lives until the lambda returns, so it spans the checks, the commit made
            // without the GIL and emit_warnings.
            ExclusiveBorrow borrow(db);
            // Declared types are checked before embeddings are filled and vectors after, so filled
            // vectors are validated too, and every refusal comes before the commit.
            check_declared_or_raise(db, t.name, converted);
            fill_embeddings(db, t.name, converted);
            check_vectors_or_raise(db, t.name, converted);
            // Result has no empty state, so it starts as an error and the assignment inside the
            // block replaces it with the commit's outcome.
            util::Result<exec::UpsertOutcome> done = util::err("");
            {
              // The GIL is released only around the engine call, which gets the moved documents
              // and no Python objects.
              nb::gil_scoped_release release;
              done = exec::upsert_documents(db.engine(), t.name, std::move(converted), key);
            }
            // Warnings are emitted whether or not the commit succeeded, and before any OSError is
            // raised.
            emit_warnings(db);
            if (!done.is_ok()) raise(done.detail(), PyExc_OSError);
            return std::move(done->ids);
          },
          nb::arg("docs"), nb::arg("key"),
          nb::sig("def upsert(self, docs: list[str | dict[str, typing.Any]], key: str) -> list[int]"),
          "Add or replace documents by a metadata field; returns the new ids, in the order of docs.\n\n"
          "Each document (a dict as for add()) whose `key` field equals that of stored documents replaces\n"
          "them; the others are added. The deletes and the adds are one commit: a crash leaves the old\n"
          "documents or the new, never both or neither. Every document must have the key field and no two\n"
          "may share its value (ValueError, nothing stored). Needs a database on disk.")
      .def("update",
           [](PyTable& t, nb::handle ids_arg, nb::handle metadata) {
             // The ids, the metadata and the field names are all validated before the database is
             // borrowed.
             const std::vector<uint64_t> ids = id_list_arg(ids_arg, "ids");
             const exec::MetadataChanges changes = metadata_changes_arg(metadata);
             if (auto st = exec::check_metadata_change_names(changes); !st.is_ok()) raise(st.detail(), PyExc_ValueError);
             PyDatabase& db = nb::cast<PyDatabase&>(t.database);
             ExclusiveBorrow borrow(db);
             check_declared_changes(db, t.name, changes);
             util::Result<exec::UpdatePlan> plan = util::err("");
             {
               nb::gil_scoped_release release;
               plan = exec::plan_metadata_update(db.engine(), t.name, ids, changes);
             }
             if (!plan.is_ok()) raise(plan.detail(), PyExc_OSError);
             // Any missing id aborts the update before replace_documents runs, and every missing
             // id is listed, for example "has no document with id 7, 9".
             if (!plan->missing.empty()) {
               std::string list;
               for (uint64_t id : plan->missing) list += (list.empty() ? "" : ", ") + std::to_string(id);
               raise_value_error("table " + t.name + " has no document with id " + list);
             }
             // An empty plan returns an empty list with no commit and no emit_warnings call.
             if (plan->docs.empty()) return std::vector<uint64_t>{};
             util::Result<std::vector<core::DocId>> fresh = util::err("");
             {
               nb::gil_scoped_release release;
               fresh = exec::replace_documents(db.engine(), t.name, std::move(plan->docs), plan->ids);
             }
             emit_warnings(db);
             if (!fresh.is_ok()) raise(fresh.detail(), PyExc_OSError);
             return std::move(fresh).value();
           },
           nb::arg("ids"), nb::arg("metadata"),
           nb::sig("def update(self, ids: typing.Sequence[int] | numpy.typing.ArrayLike, "
                   "metadata: typing.Mapping[str, typing.Any]) -> list[int]"),
           "Change metadata fields of stored documents in one commit; returns their new ids, in the\n"
           "order of ids (an id given twice counts once).\n\n"
           "metadata maps a field to its new value (as for add()); None removes the field. The\n"
           "documents keep their text and embedding but get new ids, as for upsert(). An id that is not\n"
           "a live document raises ValueError and nothing changes. Needs a database on disk.");
}

}  // namespace quelmar::sdk
