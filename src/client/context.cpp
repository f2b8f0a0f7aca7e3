// The client submodule: exception types, Operation and Context.
#include "client/client.hpp"

namespace tervane {

py::handle PVXSExc_RemoteError;
py::handle PVXSExc_Connected;
py::handle PVXSExc_Disconnected;
py::handle PVXSExc_Finished;

namespace {

// Registers a module-local translation of the PVXS exception E and stores the class in `ref`
// with a strong reference that is never released.
template <typename E>
void register_client_exception(py::module_ &m, const char *name, py::handle &ref) {
    auto &exc = py::register_local_exception<E>(m, name, PyExc_RuntimeError);
    ref = py::handle(exc).inc_ref();
}

} // namespace

void create_submodule_client(py::module_ &m) {
    m.doc() = "PVAccess Client API";

    // Module-local translators are consulted most recent first. Finished derives from
    // Disconnect in PVXS, so it is registered after Disconnected and wins for its own type.
    register_client_exception<pvxs::client::RemoteError>(m, "RemoteError", PVXSExc_RemoteError);
    register_client_exception<pvxs::client::Connected>(m, "Connected", PVXSExc_Connected);
    register_client_exception<pvxs::client::Disconnect>(m, "Disconnected", PVXSExc_Disconnected);
    register_client_exception<pvxs::client::Finished>(m, "Finished", PVXSExc_Finished);

    register_discovered(m);

    py::class_<pvxs::client::Operation, py::smart_holder>(
        m, "Operation", "Represents the in-progress network transaction",
        py::release_gil_before_calling_cpp_dtor())
        .def("name", [](pvxs::client::Operation &op) { return std::string(op.name()); },
             "Operation name")
        .def("cancel", &pvxs::client::Operation::cancel,
             "Cancels a in-progress network transaction",
             py::call_guard<py::gil_scoped_release>());

    register_subscription(m);
    register_discover(m);

    ContextClass ctx(m, "Context", "PVAccess protocol client",
                     py::release_gil_before_calling_cpp_dtor());
    ctx.def(py::init([]() { return new pvxs::client::Context(pvxs::client::Context::fromEnv()); }),
            "Initialise a Context with settings from Config::fromEnv()",
            py::call_guard<py::gil_scoped_release>())
        .def("close",
             [](pvxs::client::Context &self) {
                 {
                     // close() waits for callbacks in progress, which may need the GIL.
                     py::gil_scoped_release nogil;
                     self.close();
                 }
                 fail_pending_requests(self);
             },
             "Disconnects any active clients and closes network connection");
    register_requests(ctx);
    register_discover_method(ctx);
    register_monitor_method(ctx);
}

} // namespace tervane
