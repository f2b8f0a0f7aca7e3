// The data submodule.
#include "bridge/bridge.hpp"
namespace tervane {
void create_submodule_data(py::module_ &m) { m.doc() = "Data Type and Value classes"; }
} // namespace tervane
