"""Type codes, store types, the data exceptions, Member, TypeCode and TypeDef."""
import enum

import pytest

from tervane import data, nt
from data_builders import M, T, struct_value

TYPE_CODES = [
    ("Bool", 0x00), ("UInt8", 0x24), ("UInt8A", 0x2C), ("UInt16", 0x25), ("UInt16A", 0x2D),
    ("UInt32", 0x26), ("UInt32A", 0x2E), ("UInt64", 0x27), ("UInt64A", 0x2F),
    ("Int8", 0x20), ("Int8A", 0x28), ("Int16", 0x21), ("Int16A", 0x29),
    ("Int32", 0x22), ("Int32A", 0x2A), ("Int64", 0x23), ("Int64A", 0x2B),
    ("Float32", 0x42), ("Float32A", 0x4A), ("Float64", 0x43), ("Float64A", 0x4B),
    ("String", 0x60), ("StringA", 0x68), ("Struct", 0x80), ("Null", 0xFF),
]

STORE_TYPES = [
    ("Null", 0), ("Bool", 1), ("UInteger", 2), ("Integer", 3), ("Real", 4), ("String", 5),
    ("Compound", 6), ("Array", 7),
]


def test_submodule_docstrings():
    assert data.__doc__ == "Data Type and Value classes"
    assert nt.__doc__ == "Normative Type definitions"


# --- enumerations -------------------------------------------------------------------------

@pytest.mark.parametrize("enum_cls, table", [
    (data.TypeCodeEnum, TYPE_CODES), (data.StoreTypeEnum, STORE_TYPES)])
def test_enum_members_in_order(enum_cls, table):
    assert issubclass(enum_cls, enum.IntEnum)
    assert [(m.name, int(m)) for m in enum_cls] == table
    # members live only on the class, not in the submodule namespace
    assert not any(hasattr(data, name) for name, _ in table)
    # no docstring of its own: the default every IntEnum gets
    assert enum_cls.__doc__ == enum.IntEnum("Plain", [("a", 1)]).__doc__


@pytest.mark.parametrize("name, value", TYPE_CODES)
def test_type_code_lookup_both_ways(name, value):
    member = data.TypeCodeEnum(value)
    assert member is getattr(data.TypeCodeEnum, name)
    assert member == value


@pytest.mark.parametrize("name, value", STORE_TYPES)
def test_store_type_lookup_both_ways(name, value):
    assert data.StoreTypeEnum(value) is getattr(data.StoreTypeEnum, name)


@pytest.mark.parametrize("value", [0x08, 0x81, 0x88, 0x01, 0xFE])
def test_type_code_without_member(value):
    with pytest.raises(ValueError):
        data.TypeCodeEnum(value)


def test_enum_module_and_names():
    assert data.TypeCodeEnum.__module__ == data.__name__
    assert data.StoreTypeEnum.__module__ == data.__name__
    assert int(T.Struct) == 128
    assert data.TypeCodeEnum(0x2C) is T.UInt8A


# --- TypeCode -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, value", TYPE_CODES)
def test_typecode_bits(name, value):
    tc = data.TypeCode(getattr(T, name))
    assert tc.code is getattr(T, name)
    assert tc.is_unsigned() == bool(value & 0x04)
    assert tc.is_array() == bool(value & 0x08)
    assert isinstance(tc.name(), str) and tc.name()


@pytest.mark.parametrize("name, unsigned, array", [
    ("UInt8", True, False), ("Float64A", False, True), ("Int32", False, False), ("Null", True, True)])
def test_typecode_bits_examples(name, unsigned, array):
    tc = data.TypeCode(getattr(T, name))
    assert (tc.is_unsigned(), tc.is_array()) == (unsigned, array)


@pytest.mark.parametrize("arg", [36, 36.0, "UInt8", None, data.StoreTypeEnum.Integer])
def test_typecode_refuses_non_members(arg):
    with pytest.raises(TypeError):
        data.TypeCode(arg)


def test_typecode_is_read_only_plain_object():
    tc = data.TypeCode(T.Int8)
    with pytest.raises(AttributeError):
        tc.code = T.Int16
    assert tc.code is T.Int8
    assert data.TypeCode(T.Int8) != data.TypeCode(T.Int8)  # identity comparison
    assert tc == tc


# --- exceptions ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, base", [
    ("NoFieldError", KeyError), ("NoConvertError", TypeError), ("FieldLookupError", KeyError)])
def test_exception_types(name, base):
    exc = getattr(data, name)
    assert issubclass(exc, base)
    assert exc.__module__ == data.__name__
    assert exc.__name__ == name


def test_pvxs_errors_translate():
    v = struct_value(M(T.Int32, "x"), M(T.Struct, "s", [M(T.Int32, "y")]))
    with pytest.raises(data.FieldLookupError):
        v.missing
    with pytest.raises(data.NoFieldError):
        v.missing = 1
    with pytest.raises(data.NoConvertError):
        v.s.as_int()
    # the bases make ordinary handlers catch them
    with pytest.raises(KeyError):
        v["missing"]
    with pytest.raises(TypeError):
        str(v)


# --- Member and TypeDef -------------------------------------------------------------------

def test_typedef_scalar():
    v = data.TypeDef(T.Float64).create()
    assert isinstance(v, data.Value)
    assert v.type().code is T.Float64


def test_struct_definition_order_and_nesting():
    v = struct_value(M(T.Float64, "value"), M(T.Struct, "alarm", [M(T.Int32, "severity")]))
    fields = list(v)
    assert [f.type().code for f in fields] == [T.Float64, T.Struct]
    assert list(v.as_dict()) == ["value", "alarm"]
    assert list(v.alarm.as_dict()) == ["severity"]
    assert v["alarm.severity"].type().code is T.Int32


@pytest.mark.parametrize("make_members", [
    lambda ms: ms, tuple, lambda ms: (m for m in ms), lambda ms: map(lambda m: m, ms)],
    ids=["list", "tuple", "generator", "map"])
def test_member_sequences(make_members):
    members = [M(T.Int32, "a"), M(T.String, "b")]
    v = data.TypeDef(T.Struct, make_members(members)).create()
    assert list(v.as_dict()) == ["a", "b"]
    m = M(T.Struct, "s", make_members(members))
    assert list(struct_value(m).s.as_dict()) == ["a", "b"]


def test_member_children_are_copied():
    children = [M(T.Int32, "a")]
    parent = M(T.Struct, "s", children)
    children.append(M(T.Int32, "b"))
    assert list(struct_value(parent).s.as_dict()) == ["a"]


@pytest.mark.parametrize("call", [
    lambda: M(36, "x"),
    lambda: M(T.Int32, 5),
    lambda: M(code=T.Int32, name="x"),
    lambda: M(T.Int32, "x", children=[]),
    lambda: M(T.Struct, "s", "ab"),
    lambda: M(T.Struct, "s", [M(T.Int32, "a"), "b"]),
    lambda: data.TypeDef(128),
    lambda: data.TypeDef(T.Struct, "ab"),
    lambda: data.TypeDef(T.Struct, [1]),
    lambda: data.TypeDef(T.Struct, members=[]),
    lambda: data.TypeDef(),
], ids=["int-code", "int-name", "kw", "kw-children", "str-children", "non-member-child",
        "typedef-int", "typedef-str", "typedef-int-item", "typedef-kw", "typedef-empty"])
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: M(T.Int32, "x", [M(T.Int32, "y")]),
    lambda: data.TypeDef(T.Float64, [M(T.Int32, "y")]),
    lambda: M(T.Null, "x"),
    lambda: data.TypeDef(T.Null),
    lambda: data.TypeDef(T.Struct, [M(T.Int32, "bad name")]),
], ids=["scalar-children", "typedef-scalar-children", "member-null", "typedef-null", "bad-name"])
def test_validation_rejects(call):
    # PVXS's own validation; its error reaches Python as an exception, nothing is created
    with pytest.raises(Exception) as info:
        call()
    assert not isinstance(info.value, TypeError)


def test_typedef_repr_is_str_and_carries_names():
    td = data.TypeDef(T.Struct, [M(T.Float64, "value"), M(T.Struct, "alarm", [M(T.Int32, "severity")])])
    text = repr(td)
    assert text == str(td)
    for word in ("value", "alarm", "severity"):
        assert word in text


def test_type_ids_are_empty():
    v = struct_value(M(T.Struct, "inner", [M(T.Int32, "x")]))
    assert v.id() == ""
    assert v.inner.id() == ""


@pytest.mark.parametrize("name", [
    "x", "a_rather_long_field_name_well_beyond_the_small_string_buffer", "Ab_9" * 40])
def test_member_names_round_trip_through_pvxs(name):
    # The name crosses into libpvxs as a std::string and comes back from it; this only works
    # when both sides agree on the std::string layout (_GLIBCXX_USE_CXX11_ABI).
    v = struct_value(M(T.Struct, "outer", [M(T.Int32, name)]))
    assert list(v.outer.as_dict()) == [name]
    assert name in repr(v)
    assert name in repr(data.TypeDef(T.Struct, [M(T.String, name)]))
    v["outer." + name] = 7
    assert v.outer.as_dict() == {name: 7}
