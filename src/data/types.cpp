// Type codes, store types, the data exceptions, Member, TypeCode and TypeDef.
#include <sstream>
#include <utility>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "data/data.hpp"

namespace tervane {

using code_t = pvxs::TypeCode::code_t;

// The translators go into pybind11's process-wide list, so a PVXS data error thrown under
// any bound call of any submodule reaches Python as one of these types. The three PVXS
// classes are unrelated siblings (all std::runtime_error), so no translator can shadow
// another; they are registered in a fixed order all the same.
void register_data_exceptions(py::module_ &m) {
    py::register_exception<pvxs::NoField>(m, "NoFieldError", PyExc_KeyError);
    py::register_exception<pvxs::NoConvert>(m, "NoConvertError", PyExc_TypeError);
    py::register_exception<pvxs::LookupError>(m, "FieldLookupError", PyExc_KeyError);
}

// Native IntEnum classes: an argument typed as one of these accepts only its members, never
// a plain int. Members are not exported into the submodule.
void register_data_enums(py::module_ &m) {
    py::native_enum<code_t>(m, "TypeCodeEnum", "enum.IntEnum", "")
        .value("Bool", pvxs::TypeCode::Bool)
        .value("UInt8", pvxs::TypeCode::UInt8)
        .value("UInt8A", pvxs::TypeCode::UInt8A)
        .value("UInt16", pvxs::TypeCode::UInt16)
        .value("UInt16A", pvxs::TypeCode::UInt16A)
        .value("UInt32", pvxs::TypeCode::UInt32)
        .value("UInt32A", pvxs::TypeCode::UInt32A)
        .value("UInt64", pvxs::TypeCode::UInt64)
        .value("UInt64A", pvxs::TypeCode::UInt64A)
        .value("Int8", pvxs::TypeCode::Int8)
        .value("Int8A", pvxs::TypeCode::Int8A)
        .value("Int16", pvxs::TypeCode::Int16)
        .value("Int16A", pvxs::TypeCode::Int16A)
        .value("Int32", pvxs::TypeCode::Int32)
        .value("Int32A", pvxs::TypeCode::Int32A)
        .value("Int64", pvxs::TypeCode::Int64)
        .value("Int64A", pvxs::TypeCode::Int64A)
        .value("Float32", pvxs::TypeCode::Float32)
        .value("Float32A", pvxs::TypeCode::Float32A)
        .value("Float64", pvxs::TypeCode::Float64)
        .value("Float64A", pvxs::TypeCode::Float64A)
        .value("String", pvxs::TypeCode::String)
        .value("StringA", pvxs::TypeCode::StringA)
        .value("Struct", pvxs::TypeCode::Struct)
        .value("Null", pvxs::TypeCode::Null)
        .finalize();

    py::native_enum<pvxs::StoreType>(m, "StoreTypeEnum", "enum.IntEnum", "")
        .value("Null", pvxs::StoreType::Null)
        .value("Bool", pvxs::StoreType::Bool)
        .value("UInteger", pvxs::StoreType::UInteger)
        .value("Integer", pvxs::StoreType::Integer)
        .value("Real", pvxs::StoreType::Real)
        .value("String", pvxs::StoreType::String)
        .value("Compound", pvxs::StoreType::Compound)
        .value("Array", pvxs::StoreType::Array)
        .finalize();
}

// Member copies its children: the Python objects passed in stay independent of the result.
// The PVXS constructors validate the definition and throw if PVXS rejects it.
void register_member(py::module_ &m) {
    py::class_<pvxs::Member>(m, "Member")
        .def(py::init([](code_t code, const std::string &name) {
            return new pvxs::Member(pvxs::TypeCode(code), name);
        }))
        .def(py::init([](code_t code, const std::string &name,
                         const std::vector<pvxs::Member> &children) {
            pvxs::Member member(pvxs::TypeCode(code), name, children);
            return new pvxs::Member(std::move(member));
        }));
}

void register_typecode(py::module_ &m) {
    py::class_<pvxs::TypeCode>(m, "TypeCode")
        .def(py::init([](code_t code) { return new pvxs::TypeCode(code); }))
        .def_property_readonly("code", [](const pvxs::TypeCode &self) { return self.code; })
        .def("name", [](const pvxs::TypeCode &self) { return std::string(self.name()); })
        // Pure bit tests on the code, so Null (0xFF) answers True to both.
        .def("is_unsigned", [](const pvxs::TypeCode &self) { return (self.code & 0x04) != 0; })
        .def("is_array", [](const pvxs::TypeCode &self) { return (self.code & 0x08) != 0; });
}

// The top-level member has an empty name and type id; PVXS validates it on construction.
void register_typedef(py::module_ &m) {
    py::class_<pvxs::TypeDef>(m, "TypeDef")
        .def(py::init([](code_t code) { return new pvxs::TypeDef(pvxs::TypeCode(code)); }))
        .def(py::init([](code_t code, const std::vector<pvxs::Member> &members) {
            return new pvxs::TypeDef(pvxs::TypeCode(code), std::string(), members);
        }))
        .def("create", &pvxs::TypeDef::create)
        .def("__repr__", [](const pvxs::TypeDef &self) {
            std::ostringstream text;
            text << self;
            return text.str();
        });
}

} // namespace tervane
