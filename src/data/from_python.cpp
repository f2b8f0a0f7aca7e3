// Python to Value: field assignment, dictionary assignment and the array argument
// conversion (buffers and sequences to PVXS arrays).
#include <cstring>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "data/data.hpp"

namespace tervane {
namespace {

// Holds an acquired Py_buffer and releases it on every exit path.
class BufferHold {
  public:
    BufferHold(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0)
            throw py::error_already_set();
    }
    ~BufferHold() { PyBuffer_Release(&view_); }
    BufferHold(const BufferHold &) = delete;
    BufferHold &operator=(const BufferHold &) = delete;
    const Py_buffer &view() const { return view_; }

  private:
    Py_buffer view_{};
};

// Element type for a buffer format, by exact comparison with the native single-letter
// formats; ArrayType::Null when there is none (byte-order prefixes, '?', 'c', 'e',
// complex, or a known letter with an unexpected item size).
pvxs::ArrayType element_type_of(const char *format, Py_ssize_t itemsize) {
    // A buffer without a format holds unsigned bytes.
    const std::string fmt = format ? format : "B";
    switch (itemsize) {
    case 1:
        if (fmt == "B")
            return pvxs::ArrayType::UInt8;
        if (fmt == "b")
            return pvxs::ArrayType::Int8;
        break;
    case 2:
        if (fmt == "H")
            return pvxs::ArrayType::UInt16;
        if (fmt == "h")
            return pvxs::ArrayType::Int16;
        break;
    case 4:
        if (fmt == "I")
            return pvxs::ArrayType::UInt32;
        if (fmt == "i")
            return pvxs::ArrayType::Int32;
        if (fmt == "f")
            return pvxs::ArrayType::Float32;
        break;
    case 8:
        if (fmt == "Q" || fmt == "L" || fmt == "N")
            return pvxs::ArrayType::UInt64;
        if (fmt == "q" || fmt == "l" || fmt == "n")
            return pvxs::ArrayType::Int64;
        if (fmt == "d")
            return pvxs::ArrayType::Float64;
        break;
    default:
        break;
    }
    return pvxs::ArrayType::Null;
}

template <pvxs::StoreType Store, typename T>
pvxs::Value copy_into_field(pvxs::Value &self, const std::string &name, const T &content) {
    self[name].copyIn(&content, Store);
    return self;
}

} // namespace

bool load_from_python_array(py::handle obj, ConstArray &out) {
    // Strides are requested so that a sliced or reversed view is read at the addresses of
    // its elements, never as one run of bytes from its start. Without PyBUF_INDIRECT an
    // exporter that needs suboffsets refuses instead of handing us pointers to follow.
    BufferHold hold(obj, PyBUF_STRIDES | PyBUF_FORMAT);
    const Py_buffer &view = hold.view();
    if (view.ndim != 1)
        return false;

    const auto type = element_type_of(view.format, view.itemsize);
    if (type == pvxs::ArrayType::Null)
        throw std::runtime_error("Conversion not yet implemented.");

    const auto itemsize = static_cast<size_t>(view.itemsize);
    // PyBUF_STRIDES implies a shape; fall back to the length should an exporter omit it.
    const auto count = static_cast<size_t>(view.shape ? view.shape[0] : view.len / view.itemsize);
    const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;

    auto block = pvxs::allocArray(type, count);
    auto *dst = static_cast<char *>(block.data());
    const auto *src = static_cast<const char *>(view.buf);
    if (count == 0) {
        // nothing to copy (and buf may be null)
    } else if (stride == view.itemsize) {
        std::memcpy(dst, src, count * itemsize);
    } else {
        for (size_t i = 0; i < count; i++)
            std::memcpy(dst + i * itemsize, src + static_cast<Py_ssize_t>(i) * stride, itemsize);
    }
    out = block.freeze();
    return true;
}

template <typename T>
bool load_from_python_seq(py::handle seq, ConstArray &out) {
    // pybind11's sequence conversion; a failing element raises its cast error, naming the
    // type of the whole sequence.
    auto items = py::reinterpret_borrow<py::object>(seq).cast<std::vector<T>>();
    pvxs::shared_array<T> block(items.size());
    std::move(items.begin(), items.end(), block.begin());
    out = block.freeze().template castTo<const void>();
    return true;
}

template bool load_from_python_seq<std::int64_t>(py::handle, ConstArray &);
template bool load_from_python_seq<double>(py::handle, ConstArray &);
template bool load_from_python_seq<std::string>(py::handle, ConstArray &);

bool load_python_array_argument(py::handle src, ConstArray &out) {
    if (PyObject_CheckBuffer(src.ptr()))
        return load_from_python_array(src, out);
    if (!PySequence_Check(src.ptr()))
        return false;

    const Py_ssize_t length = PySequence_Size(src.ptr());
    if (length < 0)
        throw py::error_already_set();
    if (length == 0)
        return load_from_python_seq<std::int64_t>(src, out);

    auto first = py::reinterpret_steal<py::object>(PySequence_GetItem(src.ptr(), 0));
    if (!first)
        throw py::error_already_set();
    // The first element chooses the element type; bool counts as int.
    if (PyLong_Check(first.ptr()))
        return load_from_python_seq<std::int64_t>(src, out);
    if (PyFloat_Check(first.ptr()))
        return load_from_python_seq<double>(src, out);
    if (PyUnicode_Check(first.ptr()))
        return load_from_python_seq<std::string>(src, out);
    return false;
}

pvxs::Value set_field_int(pvxs::Value &self, const std::string &name,
                          const FieldInteger &content) {
    if (content.is_unsigned)
        return copy_into_field<pvxs::StoreType::UInteger>(self, name, content.unsigned_value);
    return copy_into_field<pvxs::StoreType::Integer>(self, name, content.signed_value);
}

pvxs::Value set_field_float(pvxs::Value &self, const std::string &name, double content) {
    return copy_into_field<pvxs::StoreType::Real>(self, name, content);
}

pvxs::Value set_field_string(pvxs::Value &self, const std::string &name,
                             const std::string &content) {
    return copy_into_field<pvxs::StoreType::String>(self, name, content);
}

pvxs::Value set_field_array(pvxs::Value &self, const std::string &name,
                            const ConstArray &content) {
    return copy_into_field<pvxs::StoreType::Array>(self, name, content);
}

void set_field_dict(pvxs::Value &self, const std::string &name, const py::dict &content) {
    const pvxs::Value &parent = self;
    pvxs::Value field = parent.lookup(name);
    py::cast(std::move(field)).attr("assign")(content);
}

void assign_from_dict(pvxs::Value &self, const py::dict &content) {
    PyObject *key_ptr = nullptr;
    PyObject *item_ptr = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(content.ptr(), &pos, &key_ptr, &item_ptr)) {
        // Own the key and item before running any Python code: the call below may change
        // the dictionary and drop its references.
        auto key = py::reinterpret_borrow<py::object>(key_ptr);
        auto item = py::reinterpret_borrow<py::object>(item_ptr);
        // A key that is not a string raises pybind11's cast error here, before anything of
        // this item is written.
        (void)key.cast<std::string>();
        // An ordinary Python call, so the item goes through the full overload choice of
        // __setattr__ (nested dictionaries recurse).
        py::cast(pvxs::Value(self)).attr("__setattr__")(key, item);
    }
}

} // namespace tervane
