// Conversion between Python objects and PVXS untyped arrays
// (pvxs::shared_array<const void>), in both directions.
//
// Every translation unit that binds a function taking or returning such an array must
// include this header, so that all of them see the same type_caster specialisation.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include <pvxs/data.h>
#include <pvxs/sharedArray.h>

namespace tervane {
namespace py = pybind11;

using ConstArray = pvxs::shared_array<const void>;

// Python to array. Both make a new element block owned by `out`; nothing refers to Python
// memory once they return.

// Fills `out` from an object offering the buffer protocol. Returns false when the buffer
// is not one-dimensional; raises RuntimeError for an element format it cannot map.
bool load_from_python_array(py::handle obj, ConstArray &out);

// Fills `out` with an array of T (int64_t, double or std::string) from a sequence whose
// every element converts to T; raises pybind11's cast error otherwise.
template <typename T>
bool load_from_python_seq(py::handle seq, ConstArray &out);

extern template bool load_from_python_seq<std::int64_t>(py::handle, ConstArray &);
extern template bool load_from_python_seq<double>(py::handle, ConstArray &);
extern template bool load_from_python_seq<std::string>(py::handle, ConstArray &);

// The argument conversion: a buffer, or a sequence whose first element is an int, a float
// or a str. Returns false when the object is neither.
bool load_python_array_argument(py::handle src, ConstArray &out);

// Array to Python.

// A new array.array holding a copy of the elements; RuntimeError for element types that
// array.array cannot represent.
py::object cast_to_python_array(const ConstArray &arr);

// The result conversion: a list of str for a string array, else cast_to_python_array.
py::object array_to_python(const ConstArray &arr);

} // namespace tervane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<pvxs::shared_array<const void>> {
    PYBIND11_TYPE_CASTER(pvxs::shared_array<const void>,
                         io_name("collections.abc.Buffer | collections.abc.Sequence",
                                 "array.array | list[str]"));

    bool load(handle src, bool /*convert*/) {
        return tervane::load_python_array_argument(src, value);
    }

    static handle cast(const pvxs::shared_array<const void> &src, return_value_policy /*policy*/,
                       handle /*parent*/) {
        return tervane::array_to_python(src).release();
    }
};

} // namespace detail
} // namespace pybind11
