"""Writing Python data into a Value: field assignment overloads, dictionary assignment and
the conversion of buffers and sequences to arrays."""
import array
import ctypes
import struct

import numpy as np
import pytest

from tervane import data
from data_builders import M, NUMERIC_ARRAY_CODES, T, one_field, struct_value, value_alarm


class Indexable:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# --- scalar overload choice ---------------------------------------------------------------

@pytest.mark.parametrize("code, content, expected", [
    (T.Float64, 5, 5.0),                 # integer overload, PVXS converts
    (T.Int32, 2.5, 2),                   # float overload, PVXS converts
    (T.Int32, True, 1),                  # bool goes through the integer overload
    (T.String, True, "1"),               # ... as an integer, not as a boolean
    (T.Float64, 2 ** 70, float(2 ** 70)),  # beyond 64 bits: the float overload
    (T.Int64, Indexable(42), 42),        # __index__ objects are integers
    (T.Float64, np.float64(0.25), 0.25),
    (T.String, "héllo", "héllo"),
    (T.String, b"raw bytes", "raw bytes"),  # bytes are a string, not an array
    (T.String, bytearray(b"ba"), "ba"),
    (T.Bool, 0, False),
    (T.UInt64, 2 ** 64 - 1, 2 ** 64 - 1),  # unsigned range kept exact
    (T.UInt64, 2 ** 63, 2 ** 63),
    (T.Int64, -2 ** 63, -2 ** 63),
])
def test_scalar_assignment(code, content, expected):
    v = one_field(code)
    v.f = content
    assert v.as_dict() == {"f": expected}
    w = one_field(code)
    w["f"] = content
    assert w.as_dict() == {"f": expected}


@pytest.mark.parametrize("method", ["__setattr__", "__setitem__"])
@pytest.mark.parametrize("name, content", [
    ("i", 3), ("d", 1.5), ("s", "x"), ("a", [1, 2])])
def test_field_assignment_returns_self_handle(method, name, content):
    v = struct_value(M(T.Int32, "i"), M(T.Float64, "d"), M(T.String, "s"), M(T.Int32A, "a"),
                     M(T.Struct, "n", [M(T.Int32, "x")]))
    result = getattr(v, method)(name, content)
    assert isinstance(result, data.Value) and result.equalInst(v)
    assert getattr(v, method)("n", {"x": 1}) is None


@pytest.mark.parametrize("content", [None, {1, 2}, iter([1]), object(), 10 ** 400, [None, 1]])
def test_unmatched_objects(content):
    v = one_field(T.Float64A)
    with pytest.raises(TypeError):
        v.f = content
    with pytest.raises(TypeError):
        v["f"] = content


def test_value_objects_are_not_assignable_to_fields():
    v = value_alarm()
    other = data.TypeDef(T.Float64).create()
    with pytest.raises(TypeError):
        v.value = other
    with pytest.raises(TypeError):
        v["value"] = other
    other.assign(one_field(T.Float64)["f"])
    v["value"].assign(other)
    assert v.value.as_float() == 0.0


@pytest.mark.parametrize("content", [1, 1.5, "s", [1], {"x": 1}])
def test_missing_field(content):
    v = value_alarm()
    expected = data.FieldLookupError if isinstance(content, dict) else data.NoFieldError
    with pytest.raises(expected):
        v.nosuch = content


def test_pvxs_conversion_errors():
    v = struct_value(M(T.Int32, "i"), M(T.Int32A, "a"), M(T.Struct, "s", [M(T.Int32, "x")]))
    with pytest.raises(data.NoConvertError):
        v.i = "not a number"
    with pytest.raises(data.NoConvertError):
        v.a = b"bytes are strings"
    with pytest.raises(data.NoConvertError):
        v.s = 1


# --- buffers ------------------------------------------------------------------------------

# (format, item size) of every supported buffer format; raw bytes with the high bit set make
# signedness and width visible in the values PVXS receives.
BUFFER_FORMATS = ["B", "b", "H", "h", "I", "i", "Q", "L", "N", "q", "l", "n", "f", "d"]
RAW = bytes([0x81, 0xF2, 0x03, 0xC4, 0x05, 0x06, 0x87, 0x3F] * 4)


@pytest.mark.parametrize("fmt", BUFFER_FORMATS)
def test_buffer_formats(fmt):
    source = memoryview(RAW).cast(fmt)
    expected = source.tolist()
    v = one_field(T.Float64A)
    v.f = source
    # element count, width and signedness all show in the values PVXS received
    assert v.f.as_list() == [float(x) for x in expected]


@pytest.mark.parametrize("code, typecode", [
    (T.UInt8A, "B"), (T.Int8A, "b"), (T.UInt16A, "H"), (T.Int16A, "h"), (T.UInt32A, "I"),
    (T.Int32A, "i"), (T.UInt64A, "Q"), (T.Int64A, "q"), (T.Float32A, "f"), (T.Float64A, "d")])
def test_array_round_trip_exact(code, typecode):
    source = array.array(typecode, memoryview(RAW).cast(typecode).tolist())
    v = one_field(code)
    v.f = source
    out = v.f.as_array()
    assert out.typecode == typecode
    assert out.tobytes() == source.tobytes()


@pytest.mark.parametrize("make", [
    lambda: memoryview(array.array("d", [1.5, 2.5])),
    lambda: np.array([1.5, 2.5]),
    lambda: np.array([1.5, 2.5], dtype=np.float32),
    lambda: np.array([1, 2], dtype=np.int16),
    lambda: bytearray(b"\x01\x02")[:0] or np.array([], dtype=np.int32),
])
def test_numpy_and_memoryview_sources(make):
    source = make()
    v = one_field(T.Float64A)
    v.f = source
    assert v.f.as_list() == [float(x) for x in memoryview(source).tolist()]


@pytest.mark.parametrize("make_source", [
    lambda: memoryview(array.array("i", range(10)))[::2],
    lambda: memoryview(array.array("i", range(10)))[::-1],
    lambda: memoryview(array.array("i", range(10)))[7:1:-3],
    lambda: np.arange(20, dtype=np.int32)[::-3],
    lambda: np.arange(30, dtype=np.float64).reshape(10, 3)[:, 1],
    lambda: np.broadcast_to(np.int64(7), (5,)),
    lambda: np.arange(12, dtype=np.uint16)[3:9],
], ids=["step2", "reversed", "sliced-reversed", "numpy-reversed", "numpy-column",
        "zero-stride", "offset"])
def test_strided_buffers_read_at_element_addresses(make_source):
    source = make_source()
    expected = memoryview(source).tolist()
    v = one_field(T.Int64A)
    v.f = source
    assert v.f.as_list() == [int(x) for x in expected]


@pytest.mark.parametrize("make", [
    lambda: memoryview(b"\x00\x01").cast("?"),
    lambda: memoryview(b"ab").cast("c"),
    lambda: np.zeros(3, dtype=np.float16),
    lambda: np.zeros(3, dtype=np.complex128),
    lambda: np.zeros(3, dtype=">i4"),
    lambda: np.zeros(3, dtype=bool),
    lambda: (ctypes.c_int * 3)(),
    lambda: array.array("u", "ab"),
], ids=["bool", "char", "float16", "complex", "big-endian", "numpy-bool", "ctypes-prefixed", "unicode"])
def test_unsupported_buffer_formats(make):
    v = one_field(T.Float64A)
    v.f = [1.0]
    with pytest.raises(RuntimeError, match="^Conversion not yet implemented.$"):
        v.f = make()
    assert v.f.as_list() == [1.0]


@pytest.mark.parametrize("make", [
    lambda: memoryview(bytes(4)).cast("B", (2, 2)),
    lambda: np.zeros((2, 2)),
    lambda: np.float64(1.0).reshape(()) if False else np.array(1.0),
])
def test_buffers_not_one_dimensional_match_no_overload(make):
    v = one_field(T.Float64A)
    with pytest.raises(TypeError):
        v.f = make()


def test_buffer_is_released_and_copied():
    source = array.array("d", [1.0, 2.0, 3.0])
    v = one_field(T.Float64A)
    v.f = source
    source.append(4.0)  # raises BufferError if the buffer were still exported
    source[0] = 10.0
    assert v.f.as_list() == [1.0, 2.0, 3.0]
    bad = array.array("u", "x")
    with pytest.raises(RuntimeError):
        v.f = bad
    bad.append("y")
    nd = array.array("d", [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(TypeError):
        v.f = memoryview(nd).cast("B").cast("d", (2, 2))
    nd.append(5.0)


class RefusingBuffer:
    """A sequence object whose length cannot be read."""

    def __getitem__(self, i):
        raise IndexError(i)

    def __len__(self):
        raise ZeroDivisionError("no length")


def test_sequence_errors_propagate():
    v = one_field(T.Float64A)
    with pytest.raises(ZeroDivisionError):
        v.f = RefusingBuffer()


# --- sequences ----------------------------------------------------------------------------

@pytest.mark.parametrize("content, expected", [
    ([1, 2], [1, 2]),
    ((3, 4, 5), [3, 4, 5]),
    (range(3), [0, 1, 2]),
    ([True, False], [1, 0]),
    ([], []),
    ([2 ** 62, -2 ** 62], [2 ** 62, -2 ** 62]),
])
def test_integer_sequences(content, expected):
    v = one_field(T.Int64A)
    v.f = content
    assert v.f.as_list() == expected


def test_float_sequence_converts_integers():
    v = one_field(T.Float64A)
    v.f = [1.5, 2]
    assert v.f.as_list() == [1.5, 2.0]


def test_string_sequences():
    v = one_field(T.StringA)
    v.f = ["a", "bc", b"de"]
    assert v.f.as_list() == ["a", "bc", "de"]


def test_first_element_chooses_integer():
    # the integer loader refuses a later float
    v = one_field(T.Float64A)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'list'>"):
        v.f = [1, 2.5]


@pytest.mark.parametrize("content", [[1, "a"], ["a", 1], [1.5, "x"], (1, None), [1, 2 ** 64]])
def test_non_converting_elements(content):
    v = one_field(T.Float64A)
    v.f = [9.0]
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        v.f = content
    assert v.f.as_list() == [9.0]


def test_sequence_of_other_first_element_matches_nothing():
    v = one_field(T.Float64A)
    with pytest.raises(TypeError):
        v.f = [None]
    with pytest.raises(TypeError):
        v.f = [[1]]


# --- dictionaries -------------------------------------------------------------------------

def test_nested_dictionary_assignment():
    v = value_alarm()
    v.assign({"value": 1.5, "alarm": {"severity": 3}})
    assert v.as_dict() == {"value": 1.5, "alarm": {"severity": 3}}
    v.alarm = {"severity": 4}
    assert v.alarm.severity.as_int() == 4
    v["alarm"] = {"severity": 5}
    assert v["alarm.severity"].as_int() == 5


def test_dictionary_subclass_and_bytes_keys():
    class D(dict):
        pass

    v = value_alarm()
    v.assign(D(value=2.0))
    v.assign({b"value": 3.0})
    assert v.value.as_float() == 3.0


def test_deep_dictionary_with_arrays():
    v = struct_value(
        M(T.Struct, "a", [M(T.Struct, "b", [M(T.Float64A, "arr"), M(T.StringA, "names")])]))
    v.assign({"a": {"b": {"arr": array.array("f", [0.5]), "names": ("x", "y")}}})
    assert v.as_dict() == {"a": {"b": {"arr": [0.5], "names": ["x", "y"]}}}


@pytest.mark.parametrize("bad_item, error", [
    ({"nosuch": 1}, data.NoFieldError),
    ({"nosuch": {"x": 1}}, data.FieldLookupError),
    ({1: 2}, RuntimeError),
    ({"value": None}, TypeError),
    ({"alarm": {"severity": "x"}}, data.NoConvertError),
])
def test_failed_dictionary_assignment_keeps_earlier_items(bad_item, error):
    v = struct_value(M(T.Float64, "value"), M(T.Int32, "before"), M(T.Int32, "after"),
                     M(T.Struct, "alarm", [M(T.Int32, "severity")]))
    content = {"before": 1, **bad_item, "after": 2}
    with pytest.raises(error):
        v.assign(content)
    assert v.before.as_int() == 1
    assert v.after.as_int() == 0


def test_non_string_key_message():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        value_alarm().assign({1.5: 1})


@pytest.mark.parametrize("content", [[("value", 1.0)], 1, None, "value"])
def test_assign_accepts_only_value_or_dict(content):
    with pytest.raises(TypeError):
        value_alarm().assign(content)


def test_assignment_into_scalar_top_level():
    v = data.TypeDef(T.Float64).create()
    v.assign({})
    with pytest.raises(data.NoFieldError):
        v.assign({"x": 1})


def test_dictionary_changed_during_assignment():
    v = struct_value(*[M(T.Int32, f"f{i}") for i in range(8)])
    content = {f"f{i}": i for i in range(8)}

    class Shrinker:
        def __index__(self):
            content.clear()
            return 5

    content["f0"] = Shrinker()  # keeps its place: visited first
    v.assign(content)
    # the item being written stays alive; the emptied dictionary ends the walk
    assert v.as_dict() == {"f0": 5, **{f"f{i}": 0 for i in range(1, 8)}}


# --- every numeric array field accepts every supported buffer --------------------------------

@pytest.mark.parametrize("code", NUMERIC_ARRAY_CODES)
@pytest.mark.parametrize("fmt", ["B", "b", "H", "h", "I", "i", "Q", "q", "f", "d"])
def test_small_values_survive_any_pairing(code, fmt):
    v = one_field(code)
    v.f = array.array(fmt, [0, 1, 2, 100])
    assert v.f.as_float_list() == [0.0, 1.0, 2.0, 100.0]
