// The nt submodule.
#include "bridge/bridge.hpp"
namespace tervane {
void create_submodule_nt(py::module_ &m) { m.doc() = "Normative Type definitions"; }
} // namespace tervane
