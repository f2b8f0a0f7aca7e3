// Test-only extension that exercises the interpreter bridge from native threads.
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"

namespace py = pybind11;
using tervane::pvxs_call_cpp_dtor_with_gil;

// Holders kept until process exit: their static destructor runs after the interpreter is gone.
static std::vector<tervane::PyHolder> *kept = new std::vector<tervane::PyHolder>;
static std::vector<tervane::PyHolder> exit_holders;

PYBIND11_MODULE(_bridge_test, m) {
    // As in the real module: native threads stop entering the interpreter at exit.
    tervane::python_entry::register_exit_hook();

    // The last holder is released on a native thread that has never held the GIL.
    // Objects come from a factory so that the holder owns the only reference.
    m.def("release_on_thread", [](py::function factory) {
        auto holder = pvxs_call_cpp_dtor_with_gil(factory());
        py::gil_scoped_release nogil;
        std::thread([h = std::move(holder)]() mutable { h.reset(); }).join();
    });
    // Copies spread over several threads; whichever releases last drops the reference.
    m.def("release_on_threads", [](py::function factory, int nthreads) {
        auto holder = pvxs_call_cpp_dtor_with_gil(factory());
        py::gil_scoped_release nogil;
        std::vector<std::thread> threads;
        for (int i = 0; i < nthreads; i++)
            threads.emplace_back([h = holder]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                h.reset();
            });
        holder.reset();
        for (auto &t : threads)
            t.join();
    });
    // The last holder is released on a thread that already holds the GIL.
    m.def("release_here", [](py::function factory) {
        auto holder = pvxs_call_cpp_dtor_with_gil(factory());
        holder.reset();
    });
    m.def("release_function_here", [](py::function fn) {
        auto holder = pvxs_call_cpp_dtor_with_gil(std::move(fn));
        auto copy = holder;
        holder.reset();
        return (*copy)();
    });
    // Holders that outlive the interpreter: one in a static destroyed at exit, one released
    // by a native thread while the interpreter finalises.
    m.def("keep_until_exit", [](py::object obj, int delay_ms) {
        exit_holders.push_back(pvxs_call_cpp_dtor_with_gil(obj));
        kept->push_back(pvxs_call_cpp_dtor_with_gil(obj));
        auto late = pvxs_call_cpp_dtor_with_gil(obj);
        std::thread([h = std::move(late), delay_ms]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            h.reset();
        }).detach();
    });
    m.def("cached_asyncio", []() { return tervane::get_asyncio_module(); });
    m.def("cached_runtime_error", []() { return tervane::get_builtins_RuntimeError(); });
    m.def("cached_deepcopy", []() { return tervane::get_deepcopy_module(); });
}
