// SharedPV and ExecOp, and the handler that carries PUT and RPC requests from a PVXS worker
// thread into a Python callable.
#include "server/server.hpp"

namespace tervane {

using pvxs::server::ExecOp;
using pvxs::server::SharedPV;

constexpr const char *dropped_op_text = "operation dropped by the server without a reply";

namespace {

// The Python face of one pending operation. It owns the PVXS handle; if the object is
// collected before reply() or error() was called (a handler that dropped `op`), the client
// gets an error reply at once instead of waiting for its own timeout. error() never blocks,
// so the destructor is safe with the GIL held.
struct PendingOp {
    std::unique_ptr<ExecOp> op;
    bool answered = false;

    explicit PendingOp(std::unique_ptr<ExecOp> &&o) : op(std::move(o)) {}
    PendingOp(const PendingOp &) = delete;
    PendingOp &operator=(const PendingOp &) = delete;
    ~PendingOp() {
        if (op && !answered) {
            try {
                op->error(dropped_op_text);
            } catch (std::exception &) {
            }
        }
    }

    void reply() {
        op->reply();
        answered = true;
    }
    void reply(const pvxs::Value &value) {
        op->reply(value);
        answered = true;
    }
    void error(const std::string &message) {
        op->error(message);
        answered = true;
    }
};

// "TypeName: text" for the error reply that a failing handler sends to the client.
std::string compose_error_message(const py::error_already_set &err) {
    std::string name = "Exception";
    if (err.type())
        name = py::str(err.type().attr("__name__"));
    std::string text = err.value() ? std::string(py::str(err.value())) : std::string(err.what());
    return name + ": " + text;
}

// Sends the error reply for `err` on the operation owned by `pyop`, then hands the exception
// to sys.unraisablehook under `context`. Caller holds the GIL. Nothing escapes: a failure
// while composing or sending the reply is dropped, since the report below still says what
// went wrong.
void fail_operation(py::error_already_set &err, py::handle pyop, const char *context) {
    try {
        std::string msg = compose_error_message(err);
        pyop.cast<PendingOp &>().error(msg);
    } catch (py::error_already_set &) {
    } catch (std::exception &) {
    }
    err.discard_as_unraisable(context);
}

// Calls the user's callable for one request. Runs with the GIL held. Native failures while
// wrapping the arguments are raised as Python exceptions so that they follow the same path
// as an exception from the callable.
void call_handler(const py::function &callable, SharedPV &pv, py::handle pyop,
                  pvxs::Value &&value) {
    try {
        py::object pyvalue = py::cast(std::move(value));
        py::object pypv = py::cast(pv, py::return_value_policy::copy);
        callable(pypv, pyop, pyvalue);
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw py::error_already_set();
    }
}

} // namespace

OpHandler python_op_handler(py::function callable, const char *context) {
    auto holder = pvxs_call_cpp_dtor_with_gil(std::move(callable));
    return [holder, context](SharedPV &pv, std::unique_ptr<ExecOp> &&op, pvxs::Value &&value) {
        // Taking the GIL on a foreign thread while the interpreter shuts down would end this
        // PVXS thread inside the interpreter; answer the client without Python instead.
        python_entry entry;
        if (!entry) {
            op->error("Python interpreter is shutting down");
            return;
        }
        py::gil_scoped_acquire gil;
        // The Python object owns the operation from here on; if the callable keeps no
        // reference to it, it is destroyed (GIL held) when `pyop` goes, and an operation left
        // unanswered gets its error reply then.
        py::object pyop = py::cast(std::make_unique<PendingOp>(std::move(op)));
        py::function fn = *holder;
        try {
            call_handler(fn, pv, pyop, std::move(value));
        } catch (py::error_already_set &err) {
            fail_operation(err, pyop, context);
        }
    };
}

void register_execop(py::module_ &m) {
    py::class_<PendingOp>(m, "ExecOp", "Handle for server-side operation on a PV.")
        .def("reply", [](PendingOp &op) { op.reply(); }, "Issue a reply without data")
        .def("reply", [](PendingOp &op, const pvxs::Value &value) { op.reply(value); },
             "Issue a reply with data")
        .def("error", [](PendingOp &op, const std::string &message) { op.error(message); },
             "Indicate the request has resulted in an error");
}

namespace {

SharedPV open_mailbox(const pvxs::Value &initial) {
    auto pv = SharedPV::buildMailbox();
    pv.open(initial);
    return pv;
}

} // namespace

void register_sharedpv(py::module_ &m) {
    py::class_<SharedPV>(m, "SharedPV", "Process variable (PV) data that can be accessed via Server")
        .def(py::init([]() { return SharedPV::buildMailbox(); }), "Initialise writable SharedPV")
        .def(py::init([](const pvxs::TypeDef &nt, const pvxs::Value &initial) {
                 auto value = nt.create();
                 value.assign(initial);
                 return open_mailbox(value);
             }),
             py::arg("nt"), py::arg("initial"),
             "Provide data type and initialise SharedPV from Value")
        .def(py::init([](const pvxs::TypeDef &nt, const py::dict &initial) {
                 // The dictionary goes through Value.assign so that it converts exactly as
                 // it does anywhere else in Python.
                 py::object value = py::cast(nt.create());
                 value.attr("assign")(initial);
                 return open_mailbox(value.cast<const pvxs::Value &>());
             }),
             py::arg("nt"), py::arg("initial"),
             "Provide data type and initialise SharedPV from python dictionary")
        .def("open", &SharedPV::open, "Infer data type from initial value to SharedPV")
        // close() waits for the server's worker thread, which may be waiting for the GIL in
        // a handler of this or another PV: it must not hold the GIL meanwhile.
        .def("close", &SharedPV::close, "Disconnects any active clients of SharedPV",
             py::call_guard<py::gil_scoped_release>())
        .def("post", &SharedPV::post, "Update the cached value of SharedPV")
        .def("onPut",
             [](SharedPV &pv, py::function callable) {
                 pv.onPut(python_op_handler(std::move(callable), put_handler_context));
             },
             "Install a custom callback function for PUT operations on this PV.")
        .def("onRPC",
             [](SharedPV &pv, py::function callable) {
                 pv.onRPC(python_op_handler(std::move(callable), rpc_handler_context));
             },
             "Install a custom callback function for RPC operations on this PV.");
}

} // namespace tervane
