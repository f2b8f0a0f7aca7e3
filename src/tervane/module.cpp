// Module entry: the interpreter version check, the version functions and the four
// submodules.
#include <pybind11/pybind11.h>

#include <pvxs/log.h>
#include <pvxs/version.h>

#include "bridge/bridge.hpp"
#include "tervane/version_check.hpp"

namespace py = pybind11;

#define TERVANE_COMPILED_PY_VERSION                                                                \
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)

static int tervane_exec(PyObject *pm);

extern "C" PYBIND11_EXPORT PyObject *PyInit__tervane() {
    const char *runtime = Py_GetVersion();
    if (!tervane::python_version_matches(TERVANE_COMPILED_PY_VERSION, runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     TERVANE_COMPILED_PY_VERSION, runtime);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots = py::detail::init_slots(&tervane_exec);
        static PyModuleDef def{PyModuleDef_HEAD_INIT,
                               "_tervane",
                               nullptr,
                               0,
                               nullptr,
                               slots.data(),
                               nullptr,
                               nullptr,
                               nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

static void tervane_body(py::module_ &m) {
    m.doc() = "Python asyncio API to the PVXS libraries";

    // PVXS threads (client callbacks, server handlers, holder releases) enter the interpreter
    // through one gate, which an exit hook closes while Python is still whole.
    tervane::python_entry::register_exit_hook();
    // PVXS log levels follow $PVXS_LOG, as in the PVXS command-line tools.
    pvxs::logger_config_env();

    m.def("pvxs_version", []() { return std::string(pvxs::version_str()); },
          "PVXS library version as a string");
    m.def("pvxs_version_int", []() { return static_cast<std::uint64_t>(pvxs::version_int()); },
          "PVXS_VERSION version");
    m.def("pvxs_version_abi",
          []() { return static_cast<std::uint64_t>(pvxs::version_abi_int()); },
          "PVXS_ABI_VERSION version");

    // The order matters: client registers the exception types the other submodules'
    // callbacks use, and data registers the Value class that every later submodule returns
    // and that generated signatures name. Each submodule is filled before the next exists.
    auto client = m.def_submodule("client");
    tervane::create_submodule_client(client);
    auto data = m.def_submodule("data");
    tervane::create_submodule_data(data);
    auto nt = m.def_submodule("nt");
    tervane::create_submodule_nt(nt);
    auto server = m.def_submodule("server");
    tervane::create_submodule_server(server);
}

static int tervane_exec(PyObject *pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // The body runs at most once per interpreter, even if the module is executed again.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            tervane_body(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}
