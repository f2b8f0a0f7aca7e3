// The nt submodule: builders of the NTScalar and NTEnum Normative Types. The layouts are
// PVXS's; these classes only construct the PVXS builders and call them.
#include <pvxs/nt.h>

#include <pybind11/native_enum.h>

#include "bridge/bridge.hpp"

namespace tervane {

void create_submodule_nt(py::module_ &m) {
    m.doc() = "Normative Type definitions";

    // Built from the value type alone: the display, control, valueAlarm and form options
    // stay false and cannot be set from Python.
    py::class_<pvxs::nt::NTScalar>(m, "NTScalar",
                                   "EPICS V4 Normative Type that describes a single scalar value")
        .def(py::init([](pvxs::TypeCode::code_t code) {
                 return new pvxs::nt::NTScalar(pvxs::TypeCode(code));
             }),
             "Initialise with TypeCodeEnum")
        .def("build", &pvxs::nt::NTScalar::build, "Turn TypeCode into TypeDef")
        .def("create", &pvxs::nt::NTScalar::create, "Turn TypeCode into empty Value");

    py::class_<pvxs::nt::NTEnum>(m, "NTEnum", "EPICS V4 Normative Type that describes an enumeration")
        .def(py::init<>(), "Default contructor")
        .def("build", &pvxs::nt::NTEnum::build, "Turn TypeCode into TypeDef")
        .def("create", &pvxs::nt::NTEnum::create, "Turn TypeCode into empty Value");
}

} // namespace tervane
