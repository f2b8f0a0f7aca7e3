// Placeholder until monitor subscriptions land.
#include "client/client.hpp"
namespace tervane {
void register_subscription(py::module_ &) {}
void register_monitor_method(ContextClass &) {}
} // namespace tervane
