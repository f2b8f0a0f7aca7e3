// Discovery: Context.discover, the Discover class, and the Discovered records it yields.
//
// PVXS hands each report to the callback on a worker thread; the callback copies it and
// schedules, with call_soon_threadsafe, a call that converts the copy and puts it into the
// operation's asyncio.Queue on the loop's thread.
#include <string>

#include <pybind11/native_enum.h>

#include "client/client.hpp"

namespace tervane {
namespace {

using pvxs::client::Discovered;
using pvxs::client::Operation;

// The PVXS discovery callback. It holds the loop and the queue.
struct DiscoverEvent {
    PyHolder loop;
    PyHolder queue;

    void operator()(const Discovered &report) const {
        python_entry entry;
        if (!entry)
            return;
        py::gil_scoped_acquire gil;
        try {
            auto deliver = py::cpp_function([queue = *queue, report]() {
                queue.attr("put_nowait")(py::cast(report));
            });
            loop->attr("call_soon_threadsafe")(deliver);
        } catch (std::exception &e) {
            // For instance a closed loop. Nothing may be thrown back into PVXS.
            report_border_error(e.what());
        }
    }
};

} // namespace

// Pairs a running PVXS discover operation with its asyncio queue. Copies share both.
// The context is declared first so that it is released last, after the operation.
struct AsyncDiscover {
    ContextKeeper context;
    std::shared_ptr<Operation> operation;
    PyHolder queue;

    std::string name() const { return operation->name(); }
    bool cancel() const { return operation->cancel(); }
    py::object pop() const { return queue->attr("get")(); }
    py::object get() const { return pop(); }
};

void register_discovered(py::module_ &m) {
    py::native_enum<Discovered::event_t>(m, "EventTypeEnum", "enum.IntEnum", "")
        .value("Online", Discovered::Online)
        .value("Timeout", Discovered::Timeout)
        .finalize();

    py::class_<Discovered>(m, "Discovered", "")
        .def_readonly("event", &Discovered::event)
        .def_readonly("peerVersion", &Discovered::peerVersion)
        .def_readonly("peer", &Discovered::peer)
        .def_readonly("proto", &Discovered::proto)
        .def_readonly("server", &Discovered::server);
}

void register_discover(py::module_ &m) {
    py::class_<AsyncDiscover, py::smart_holder>(m, "Discover",
                                                "Represents the active discover operation",
                                                py::release_gil_before_calling_cpp_dtor())
        .def("name", &AsyncDiscover::name, "Operation name")
        .def("cancel", &AsyncDiscover::cancel, "Cancels an active event subscription",
             py::call_guard<py::gil_scoped_release>())
        .def("pop", &AsyncDiscover::pop, "Get updated Value from subscription queue")
        .def("get", &AsyncDiscover::get,
             "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncDiscover &self) { return AsyncDiscover(self); })
        .def("__anext__", [](const AsyncDiscover &self) { return self.pop(); });
}

void register_discover_method(ContextClass &ctx) {
    ctx.def(
        "discover",
        [](pvxs::client::Context &self, bool do_ping) {
            py::object asyncio = get_asyncio_module();
            py::object loop = asyncio.attr("get_event_loop")();
            py::object queue = asyncio.attr("Queue")();
            DiscoverEvent event{pvxs_call_cpp_dtor_with_gil(loop),
                                pvxs_call_cpp_dtor_with_gil(queue)};
            auto op = self.discover(std::move(event)).pingAll(do_ping).exec();
            return AsyncDiscover{keep_context(self), pvxs_release_without_gil(std::move(op)),
                                 pvxs_call_cpp_dtor_with_gil(queue)};
        },
        py::arg("do_ping") = true,
        "Constructs a DiscoverBuilder for the operation and executes it, returning an "
        "asyncio.Future that can be awaited (with a timeout) or cancelled. It will never return "
        "a result, rather the discover results will arrive via the provided callback function.");
}

} // namespace tervane
