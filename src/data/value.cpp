// The Value class: every method in registration order. The conversions themselves live in
// from_python.cpp (writing Python data into a Value) and to_python.cpp (reading it out).
#include <sstream>

#include "data/data.hpp"

namespace tervane {
namespace {

// The dictionary form of a value, through the Python-level as_dict of a new Value.
py::object dict_form(const pvxs::Value &value) { return py::cast(value).attr("as_dict")(); }

// Equality goes through Python's dict comparison of the two as_dict results, so field names and
// converted field values decide the result, not whether the two Values share a type or storage.
py::object values_equal(const pvxs::Value &self, const pvxs::Value &other) {
    return dict_form(self).attr("__eq__")(dict_form(other));
}

// The mirror of values_equal, using dict.__ne__ on the same dictionary forms.
py::object values_not_equal(const pvxs::Value &self, const pvxs::Value &other) {
    return dict_form(self).attr("__ne__")(dict_form(other));
}

// Returns the field as a Value with no conversion; a name that lookup cannot resolve throws from
// PVXS, and the translators in types.cpp raise it as the matching registered Python exception.
pvxs::Value lookup_field(pvxs::Value &self, const std::string &name) { return self.lookup(name); }

// Any std::exception thrown by lookup, not only a lookup failure, gives back def_value; a field
// that is found is returned as a Value.
py::object get_field(const pvxs::Value &self, const std::string &name, py::object def_value) {
    // Default-constructed first so the assignment can sit inside the try block and the cast can
    // run outside it.
    pvxs::Value field;
    try {
        field = self.lookup(name);
    } catch (const std::exception &) {
        return def_value;
    }
    return py::cast(std::move(field));
}

// A Null-typed value is falsy and a Struct is truthy whatever its fields hold; any other value
// goes through PVXS's bool conversion, so an Int32 holding 0 gives False and 7 gives True.
bool value_truth(const pvxs::Value &self) {
    auto code = self.type().code;
    if (code == pvxs::TypeCode::Null)
        return false;
    if (code == pvxs::TypeCode::Struct)
        return true;
    return self.as<bool>();
}

// These four rely on PVXS conversion; a conversion PVXS refuses raises through the translators
// registered in types.cpp.
bool as_bool(const pvxs::Value &self) { return self.as<bool>(); }
std::int64_t as_int(const pvxs::Value &self) { return self.as<std::int64_t>(); }
double as_float(const pvxs::Value &self) { return self.as<double>(); }
std::string as_string(const pvxs::Value &self) { return self.as<std::string>(); }

// Converts the value itself to text through PVXS, so a scalar prints its content.
std::string value_str(const pvxs::Value &self) {
    std::ostringstream text;
    text << self.as<std::string>();
    return text.str();
}

// Uses PVXS's format() stream output, which can span many lines for a structure.
std::string value_repr(const pvxs::Value &self) {
    std::ostringstream text;
    text << self.format();
    return text.str();
}

// Iterates the immediate children; the range holds its own handles and the iterator keeps
// the Python parent alive as well.
py::typing::Iterator<pvxs::Value> iterate_children(const pvxs::Value &self) {
    auto children = self.ichildren();
    return py::make_iterator(children.begin(), children.end());
}

// Writes other into self through PVXS assign, then returns self so Python receives a handle on the
// assigned value.
pvxs::Value assign_value(pvxs::Value &self, const pvxs::Value &other) {
    self.assign(other);
    return self;
}

} // namespace

void register_value(py::module_ &m) {
    py::class_<pvxs::Value> cls(m, "Value", "Generic data container");
    // Constructing from a Value copies the PVXS handle, which shares the same underlying data.
    cls.def(py::init<const pvxs::Value &>())
        .def("type", &pvxs::Value::type)
        .def("storageType", &pvxs::Value::storageType)
        .def("id", [](const pvxs::Value &self) { return self.id(); })
        .def("cloneEmpty", &pvxs::Value::cloneEmpty,
             "Return empty-initialised Value with same TypeDef")
        .def("equalInst", &pvxs::Value::equalInst, "Test for instance equality (ie: this==this)")
        .def("equalType", &pvxs::Value::equalType, "Test for type and field name equality")
        .def("__eq__", &values_equal,
             "Test for value equality (dictionary representation is equal)")
        .def("__ne__", &values_not_equal,
             "Test for value inequality (dictionary representation is not equal)")
        .def("__iter__", &iterate_children, py::keep_alive<0, 1>(),
             "Iterate through outer-most fields in Value")
        .def("__getattr__", &lookup_field, "Lookup and return field in Value (no casting)")
        .def("__getitem__", &lookup_field, "Lookup and return field in Value (no casting)")
        .def("assign", &assign_value, "Assign new Value to Value (no casting)")
        .def("assign", &assign_from_dict,
             "Iterate through python dictionary and cast values to Value fields");

    // The overload order is part of the interface: it decides which Python objects become
    // integers, doubles, strings, arrays or nested structures (bool goes to the integer,
    // bytes to the string).
    for (const char *name : {"__setattr__", "__setitem__"}) {
        // pybind11 tries these overloads in this order: a Python int, bool included, matches the
        // FieldInteger overload first. A float goes to the float overload. A str goes to the
        // string overload before the array caster could read it as a sequence. So v.x = [1, 2]
        // misses every scalar overload and becomes an Int64 array.
        cls.def(name, &set_field_int, "Lookup field in Value and cast python int to Value")
            .def(name, &set_field_float, "Lookup field in Value and cast python float to Value")
            .def(name, &set_field_string, "Lookup field in Value and cast python string to Value")
            .def(name, &set_field_array,
                 "Lookup field in Value and cast python list or array to Value")
            .def(name, &set_field_dict,
                 "Lookup field in Value and cast python dictionary to Value");
    }

    // With no second argument a missing field gives None; the default is fixed once at
    // registration.
    cls.def("get", &get_field, py::arg("name"), py::arg("def_value") = py::none(),
            "Lookup field from Value and cast to python value if found, otherwise return python "
            "None")
        .def("as_bool", &as_bool, "Returns a python bool representation of Value")
        .def("__bool__", &value_truth, "Cast Value to python bool")
        .def("as_int", &as_int, "Returns a python int representation of Value")
        .def("__int__", &as_int, "Cast Value to python int")
        .def("as_list", &value_as_list, "Returns a python list representation of Value")
        .def("as_py", &value_as_py,
             "Returns the equivalent python type representation of Value")
        .def("as_dict", &value_as_dict, "Returns a python dictionary representation of Value")
        .def("as_array", &value_as_array,
             "Returns a python array.array() representation of Value")
        .def("as_view", &value_as_view, "Returns a python memoryview into the Value data")
        .def("as_int_list", &value_as_int_list,
             "Returns a python list[int] representation of Value")
        .def("as_float_list", &value_as_float_list,
             "Returns a python list[float] representation of Value")
        .def("as_string_list", &value_as_string_list,
             "Returns a python list[str] representation of Value")
        .def("as_float", &as_float, "Returns a python float representation of Value")
        .def("__float__", &as_float, "Cast Value to python float")
        .def("as_string", &as_string, "Returns a python string representation of Value")
        .def("__str__", &value_str, "Cast Value to python string")
        .def("__repr__", &value_repr, "Returns a string representation of Value");
}

} // namespace tervane
