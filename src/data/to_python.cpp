// Value to Python: structured conversions (as_py, as_dict), array conversions (as_list,
// as_array, as_view and the typed lists) and the array result conversion.
#include <cstring>

#include "data/data.hpp"

namespace tervane {
namespace {

py::object array_class() { return py::module_::import("array").attr("array"); }

// array.array type code (also the buffer format letter) and item size of an element type;
// {nullptr, 0} for types array.array cannot hold.
struct ElementFormat {
    const char *code;
    Py_ssize_t itemsize;
};

ElementFormat element_format(pvxs::ArrayType type) {
    switch (type) {
    case pvxs::ArrayType::Bool:
    case pvxs::ArrayType::UInt8:
        return {"B", 1};
    case pvxs::ArrayType::Int8:
        return {"b", 1};
    case pvxs::ArrayType::Int16:
        return {"h", 2};
    case pvxs::ArrayType::Int32:
        return {"i", 4};
    case pvxs::ArrayType::Int64:
        return {"q", 8};
    case pvxs::ArrayType::UInt16:
        return {"H", 2};
    case pvxs::ArrayType::UInt32:
        return {"I", 4};
    case pvxs::ArrayType::UInt64:
        return {"Q", 8};
    case pvxs::ArrayType::Float32:
        return {"f", 4};
    case pvxs::ArrayType::Float64:
        return {"d", 8};
    default:
        return {nullptr, 0};
    }
}

[[noreturn]] void cast_not_implemented() { throw std::runtime_error("Cast not yet implemented."); }

py::list string_array_to_list(const ConstArray &arr) {
    auto strings = arr.castTo<const std::string>();
    py::list out(strings.size());
    for (size_t i = 0; i < strings.size(); i++)
        out[i] = py::str(strings[i]); // UnicodeDecodeError for text that is not UTF-8
    return out;
}

// A new array.array of type code T's letter holding a copy of the elements. The elements go
// in through frombytes, one block copy, rather than through array.array(code, view), which
// would iterate the view element by element.
template <typename T>
py::object make_python_array(const ConstArray &arr) {
    auto result = array_class()(py::str(py::format_descriptor<T>::format()));
    if (!arr.empty()) {
        auto bytes = py::memoryview::from_memory(arr.data(),
                                                 static_cast<py::ssize_t>(arr.size() * sizeof(T)));
        result.attr("frombytes")(bytes);
    }
    return result;
}

// The field conversion rules shared by as_py and as_dict.
py::object field_to_python(const pvxs::Value &field) {
    if (field.nmembers() != 0)
        return py::cast(field).attr("as_dict")();
    switch (field.storageType()) {
    case pvxs::StoreType::Bool:
        return py::bool_(field.as<bool>());
    case pvxs::StoreType::UInteger:
        // Read unsigned, so values from 2**63 up keep their value.
        return py::int_(field.as<std::uint64_t>());
    case pvxs::StoreType::Integer:
        return py::int_(field.as<std::int64_t>());
    case pvxs::StoreType::Real:
        return py::float_(field.as<double>());
    case pvxs::StoreType::String:
        return py::str(field.as<std::string>());
    case pvxs::StoreType::Array:
        return py::cast(field).attr("as_list")();
    default:
        return py::cast(field);
    }
}

// --- as_view ---------------------------------------------------------------------------
//
// The memoryview returned by as_view is exported by a small object that owns a copy of the
// array handle. The view (and anything built on it, such as numpy.asarray(view)) holds that
// object through its Py_buffer, so the elements stay allocated for as long as any consumer
// exists, even after the field is reassigned and every Value is gone.

struct ArrayBuffer {
    PyObject_HEAD
    ConstArray *array;
    Py_ssize_t shape;
    Py_ssize_t itemsize;
    char format[2];
};

// Address exported for an empty array, which may have no element block at all.
char empty_block[8];

int array_buffer_get(PyObject *self, Py_buffer *view, int flags) {
    auto *owner = reinterpret_cast<ArrayBuffer *>(self);
    if (!owner->array) {
        PyErr_SetString(PyExc_BufferError, "array buffer is not initialised");
        return -1;
    }
    const void *data = owner->array->data();
    view->buf = data ? const_cast<void *>(data) : empty_block;
    view->obj = Py_NewRef(self);
    view->len = owner->shape * owner->itemsize;
    view->readonly = 0;
    view->itemsize = owner->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? owner->format : nullptr;
    view->ndim = 1;
    view->shape = ((flags & PyBUF_ND) == PyBUF_ND) ? &owner->shape : nullptr;
    view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? &owner->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void array_buffer_dealloc(PyObject *self) {
    auto *owner = reinterpret_cast<ArrayBuffer *>(self);
    PyTypeObject *type = Py_TYPE(self);
    delete owner->array;
    owner->array = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *array_buffer_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return reinterpret_cast<PyTypeObject *>(
        storage
            .call_once_and_store_result([] {
                static PyType_Slot slots[] = {
                    {Py_tp_dealloc, reinterpret_cast<void *>(&array_buffer_dealloc)},
                    {Py_bf_getbuffer, reinterpret_cast<void *>(&array_buffer_get)},
                    {0, nullptr},
                };
                static PyType_Spec type_spec = {
                    "_tervane.data._ArrayBuffer", sizeof(ArrayBuffer), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
                auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&type_spec));
                if (!type)
                    throw py::error_already_set();
                return type;
            })
            .get_stored()
            .ptr());
}

py::object make_array_buffer(const ConstArray &arr, const ElementFormat &fmt) {
    PyTypeObject *type = array_buffer_type();
    auto obj = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!obj)
        throw py::error_already_set();
    auto *owner = reinterpret_cast<ArrayBuffer *>(obj.ptr());
    owner->array = new ConstArray(arr);
    owner->shape = static_cast<Py_ssize_t>(arr.size());
    owner->itemsize = fmt.itemsize;
    owner->format[0] = fmt.code[0];
    owner->format[1] = '\0';
    return obj;
}

// The field's array handle. PVXS keeps an empty array untyped (0xFF) until elements are
// stored, even in a typed field; such an array takes the field's own element type here, so
// an empty Float64A field gives an empty array('d') or a zero-length 'd' view instead of
// an error.
ConstArray field_array(const pvxs::Value &self) {
    auto arr = self.as<ConstArray>();
    if (arr.original_type() != pvxs::ArrayType::Null || !arr.empty())
        return arr;
    const auto type = self.type();
    switch (type.kind()) {
    case pvxs::Kind::Bool:
    case pvxs::Kind::Integer:
    case pvxs::Kind::Real:
    case pvxs::Kind::String:
        if (type.isarray())
            return ConstArray(static_cast<pvxs::ArrayType>(type.code));
        break;
    default:
        break;
    }
    return arr;
}

} // namespace

py::object cast_to_python_array(const ConstArray &arr) {
    switch (arr.original_type()) {
    case pvxs::ArrayType::Bool:
    case pvxs::ArrayType::UInt8:
        return make_python_array<std::uint8_t>(arr);
    case pvxs::ArrayType::Int8:
        return make_python_array<std::int8_t>(arr);
    case pvxs::ArrayType::Int16:
        return make_python_array<std::int16_t>(arr);
    case pvxs::ArrayType::Int32:
        return make_python_array<std::int32_t>(arr);
    case pvxs::ArrayType::Int64:
        return make_python_array<std::int64_t>(arr);
    case pvxs::ArrayType::UInt16:
        return make_python_array<std::uint16_t>(arr);
    case pvxs::ArrayType::UInt32:
        return make_python_array<std::uint32_t>(arr);
    case pvxs::ArrayType::UInt64:
        return make_python_array<std::uint64_t>(arr);
    case pvxs::ArrayType::Float32:
        return make_python_array<float>(arr);
    case pvxs::ArrayType::Float64:
        return make_python_array<double>(arr);
    default:
        cast_not_implemented();
    }
}

py::object array_to_python(const ConstArray &arr) {
    if (arr.original_type() == pvxs::ArrayType::String)
        return string_array_to_list(arr);
    return cast_to_python_array(arr);
}

py::object value_as_py(const pvxs::Value &self) { return field_to_python(self); }

py::dict value_as_dict(const pvxs::Value &self) {
    py::dict out;
    for (auto child : self.ichildren())
        out[py::str(self.nameOf(child))] = field_to_python(child);
    return out;
}

py::object value_as_list(const pvxs::Value &self) {
    auto arr = field_array(self);
    if (arr.original_type() == pvxs::ArrayType::String)
        return string_array_to_list(arr);
    if (arr.original_type() == pvxs::ArrayType::Null)
        return py::list();
    return array_to_python(arr).attr("tolist")();
}

ConstArray value_as_array(const pvxs::Value &self) { return field_array(self); }

py::memoryview value_as_view(const pvxs::Value &self) {
    auto arr = field_array(self);
    auto fmt = element_format(arr.original_type());
    if (!fmt.code)
        cast_not_implemented();
    auto owner = make_array_buffer(arr, fmt);
    PyObject *view = PyMemoryView_FromObject(owner.ptr());
    if (!view)
        throw py::error_already_set();
    return py::reinterpret_steal<py::memoryview>(view);
}

py::object value_as_int_list(const pvxs::Value &self) {
    auto cls = array_class();
    return cls("q", array_to_python(field_array(self))).attr("tolist")();
}

py::object value_as_float_list(const pvxs::Value &self) {
    auto cls = array_class();
    return cls("d", array_to_python(field_array(self))).attr("tolist")();
}

py::object value_as_string_list(const pvxs::Value &self) {
    auto arr = field_array(self);
    if (arr.original_type() == pvxs::ArrayType::String)
        return array_to_python(arr);
    auto cls = array_class();
    return cls("u", array_to_python(field_array(self))).attr("tolist")();
}

} // namespace tervane
