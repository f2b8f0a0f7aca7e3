// Declarations shared by the files of the data submodule.
#pragma once

#include <pybind11/pybind11.h>

#include <pvxs/data.h>

#include "bridge/bridge.hpp"
#include "data/array_caster.hpp"

namespace tervane {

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
pvxs::Value set_field_int(pvxs::Value &self, const std::string &name, std::int64_t content);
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
