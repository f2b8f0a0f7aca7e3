// Declarations shared by the files of the client submodule.
#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include <pvxs/client.h>

#include "bridge/bridge.hpp"

namespace tervane {

using ContextClass = py::class_<pvxs::client::Context>;

// Steps of create_submodule_client, in the order it calls them.
void register_discovered(py::module_ &m);         // EventTypeEnum, Discovered
void register_subscription(py::module_ &m);       // Subscription
void register_discover(py::module_ &m);           // Discover
void register_requests(ContextClass &ctx);        // Context.get, put, rpc, list
void register_discover_method(ContextClass &ctx); // Context.discover
void register_monitor_method(ContextClass &ctx);  // Context.monitor

// Fails, on their loops, the futures of requests still pending on `context`, which PVXS's
// close() has dropped. Caller holds the GIL.
void fail_pending_requests(const pvxs::client::Context &context);

// Wraps the handle returned by a PVXS exec(). Releasing the last reference to that handle
// cancels the operation, and the cancellation waits for a callback in progress, which may
// itself be waiting for the GIL. Whichever thread drops the last copy of the returned pointer,
// it does so with the GIL released.
template <typename T>
std::shared_ptr<T> pvxs_release_without_gil(std::shared_ptr<T> handle) {
    T *raw = handle.get();
    return std::shared_ptr<T>(raw, [inner = std::move(handle)](T *) mutable {
        if (!_Py_IsFinalizing() && PyGILState_Check()) {
            py::gil_scoped_release nogil;
            inner.reset();
        } else {
            inner.reset();
        }
    });
}

// Keeps a client context open while something made from it lives. PVXS closes a context when
// its last handle goes, and silently drops the operations still running on it; so each pending
// future and each Subscription or Discover object holds one of these, and the Python Context
// object may be dropped first. The last release (which may close the context and wait for
// its callbacks) happens with the GIL released.
using ContextKeeper = std::shared_ptr<pvxs::client::Context>;

inline ContextKeeper keep_context(const pvxs::client::Context &ctx) {
    return pvxs_release_without_gil(std::make_shared<pvxs::client::Context>(ctx));
}

// A new data.Value holding a copy of the handle (sharing its storage). Raises the Python error
// if the conversion fails instead of handing back an empty object. Caller holds the GIL.
inline py::object value_to_python(pvxs::Value value) {
    py::object out = py::reinterpret_steal<py::object>(
        py::detail::make_caster<pvxs::Value>::cast(std::move(value),
                                                   py::return_value_policy::move, nullptr));
    if (!out)
        throw py::error_already_set();
    return out;
}

// Last stop for an error at the border of a PVXS callback: nothing may be thrown back into a
// PVXS worker thread, so the error is printed like any other unexpected error. The caller
// holds the GIL. A failure to print is dropped.
inline void report_border_error(const char *what) noexcept {
    try {
        print_unexpected(what);
    } catch (std::exception &) {
        PyErr_Clear();
    }
}

} // namespace tervane
