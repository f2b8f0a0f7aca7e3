// Declarations shared by the files of the client submodule.
#pragma once

#include <pybind11/pybind11.h>

#include <pvxs/client.h>

#include "bridge/bridge.hpp"

namespace tervane {

using ContextClass = py::class_<pvxs::client::Context>;

// Steps of create_submodule_client, in the order it calls them.
void register_discovered(py::module_ &m);   // EventTypeEnum, Discovered
void register_subscription(py::module_ &m); // Subscription
void register_discover(py::module_ &m);     // Discover
void register_requests(ContextClass &ctx);  // Context.get, put, rpc, list
void register_discover_method(ContextClass &ctx); // Context.discover
void register_monitor_method(ContextClass &ctx);  // Context.monitor

} // namespace tervane
