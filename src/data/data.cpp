// The data submodule: the PVXS data model and its conversions to and from Python.
#include "data/data.hpp"

namespace tervane {

// Each step may refer to types registered by the steps before it (TypeDef.create returns
// a Value, Value.type returns a TypeCode, the constructors take TypeCodeEnum members), and
// signatures are rendered with the names known at registration time.
void create_submodule_data(py::module_ &m) {
    m.doc() = "Data Type and Value classes";
    register_data_exceptions(m);
    register_data_enums(m);
    register_member(m);
    register_typecode(m);
    register_typedef(m);
    register_value(m);
}

} // namespace tervane
