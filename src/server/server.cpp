// The server submodule.
#include "bridge/bridge.hpp"
namespace tervane {
void create_submodule_server(py::module_ &m) { m.doc() = "PVAccess Server API"; }
} // namespace tervane
