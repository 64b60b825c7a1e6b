#include <nanobind/nanobind.h>

#include <exception>
#include <system_error>
#include <typeinfo>

#include "quelmar/sdk/py_database.h"
#include "quelmar/sdk/py_errors.h"
#include "quelmar/util/json.h"

namespace nb = nanobind;

namespace quelmar::sdk {
void register_worker(nb::module_& m);
}

NB_MODULE(_quelmar_sdk, m) {
  m.doc() =
      "quelmar: an embedded hybrid-retrieval database.\n\n"
      "connect(path) opens a database directory; Database.table(name) or create_table() give a Table\n"
      "to add() documents to and search(); Database.sql() runs the SQL dialect.";
  m.attr("__version__") = QUELMAR_VERSION;
  // A failed conversion inside the binding (nanobind's cast error is a std::bad_cast) is a wrong argument
  // type, never "RuntimeError: std::bad_cast"; a JSON error is bad input.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const quelmar::util::Json::exception& e) {
      quelmar::sdk::set_error(PyExc_ValueError, e.what());
    } catch (const std::bad_cast&) {
      PyErr_SetString(PyExc_TypeError, "a value could not be converted to the type the call expects");
    } catch (const std::system_error& e) {
      // File-system failures thrown by the standard library are OS errors, as the engine's own are.
      quelmar::sdk::set_error(PyExc_OSError, e.what());
    }
  });
  quelmar::sdk::register_database(m);
  quelmar::sdk::register_table(m);
  quelmar::sdk::register_results(m);
  quelmar::sdk::register_sql_tools(m);
  quelmar::sdk::register_worker(m);
}
