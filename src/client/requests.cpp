// One-shot requests: get, put, rpc and list. Each returns an asyncio future at once; the PVXS
// result arrives on a worker thread and is handed to the event loop, which resolves the future.
#include <string>
#include <unordered_map>

#include "client/client.hpp"

namespace tervane {
namespace {

using pvxs::client::Operation;
using pvxs::client::Result;

constexpr const char *closed_context_text = "context closed before the request completed";

// Scheduled on the loop: resolves the future with the result, converted to a data.Value there.
py::cpp_function completion_with_value(py::object future, pvxs::Value value) {
    return py::cpp_function([future = std::move(future), value = std::move(value)]() {
        future.attr("set_result")(value_to_python(value));
    });
}

// Scheduled on the loop: resolves the future with an exception instance.
py::cpp_function completion_with_error(py::object future, py::object error) {
    return py::cpp_function([future = std::move(future), error = std::move(error)]() {
        future.attr("set_exception")(error);
    });
}

// Resolves the future with an unexpected failure: a plain RuntimeError and one printed line.
void schedule_unexpected(const py::object &loop, const py::object &future, const char *what) {
    py::object error = get_builtins_RuntimeError()(what);
    print_unexpected(what);
    loop.attr("call_soon_threadsafe")(completion_with_error(future, std::move(error)));
}

} // namespace

// The PVXS result callback of a request. It runs once, on a PVXS worker thread, and never
// touches the future itself: it schedules the completion on the future's loop.
// NOTE: the callback holds the future, and the future holds (through its done callback) the
// operation that holds this callback. The chain is broken when the future completes and asyncio
// drops its callbacks.
std::function<void(Result &&)> pvxs_result_handler(py::object loop, py::object future) {
    auto hloop = pvxs_call_cpp_dtor_with_gil(std::move(loop));
    auto hfuture = pvxs_call_cpp_dtor_with_gil(std::move(future));
    return [hloop, hfuture](Result &&result) {
        python_entry entry;
        if (!entry)
            return;
        py::gil_scoped_acquire gil;
        const py::object &loop = *hloop;
        const py::object &future = *hfuture;
        try {
            try {
                pvxs::Value value(result());
                loop.attr("call_soon_threadsafe")(completion_with_value(future, std::move(value)));
            } catch (pvxs::client::RemoteError &e) {
                py::object error = PVXSExc_RemoteError(e.what());
                loop.attr("call_soon_threadsafe")(completion_with_error(future, std::move(error)));
            } catch (std::exception &e) {
                schedule_unexpected(loop, future, e.what());
            }
        } catch (std::exception &e) {
            // Scheduling failed twice, typically because the loop is closed.
            report_border_error(e.what());
        }
    };
}

namespace {

// Futures of the requests still pending, per context. PVXS's close() drops running requests
// without calling their result callbacks, so Context.close() fails these futures instead of
// leaving their awaiters waiting for ever. A context is identified by the address of its
// configuration, which lives in the state that all handles to the context share. Touched only
// with the GIL held; never destroyed, so nothing touches Python at process exit.
std::unordered_map<const void *, py::object> &pending_requests() {
    static auto *pending = new std::unordered_map<const void *, py::object>;
    return *pending;
}

const void *context_key(const pvxs::client::Context &context) { return &context.config(); }

void track_request(const void *key, const py::object &future) {
    auto &slot = pending_requests()[key];
    if (!slot)
        slot = py::set();
    slot.attr("add")(future);
}

void untrack_request(const void *key, const py::object &future) {
    auto &pending = pending_requests();
    auto it = pending.find(key);
    if (it == pending.end())
        return;
    it->second.attr("discard")(future);
    if (py::len(it->second) == 0)
        pending.erase(it);
}

} // namespace

void fail_pending_requests(const pvxs::client::Context &context) {
    auto &pending = pending_requests();
    auto it = pending.find(context_key(context));
    if (it == pending.end())
        return;
    py::object futures = std::move(it->second);
    pending.erase(it);
    for (py::handle item : futures) {
        py::object future = py::reinterpret_borrow<py::object>(item);
        py::object error = get_builtins_RuntimeError()(closed_context_text);
        try {
            // Resolved on the future's own loop, which may run on another thread.
            future.attr("get_loop")().attr("call_soon_threadsafe")(
                py::cpp_function([future, error]() {
                    if (!future.attr("done")().cast<bool>())
                        future.attr("set_exception")(error);
                }));
        } catch (py::error_already_set &) {
            // The loop is closed: nobody can await the future any more.
        }
    }
}

// The done callback of a request's future: cancels the PVXS operation when the future was
// cancelled (for instance by a timeout of asyncio.wait_for). It owns the Python Operation,
// whose native part is released with the GIL released.
// It also keeps the context open until the future is done, and forgets the future then.
template <typename Op>
py::cpp_function py_future_done_handler(std::shared_ptr<Op> op, ContextKeeper context) {
    py::object pyop = py::cast(std::move(op));
    return py::cpp_function(
        [pyop = std::move(pyop), context = std::move(context)](py::object future) {
            untrack_request(context_key(*context), future);
            if (future.attr("cancelled")().template cast<bool>())
                pyop.attr("cancel")();
        });
}

namespace {

// Common skeleton of the four requests. `build_and_exec(loop, future)` makes the PVXS builder
// with the result callback and executes it. The GIL is held throughout, so the result callback
// cannot run before the done callback is attached.
template <typename F>
py::object start_request(const pvxs::client::Context &context, F &&build_and_exec) {
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    py::object future = loop.attr("create_future")();
    std::shared_ptr<Operation> op = build_and_exec(loop, future);
    future.attr("add_done_callback")(
        py_future_done_handler(pvxs_release_without_gil(std::move(op)), keep_context(context)));
    track_request(context_key(context), future);
    return future;
}

// The put value builder: fills an empty value of the PV's type with the deep copy taken when
// put was called, through data.Value.assign. A Python error becomes a plain native error that
// carries its text, so no Python state travels into the PVXS thread.
std::function<pvxs::Value(pvxs::Value &&)> put_value_builder(py::object copy) {
    auto hcopy = pvxs_call_cpp_dtor_with_gil(std::move(copy));
    return [hcopy](pvxs::Value &&prototype) -> pvxs::Value {
        pvxs::Value out(prototype.cloneEmpty());
        python_entry entry;
        if (!entry)
            throw std::runtime_error("Python interpreter is exiting");
        py::gil_scoped_acquire gil;
        try {
            value_to_python(out).attr("assign")(*hcopy);
        } catch (py::error_already_set &e) {
            throw std::runtime_error(e.what());
        }
        return out;
    };
}

// Adds one keyword argument of rpc, with the store type chosen by the value's Python type.
void add_rpc_argument(pvxs::client::RPCBuilder &builder, const std::string &name,
                      py::handle value) {
    if (PyLong_Check(value.ptr())) {
        auto v = value.cast<int64_t>();
        builder.arg(name, &v, pvxs::StoreType::Integer);
    } else if (PyFloat_Check(value.ptr())) {
        auto v = value.cast<double>();
        builder.arg(name, &v, pvxs::StoreType::Real);
    } else {
        auto v = value.cast<std::string>();
        builder.arg(name, &v, pvxs::StoreType::String);
    }
}

} // namespace

void register_requests(ContextClass &ctx) {
    using pvxs::client::Context;

    ctx.def(
        "get",
        [](Context &self, const std::string &name) {
            return start_request(self, [&](py::object &loop, py::object &future) {
                return self.get(name).result(pvxs_result_handler(loop, future)).exec();
            });
        },
        "Constructs a GetBuilder for the operation and executes it, returning an "
        "asyncio.Future representing the future result of the operation");

    ctx.def(
        "put",
        [](Context &self, const std::string &name, py::object value) {
            return start_request(self, [&](py::object &loop, py::object &future) {
                // Taken now: later changes to the caller's object are not sent.
                py::object copy = get_deepcopy_module()(value);
                return self.put(name)
                    .build(put_value_builder(std::move(copy)))
                    .result(pvxs_result_handler(loop, future))
                    .exec();
            });
        },
        "Constructs a PutBuilder for the operation and executes it, returning an "
        "asyncio.Future representing the future result of the operation");

    ctx.def(
        "rpc",
        [](Context &self, const std::string &name, py::kwargs kwargs) {
            return start_request(self, [&](py::object &loop, py::object &future) {
                auto builder = self.rpc(name).result(pvxs_result_handler(loop, future));
                for (auto item : kwargs)
                    add_rpc_argument(builder, item.first.cast<std::string>(), item.second);
                return builder.exec();
            });
        },
        "Constructs an RPCBuilder for the operation and executes it, returning an "
        "asyncio.Future representing the future result of the operation");

    ctx.def(
        "list",
        [](Context &self, const std::string &server) {
            return start_request(self, [&](py::object &loop, py::object &future) {
                return self.rpc("server")
                    .server(server)
                    .arg("op", std::string("channels"))
                    .result(pvxs_result_handler(loop, future))
                    .exec();
            });
        },
        "Constructs an RPCBuilder for the list channels operation and executes it, returning "
        "an asyncio.Future representing the future result of the operation");
}

} // namespace tervane
