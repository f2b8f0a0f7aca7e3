// Declarations shared by the files of the data submodule.
#pragma once

#include <pybind11/pybind11.h>

#include <pvxs/data.h>

#include "bridge/bridge.hpp"
#include "data/array_caster.hpp"

namespace tervane {

// The integer written by the first __setattr__/__setitem__ overload. Python ints in the
// signed 64-bit range are written as PVXS Integer; ints from 2**63 to 2**64-1 as PVXS
// UInteger, so a UInt64 field can hold its whole range instead of going through a double
// (which loses the low bits, and which PVXS turns into 0 beyond the signed range).
struct FieldInteger {
    bool is_unsigned = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
};

// Steps of create_submodule_data, in the order it calls them (types.cpp, value.cpp).
void register_data_exceptions(py::module_ &m); // NoFieldError, NoConvertError, FieldLookupError
void register_data_enums(py::module_ &m);      // TypeCodeEnum, StoreTypeEnum
void register_member(py::module_ &m);          // Member
void register_typecode(py::module_ &m);        // TypeCode
void register_typedef(py::module_ &m);         // TypeDef
void register_value(py::module_ &m);           // Value

// Python to Value (from_python.cpp).

// Field assignment: writes `content` into the field `name` of self through the given
// store type and returns a handle to self.
pvxs::Value set_field_int(pvxs::Value &self, const std::string &name, const FieldInteger &content);
pvxs::Value set_field_float(pvxs::Value &self, const std::string &name, double content);
pvxs::Value set_field_string(pvxs::Value &self, const std::string &name,
                             const std::string &content);
pvxs::Value set_field_array(pvxs::Value &self, const std::string &name,
                            const ConstArray &content);
// Nested dictionary assignment into the field `name`.
void set_field_dict(pvxs::Value &self, const std::string &name, const py::dict &content);
// Dictionary assignment: one Python-level __setattr__ per item, in the dictionary's order.
void assign_from_dict(pvxs::Value &self, const py::dict &content);

// Value to Python (to_python.cpp).
py::object value_as_py(const pvxs::Value &self);
py::dict value_as_dict(const pvxs::Value &self);
py::object value_as_list(const pvxs::Value &self);
ConstArray value_as_array(const pvxs::Value &self);
py::memoryview value_as_view(const pvxs::Value &self);
py::object value_as_int_list(const pvxs::Value &self);
py::object value_as_float_list(const pvxs::Value &self);
py::object value_as_string_list(const pvxs::Value &self);

} // namespace tervane

namespace pybind11 {
namespace detail {

// Accepts exactly what pybind11's int64_t conversion accepts, plus Python ints above the
// signed range up to 2**64-1.
template <>
struct type_caster<tervane::FieldInteger> {
    PYBIND11_TYPE_CASTER(tervane::FieldInteger,
                         io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    bool load(handle src, bool convert) {
        make_caster<std::int64_t> as_signed;
        if (as_signed.load(src, convert)) {
            value.is_unsigned = false;
            value.signed_value = cast_op<std::int64_t>(as_signed);
            return true;
        }
        if (!PyLong_Check(src.ptr()))
            return false;
        make_caster<std::uint64_t> as_unsigned;
        if (!as_unsigned.load(src, false))
            return false;
        value.is_unsigned = true;
        value.unsigned_value = cast_op<std::uint64_t>(as_unsigned);
        return true;
    }

    static handle cast(const tervane::FieldInteger &src, return_value_policy, handle) {
        return src.is_unsigned ? PyLong_FromUnsignedLongLong(src.unsigned_value)
                               : PyLong_FromLongLong(src.signed_value);
    }
};

} // namespace detail
} // namespace pybind11
