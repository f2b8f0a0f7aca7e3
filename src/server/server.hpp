// The server submodule: shared PVs, their Python request handlers, static sources and the
// protocol server. Shared between server.cpp (registration, Server, StaticSource) and
// sharedpv.cpp (SharedPV, ExecOp, python_op_handler).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <pvxs/data.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>
#include <pvxs/source.h>

#include "bridge/bridge.hpp"

namespace tervane {

// Context names under which a failing handler is reported to sys.unraisablehook.
constexpr const char *put_handler_context = "tervane SharedPV onPut callback";
constexpr const char *rpc_handler_context = "tervane SharedPV onRPC callback";

using OpHandler = std::function<void(pvxs::server::SharedPV &,
                                     std::unique_ptr<pvxs::server::ExecOp> &&, pvxs::Value &&)>;

// Turns a Python callable into a PVXS PUT or RPC handler. The handler runs on a PVXS worker
// thread, takes the GIL for one invocation, calls callable(pv, op, value) and turns a
// Python exception into an error reply plus one report through sys.unraisablehook under
// `context`. The callable lives in a GIL-safe holder, so PVXS may copy and destroy the
// handler on any thread.
OpHandler python_op_handler(py::function callable, const char *context);

// A Python mapping of str to SharedPV, converted with the GIL held into handles ordered by
// name (byte-wise ascending). Anything else (non-str key, non-SharedPV value, not a
// mapping) fails to convert, so overload resolution raises TypeError and nothing is built.
struct PVMapping {
    std::map<std::string, pvxs::server::SharedPV> pvs;
};

void register_execop(py::module_ &m);
void register_sharedpv(py::module_ &m);

} // namespace tervane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tervane::PVMapping> {
    PYBIND11_TYPE_CASTER(tervane::PVMapping,
                         const_name("collections.abc.Mapping[str, SharedPV]"));

    bool load(handle src, bool convert);
};

} // namespace detail
} // namespace pybind11
