// The interpreter border: everything that lets code running on PVXS worker threads own,
// call and release Python objects safely.
//
// Rules that hold throughout the module:
//  - code on a PVXS thread takes the GIL (gil_scoped_acquire) only around its Python steps;
//  - a native call that may wait for a PVXS thread (cancel, close, stop, destruction of a
//    context, server or operation handle) runs with the GIL released;
//  - a Python reference owned by native code lives in a holder made by
//    pvxs_call_cpp_dtor_with_gil, whose last release takes the GIL itself.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

namespace tervane {
namespace py = pybind11;

// Gate through which every PVXS thread enters the interpreter. Once the interpreter starts
// to exit, CPython ends any foreign thread that asks for the GIL (pthread_exit), and PVXS's
// thread entry point turns that unwinding into an abort. So an exit hook, run while Python
// is still whole, closes the gate and waits, with the GIL released, for the threads already
// inside; after that no PVXS thread asks for the GIL again and their Python work is skipped.
class python_entry {
    struct State {
        std::mutex lock;
        std::condition_variable idle;
        size_t inside = 0;
        bool closed = false;
    };
    // Never destroyed: PVXS threads may still look at it during static destruction.
    static State &state() {
        static State *s = new State;
        return *s;
    }
    bool entered_;

  public:
    python_entry() {
        auto &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        entered_ = !s.closed && !_Py_IsFinalizing();
        if (entered_)
            ++s.inside;
    }
    ~python_entry() {
        if (!entered_)
            return;
        auto &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (--s.inside == 0)
            s.idle.notify_all();
    }
    python_entry(const python_entry &) = delete;
    python_entry &operator=(const python_entry &) = delete;

    // True when the caller may take the GIL.
    explicit operator bool() const { return entered_; }

    // Closes the gate and waits for the threads inside. The caller holds the GIL.
    static void close() {
        py::gil_scoped_release nogil;
        auto &s = state();
        std::unique_lock<std::mutex> g(s.lock);
        s.closed = true;
        s.idle.wait(g, [&] { return s.inside == 0; });
    }

    // Registers close() with atexit, once per process; the module entry calls it before any
    // PVXS thread can exist. The caller holds the GIL.
    static void register_exit_hook() {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> done;
        done.call_once_and_store_result([] {
            py::module_::import("atexit").attr("register")(
                py::cpp_function([] { python_entry::close(); }));
            return true;
        });
    }
};

// Shared pointer to one strong Python reference. Copying and releasing the pointer needs no
// GIL; the last release takes the GIL before it drops the reference, on whatever thread it
// happens. Once the interpreter has started to exit (the gate above is closed) the reference is leaked on purpose: nothing
// may touch the interpreter then.
template <typename T>
std::shared_ptr<T> pvxs_call_cpp_dtor_with_gil(T obj) {
    return std::shared_ptr<T>(new T(std::move(obj)), [](T *ref) {
        if (!ref)
            return;
        python_entry entry;
        if (!entry)
            return; // the interpreter is exiting: leak the reference on purpose
        py::gil_scoped_acquire gil;
        delete ref;
    });
}

using PyHolder = std::shared_ptr<py::object>;

// Interpreter objects looked up once per process on first use and never released. The first
// call lets the GIL go while it waits for another thread's lookup; a failed lookup raises the
// Python error and leaves the cache empty, so a later call tries again.
inline py::object &get_asyncio_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("asyncio"); })
        .get_stored();
}

inline py::object &get_builtins_RuntimeError() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return py::module_::import("builtins").attr("RuntimeError"); })
        .get_stored();
}

// Returns the function copy.deepcopy (the name says module for historical reasons).
inline py::object &get_deepcopy_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("copy").attr("deepcopy"); })
        .get_stored();
}

// Message printed when an unexpected native error is turned into a Python RuntimeError on
// a PVXS thread.
constexpr const char *unexpected_error_text = "Unexpected C++ exception thrown in monitor callback:";

// Prints the unexpected-error line; caller holds the GIL.
inline void print_unexpected(const char *what) { py::print(unexpected_error_text, what); }

// Module-wide references to the client exception classes, filled by the client registration
// and read under the GIL by the client callbacks. Each holds one strong reference that is
// never released: handles have no destructor, so nothing touches the interpreter at exit.
extern py::handle PVXSExc_RemoteError;
extern py::handle PVXSExc_Connected;
extern py::handle PVXSExc_Disconnected;
extern py::handle PVXSExc_Finished;

// Registration functions, one per submodule, called in this order by the module entry.
void create_submodule_client(py::module_ &m);
void create_submodule_data(py::module_ &m);
void create_submodule_nt(py::module_ &m);
void create_submodule_server(py::module_ &m);

} // namespace tervane
