// Placeholder until discovery lands.
#include "client/client.hpp"
namespace tervane {
void register_discovered(py::module_ &) {}
void register_discover(py::module_ &) {}
void register_discover_method(ContextClass &) {}
} // namespace tervane
