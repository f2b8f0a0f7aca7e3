// The server submodule: registration, the protocol Server and StaticSource.
//
// Server calls that wait on PVXS threads (construction, start, stop, run, interrupt and the
// destruction of the handle) release the GIL, because the PVXS threads they wait for may be
// inside a Python request handler that needs the GIL to finish.
#include "server/server.hpp"

#include <utility>
#include <vector>

#include <pybind11/stl.h>

namespace pybind11 {
namespace detail {

bool type_caster<tervane::PVMapping>::load(handle src, bool) {
    if (!src)
        return false;
    if (!PyDict_Check(src.ptr())) {
        auto mapping_abc = module_::import("collections.abc").attr("Mapping");
        if (!isinstance(src, mapping_abc))
            return false;
    }
    tervane::PVMapping result;
    try {
        for (auto item : reinterpret_borrow<object>(src).attr("items")()) {
            auto pair = reinterpret_borrow<tuple>(item);
            if (pair.size() != 2 || !PyUnicode_Check(pair[0].ptr()))
                return false;
            make_caster<pvxs::server::SharedPV> pv;
            if (!pv.load(pair[1], false))
                return false;
            result.pvs.emplace(pair[0].cast<std::string>(),
                               cast_op<pvxs::server::SharedPV &>(pv));
        }
    } catch (error_already_set &) {
        // A mapping whose iteration fails (or a key that is not valid UTF-8) is not a
        // usable provider; it takes part in overload resolution like any other mismatch.
        return false;
    }
    value = std::move(result);
    return true;
}

} // namespace detail
} // namespace pybind11

namespace tervane {

using pvxs::server::Server;
using pvxs::server::StaticSource;

namespace {

constexpr const char *static_source_name = "StaticSource";

StaticSource build_static_source(const PVMapping &mapping) {
    auto src = StaticSource::build();
    for (const auto &entry : mapping.pvs)
        src.add(entry.first, entry.second);
    return src;
}

py::dict list_static_source(const StaticSource &src) {
    py::dict out;
    for (const auto &entry : src.list())
        out[py::str(entry.first)] = py::cast(entry.second, py::return_value_policy::copy);
    return out;
}

void register_static_source(py::module_ &m) {
    py::class_<StaticSource>(m, "StaticSource", "Associate SharedPV instances with a name")
        .def(py::init([]() { return StaticSource::build(); }), "Initialise empty StaticSource")
        .def(py::init([](const PVMapping &mapping) { return build_static_source(mapping); }),
             "Initialise StaticSource with a dictionary of {'name': SharedPV}")
        .def("add",
             [](StaticSource &src, const std::string &name, const pvxs::server::SharedPV &pv) {
                 return StaticSource(src.add(name, pv));
             },
             "Add SharedPV by name")
        .def("remove",
             [](StaticSource &src, const std::string &name) {
                 return StaticSource(src.remove(name));
             },
             "Remove SharedPV by name")
        .def("list", &list_static_source, "Returns dictionary of {'name': SharedPV}");
}

Server server_from_mapping(const PVMapping &provider) {
    auto src = build_static_source(provider);
    auto server = Server::fromEnv();
    server.addSource(static_source_name, src.source(), 0);
    return server;
}

// Binds a Server operation that returns the server itself: the Python result is a new object
// holding another handle to the same server.
template <typename Op>
Server server_call(Server &server, Op op) {
    return Server((server.*op)());
}

void register_server(py::module_ &m) {
    using release = py::call_guard<py::gil_scoped_release>;
    py::class_<Server>(m, "Server", "PVAccess protocol server",
                       py::release_gil_before_calling_cpp_dtor())
        .def(py::init([]() { return Server::fromEnv(); }),
             "Initialise a Server with settings from Config::fromEnv()", release())
        .def(py::init(&server_from_mapping), py::arg("provider"),
             "Initialize a Server with dictionary of SharedPVs", release())
        .def("listSource", &Server::listSource,
             "Return list[tuple] with source names and priority ranking", release())
        .def("start", [](Server &s) { return server_call(s, &Server::start); },
             "Start the Server", release())
        .def("stop", [](Server &s) { return server_call(s, &Server::stop); },
             "Stop the Server", release())
        .def("run", [](Server &s) { return server_call(s, &Server::run); },
             "Start the Server and block the calling thread until interrupt(), or until SIGINT "
             "is received (handled by pvxs installed SIGINT handler)",
             release())
        .def("interrupt", [](Server &s) { return server_call(s, &Server::interrupt); },
             "Queue a request to unblock run()", release())
        .def("__enter__", [](Server &s) { return server_call(s, &Server::start); }, release())
        // The arguments are taken by reference: no Python reference is made or dropped while
        // the GIL is released.
        .def("__exit__",
             [](Server &s, const py::object &, const py::object &, const py::object &) {
                 s.stop();
             },
             release());
}

} // namespace

void create_submodule_server(py::module_ &m) {
    m.doc() = "PVAccess Server API";
    register_execop(m);
    register_static_source(m);
    register_sharedpv(m);
    register_server(m);
}

} // namespace tervane
