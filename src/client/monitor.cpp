// Monitor subscriptions: Context.monitor and the Subscription class.
//
// Each subscription feeds one unbounded asyncio.Queue. Every PVXS pop() of the subscription
// happens on the loop's thread, and each popped entry is put into the queue at once, so the
// queue keeps PVXS's order:
//  - the PVXS event callback (a worker thread) takes the GIL only to schedule, with
//    call_soon_threadsafe, a call that pops one entry on the loop's thread;
//  - the reader's pop() pulls one more pending entry before it waits.
// PVXS notifies again only after a pop() has found its queue empty, so one entry per
// notification bounds what a slow reader lets pile up.
#include <string>

#include "client/client.hpp"

namespace tervane {
namespace {

using pvxs::client::Subscription;

// Called inside a catch block: turns the exception in flight into a queue entry. Finished is
// tested before Disconnect because it derives from it.
py::object entry_from_current_exception() {
    try {
        throw;
    } catch (pvxs::client::Finished &e) {
        return PVXSExc_Finished(e.what());
    } catch (pvxs::client::Connected &e) {
        return PVXSExc_Connected(e.what());
    } catch (pvxs::client::Disconnect &e) {
        return PVXSExc_Disconnected(e.what());
    } catch (pvxs::client::RemoteError &e) {
        return PVXSExc_RemoteError(e.what());
    } catch (std::exception &e) {
        print_unexpected(e.what());
        return get_builtins_RuntimeError()(e.what());
    }
}

// Pops one entry out of the PVXS subscription and puts it into the queue. An empty PVXS queue
// puts nothing. Runs on the loop's thread with the GIL held.
void pull_one(Subscription &sub, const py::object &queue) {
    py::object entry;
    try {
        pvxs::Value value(sub.pop());
        if (!value.valid())
            return;
        entry = value_to_python(std::move(value));
    } catch (std::exception &) {
        entry = entry_from_current_exception();
    }
    queue.attr("put_nowait")(entry);
}

// The subscription as the scheduled pops see it: filled in once exec() has returned, read and
// written only under the GIL. A weak reference, so that a pending pop never keeps a monitor
// alive that Python code has let go.
using SubscriptionSlot = std::shared_ptr<std::weak_ptr<Subscription>>;

// The call scheduled on the loop for each PVXS notification.
py::cpp_function make_scheduled_pop(SubscriptionSlot slot, py::object queue) {
    return py::cpp_function([slot = std::move(slot), queue = std::move(queue)]() {
        if (auto sub = slot->lock())
            pull_one(*sub, queue);
    });
}

// The PVXS event callback. It holds the loop and the prepared pop call.
struct MonitorEvent {
    PyHolder loop;
    PyHolder scheduled_pop;

    void operator()(Subscription &) const {
        python_entry entry;
        if (!entry)
            return;
        py::gil_scoped_acquire gil;
        try {
            loop->attr("call_soon_threadsafe")(*scheduled_pop);
        } catch (std::exception &e) {
            // For instance a closed loop. Nothing may be thrown back into PVXS.
            report_border_error(e.what());
        }
    }
};

} // namespace

// Pairs a running PVXS monitor with its asyncio queue. Copies share both.
// The context is declared first so that it is released last, after the monitor.
struct AsyncSubscription {
    ContextKeeper context;
    std::shared_ptr<Subscription> subscription;
    PyHolder queue;

    std::string name() const { return subscription->name(); }
    bool cancel() const { return subscription->cancel(); }
    void pause() const { subscription->pause(true); }
    void resume() const { subscription->pause(false); }

    // The read step: pulls one pending entry, then returns the queue's get() awaitable.
    py::object pop() const {
        const py::object &q = *queue;
        pull_one(*subscription, q);
        return q.attr("get")();
    }
    py::object get() const { return pop(); }
};

void register_subscription(py::module_ &m) {
    py::class_<AsyncSubscription, py::smart_holder>(m, "Subscription",
                                                    "Represents the active event subscription",
                                                    py::release_gil_before_calling_cpp_dtor())
        .def("name", &AsyncSubscription::name, "Operation name")
        .def("cancel", &AsyncSubscription::cancel, "Cancels an active event subscription",
             py::call_guard<py::gil_scoped_release>())
        .def("pause", &AsyncSubscription::pause, "Pauses an active event subscription",
             py::call_guard<py::gil_scoped_release>())
        .def("resume", &AsyncSubscription::resume, "Resumes an active event subscription",
             py::call_guard<py::gil_scoped_release>())
        .def("pop", &AsyncSubscription::pop, "Get updated Value from subscription queue")
        .def("get", &AsyncSubscription::get,
             "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncSubscription &self) { return AsyncSubscription(self); })
        .def("__anext__", [](const AsyncSubscription &self) { return self.pop(); });
}

void register_monitor_method(ContextClass &ctx) {
    ctx.def(
        "monitor",
        [](pvxs::client::Context &self, const std::string &pv_name, bool mask_connected,
           bool mask_disconnected) {
            py::object asyncio = get_asyncio_module();
            py::object loop = asyncio.attr("get_event_loop")();
            py::object queue = asyncio.attr("Queue")();

            auto slot = std::make_shared<std::weak_ptr<Subscription>>();
            MonitorEvent event{pvxs_call_cpp_dtor_with_gil(loop),
                               pvxs_call_cpp_dtor_with_gil<py::object>(
                                   make_scheduled_pop(slot, queue))};
            auto sub = pvxs_release_without_gil(self.monitor(pv_name)
                                                    .maskConnected(mask_connected)
                                                    .maskDisconnected(mask_disconnected)
                                                    .event(std::move(event))
                                                    .exec());
            // The GIL has been held since exec(), so no scheduled pop has run yet.
            *slot = sub;
            return AsyncSubscription{keep_context(self), std::move(sub),
                                     pvxs_call_cpp_dtor_with_gil(queue)};
        },
        py::arg("pv_name"), py::arg("mask_connected") = true, py::arg("mask_disconnected") = false,
        "Constructs a MonitorBuilder for the operation and executes it, returning an "
        "tervane.client.Subscription object that can be iterated with an async for loop or "
        "cancelled.");
}

} // namespace tervane
