// The cluster worker as a Python object: `quelmar worker` starts one and stops it on SIGTERM.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include "quelmar/distributed/worker_server.h"
#include "quelmar/sdk/py_errors.h"

namespace nb = nanobind;

namespace quelmar::sdk {

namespace {

// Backs the Python constructor through nb::new_, so creating a WorkerServer already starts it. The
// port arrives as uint32_t so that values above 65535 raise ValueError instead of wrapping in the
// uint16_t cast; for example, 70000 would otherwise become 4464.
std::unique_ptr<distributed::WorkerServer> start_worker(const std::string& db, const std::string& host, uint32_t port,
                                                        const std::string& token, bool allow_remote,
                                                        uint32_t threads, uint32_t read_timeout_ms,
                                                        uint32_t idle_timeout_ms, uint32_t max_connections,
                                                        uint32_t max_connections_per_client) {
  if (port > 65535) throw nb::value_error("port must be between 0 and 65535");
  distributed::WorkerOptions o;
  o.db_path = db;
  o.host = host;
  o.port = static_cast<uint16_t>(port);
  o.token = token;
  o.allow_remote = allow_remote;
  o.threads = threads;
  o.read_timeout_ms = read_timeout_ms;
  o.idle_timeout_ms = idle_timeout_ms;
  o.max_connections = max_connections;
  o.max_connections_per_client = max_connections_per_client;
  // Result has no empty state, so it starts as an error and the start call's outcome replaces it.
  util::Result<std::unique_ptr<distributed::WorkerServer>> s = util::err("");
  {
    // The GIL is released while the server starts, and the options are moved in, so o is not used
    // afterwards.
    nb::gil_scoped_release release;
    s = distributed::WorkerServer::start(std::move(o));
  }
  // Binding the socket is the system's doing (an I/O error); everything else is a wrong argument.
  if (!s.is_ok()) raise(s.detail(), PyExc_ValueError);
  return std::move(s).value();
}

}  // namespace

void register_worker(nb::module_& m) {
  // Defaults bind loopback on a free port with no token and 4 threads. port and address are read
  // from the running server after start.
  nb::class_<distributed::WorkerServer>(m, "WorkerServer",
                                        "A running cluster worker serving one database directory read-only.")
      .def(nb::new_(&start_worker), nb::arg("db"), nb::arg("host") = "127.0.0.1", nb::arg("port") = 0,
           nb::arg("token") = "", nb::arg("allow_remote") = false, nb::arg("threads") = 4,
           nb::arg("read_timeout_ms") = 30000, nb::arg("idle_timeout_ms") = 5000, nb::arg("max_connections") = 1024,
           nb::arg("max_connections_per_client") = 32,
           "Starts listening at once; port 0 picks a free port (see `port`). A host other than loopback needs "
           "allow_remote=True and a token.\n\n"
           "A request must arrive whole within read_timeout_ms of connecting; a connection that sends nothing "
           "for idle_timeout_ms is closed; at most max_connections are open at once, and at most "
           "max_connections_per_client from one address.")
      .def_prop_ro("port", &distributed::WorkerServer::port, "The port the worker listens on.")
      .def_prop_ro("address", &distributed::WorkerServer::address, "host:port to put in the cluster file.")
      .def(
          "stop",
          [](distributed::WorkerServer& s) {
            // stop waits for requests in progress, so the GIL is released to keep other Python
            // threads running while it finishes.
            nb::gil_scoped_release release;
            s.stop();
          },
          "Stops accepting, finishes the requests in progress and ends the worker's threads.");
}

}  // namespace quelmar::sdk
