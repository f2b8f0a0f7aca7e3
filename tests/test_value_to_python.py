"""Reading a Value out as Python data: as_py, as_dict, the array conversions and as_view."""
import array
import gc
import sys

import numpy as np
import pytest

from tervane import data
from data_builders import M, T, one_field, struct_value, value_alarm

# field type, array.array type code / buffer format, item size
ELEMENT_TABLE = [
    (T.Int8A, "b", 1), (T.Int16A, "h", 2), (T.Int32A, "i", 4), (T.Int64A, "q", 8),
    (T.UInt8A, "B", 1), (T.UInt16A, "H", 2), (T.UInt32A, "I", 4), (T.UInt64A, "Q", 8),
    (T.Float32A, "f", 4), (T.Float64A, "d", 8),
]


def filled(code, values):
    v = one_field(code)
    v.f = values
    return v.f


# --- element table ------------------------------------------------------------------------

@pytest.mark.parametrize("code, fmt, size", ELEMENT_TABLE)
def test_as_array_type_codes(code, fmt, size):
    f = filled(code, [1, 2, 3])
    out = f.as_array()
    assert isinstance(out, array.array)
    assert out.typecode == fmt and out.itemsize == size
    assert out.tolist() == [1, 2, 3]
    assert f.as_list() == [1, 2, 3]


@pytest.mark.parametrize("code, fmt, size", ELEMENT_TABLE)
def test_as_view_layout(code, fmt, size):
    f = filled(code, [1, 2, 3])
    view = f.as_view()
    assert isinstance(view, memoryview)
    assert (view.format, view.itemsize, view.ndim, view.shape) == (fmt, size, 1, (3,))
    assert view.strides == (size,) and not view.readonly and view.contiguous
    assert view.tolist() == [1, 2, 3]


@pytest.mark.parametrize("code, fmt, size", ELEMENT_TABLE)
def test_empty_typed_field(code, fmt, size):
    # a freshly created array field holds PVXS's untyped empty array
    f = one_field(code)["f"]
    assert f.as_list() == []
    assert f.as_array().typecode == fmt
    assert len(f.as_array()) == 0
    view = f.as_view()
    assert (view.format, len(view)) == (fmt, 0)
    assert np.asarray(view).shape == (0,)
    assert f.as_int_list() == [] and f.as_float_list() == [] and f.as_string_list() == []


def test_array_results_are_copies():
    f = filled(T.Float64A, [1.5, 2.5])
    out = f.as_array()
    out[0] = 9.0
    assert f.as_list() == [1.5, 2.5]


# --- list conversions ---------------------------------------------------------------------

def test_float64_array_lists():
    f = filled(T.Float64A, [1.5, 2.5])
    assert f.as_array().typecode == "d"
    assert f.as_list() == [1.5, 2.5]
    assert f.as_float_list() == [1.5, 2.5]
    with pytest.raises(TypeError):
        f.as_int_list()


def test_int32_array_lists():
    f = filled(T.Int32A, [1, 2])
    assert f.as_array().typecode == "i"
    assert f.as_int_list() == [1, 2]
    assert f.as_float_list() == [1.0, 2.0]
    assert all(type(x) is float for x in f.as_float_list())


def test_uint64_beyond_signed_range():
    f = filled(T.UInt64A, array.array("Q", [2 ** 64 - 1]))
    assert f.as_list() == [2 ** 64 - 1]
    with pytest.raises(OverflowError):
        f.as_int_list()


def test_string_arrays():
    f = filled(T.StringA, ["a", "bc"])
    assert f.as_list() == ["a", "bc"]
    assert f.as_array() == ["a", "bc"]
    assert f.as_string_list() == ["a", "bc"]
    with pytest.raises(RuntimeError, match="^Cast not yet implemented.$"):
        f.as_view()
    with pytest.raises(TypeError):
        f.as_int_list()


def test_string_list_of_numbers():
    with pytest.raises(TypeError):
        filled(T.Int32A, [1]).as_string_list()
    empty = filled(T.Int32A, [])
    assert empty.as_string_list() == []


@pytest.mark.parametrize("method", [
    "as_list", "as_array", "as_view", "as_int_list", "as_float_list", "as_string_list"])
@pytest.mark.parametrize("make", [lambda: one_field(T.Int32)["f"], value_alarm],
                         ids=["scalar", "struct"])
def test_array_conversions_refuse_non_arrays(method, make):
    with pytest.raises(data.NoConvertError):
        getattr(make(), method)()


def test_unicode_errors():
    v = struct_value(M(T.String, "s"), M(T.StringA, "a"))
    v.s = b"\xff\xfe"
    v.a = ["ok", b"\xff"]
    with pytest.raises(UnicodeDecodeError):
        v.s.as_py()
    with pytest.raises(UnicodeDecodeError):
        v.as_dict()
    with pytest.raises(UnicodeDecodeError):
        v.a.as_list()
    with pytest.raises(UnicodeDecodeError):
        v.s.as_string()


def test_strings_keep_embedded_nul_and_utf8():
    v = one_field(T.String)
    v.f = "a\x00b\u20ac"
    assert v.f.as_py() == "a\x00b\u20ac"
    assert v.as_dict() == {"f": "a\x00b\u20ac"}


# --- as_py and as_dict ---------------------------------------------------------------------

@pytest.mark.parametrize("code, content, expected, kind", [
    (T.Float64, 2.5, 2.5, float),
    (T.Float32, 0.5, 0.5, float),
    (T.Bool, 1, True, bool),
    (T.Bool, 0, False, bool),
    (T.Int8, -3, -3, int),
    (T.UInt32, 7, 7, int),
    (T.UInt64, 2 ** 64 - 2, 2 ** 64 - 2, int),
    (T.Int64, -2 ** 63, -2 ** 63, int),
    (T.String, "s", "s", str),
    (T.Int16A, [1, -1], [1, -1], list),
    (T.StringA, ["x"], ["x"], list),
])
def test_field_conversion_rules(code, content, expected, kind):
    v = one_field(code)
    v.f = content
    assert type(v.f.as_py()) is kind
    assert v.f.as_py() == expected
    assert v.as_dict() == {"f": expected}
    assert v.as_py() == {"f": expected}


def test_as_dict_nesting_and_order():
    v = value_alarm()
    v.value = 1.0
    v["alarm.severity"] = 2
    d = v.as_dict()
    assert list(d) == ["value", "alarm"]
    assert d == {"value": 1.0, "alarm": {"severity": 2}}
    assert v.as_py() == d
    assert v.alarm.as_py() == {"severity": 2}


def test_struct_without_members_stays_a_value():
    v = struct_value(M(T.Struct, "empty", []), M(T.Int32, "x"))
    d = v.as_dict()
    assert isinstance(d["empty"], data.Value)
    assert d["empty"].equalInst(v.empty)


def test_scalar_dictionary_forms():
    v = data.TypeDef(T.Float64).create()
    assert v.as_dict() == {}
    assert v.as_py() == 0.0
    with pytest.raises(data.NoConvertError):
        v.as_list()


def test_results_are_new_objects():
    v = value_alarm()
    a, b = v.as_dict(), v.as_dict()
    assert a == b and a is not b
    a["alarm"]["severity"] = 99
    assert v.alarm.severity.as_int() == 0


# --- as_view: shared memory and lifetime ---------------------------------------------------

def test_view_writes_through_to_every_handle():
    v = one_field(T.UInt16A)
    v.f = [10, 20]
    other = data.Value(v)
    view = v.f.as_view()
    view[0] = 65535
    assert v.f.as_list() == [65535, 20]
    assert other.f.as_list() == [65535, 20]


def test_numpy_shares_memory_with_value():
    v = one_field(T.Float64A)
    v.f = np.arange(5, dtype=np.float64)
    a = np.asarray(v.f.as_view())
    b = np.asarray(v.f.as_view())
    assert a.dtype == np.float64 and a.flags.writeable
    assert np.shares_memory(a, b)
    a[2] = -1.0
    assert v.f.as_list() == [0.0, 1.0, -1.0, 3.0, 4.0]
    assert b[2] == -1.0


def test_view_is_constant_cost_and_not_a_copy():
    v = one_field(T.Int32A)
    v.f = np.arange(1000, dtype=np.int32)
    view = v.f.as_view()
    assert np.shares_memory(np.asarray(view), np.asarray(v.f.as_view()))


def test_view_outlives_field_and_value(run_py):
    # Subprocess: a dangling view would read freed memory; there it fails or crashes alone.
    run_py("""
        import gc
        import numpy as np
        from tervane import data
        T = data.TypeCodeEnum
        v = data.TypeDef(T.Struct, [data.Member(T.Float64A, "f")]).create()
        v.f = np.arange(100000, dtype=np.float64)
        view = v.f.as_view()
        arr = np.asarray(v.f.as_view())
        v.f = [1.0]          # the field lets go of the old array
        del v
        gc.collect()
        junk = [np.full(100000, 7.0) for _ in range(50)]  # reuse freed memory if any
        assert view.tolist() == list(np.arange(100000, dtype=np.float64))
        assert (arr == np.arange(100000)).all()
        owner = view.obj
        del view
        assert (arr == np.arange(100000)).all()
        assert type(owner).__name__ == "_ArrayBuffer"
        try:
            type(owner)()
        except TypeError:
            pass
        else:
            raise AssertionError("the buffer owner must not be constructible")
    """, timeout=60)


def test_view_owner_released_with_last_consumer():
    v = one_field(T.Float64A)
    v.f = [1.0, 2.0]
    view = v.f.as_view()
    owner = view.obj
    arr = np.asarray(view)
    assert sys.getrefcount(owner) > 2
    del view
    assert arr.tolist() == [1.0, 2.0]
    del arr
    gc.collect()
    assert sys.getrefcount(owner) == 2  # only the local name and the call argument remain


def test_view_refusals():
    with pytest.raises(RuntimeError, match="^Cast not yet implemented.$"):
        filled(T.StringA, ["a"]).as_view()
