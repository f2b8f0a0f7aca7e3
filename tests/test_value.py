"""The Value class: method table, handles, lookup, iteration, equality, truth and text."""
import pytest

from tervane import data
from data_builders import M, T, one_field, struct_value, value_alarm

# (name, docstring) in registration order; None where the method has no docstring.
METHOD_TABLE = [
    ("__init__", None),
    ("type", None),
    ("storageType", None),
    ("id", None),
    ("cloneEmpty", "Return empty-initialised Value with same TypeDef"),
    ("equalInst", "Test for instance equality (ie: this==this)"),
    ("equalType", "Test for type and field name equality"),
    ("__eq__", "Test for value equality (dictionary representation is equal)"),
    ("__ne__", "Test for value inequality (dictionary representation is not equal)"),
    ("__iter__", "Iterate through outer-most fields in Value"),
    ("__getattr__", "Lookup and return field in Value (no casting)"),
    ("__getitem__", "Lookup and return field in Value (no casting)"),
    ("assign", "Assign new Value to Value (no casting)"),
    ("assign", "Iterate through python dictionary and cast values to Value fields"),
    ("__setattr__", "Lookup field in Value and cast python int to Value"),
    ("__setattr__", "Lookup field in Value and cast python float to Value"),
    ("__setattr__", "Lookup field in Value and cast python string to Value"),
    ("__setattr__", "Lookup field in Value and cast python list or array to Value"),
    ("__setattr__", "Lookup field in Value and cast python dictionary to Value"),
    ("__setitem__", "Lookup field in Value and cast python int to Value"),
    ("__setitem__", "Lookup field in Value and cast python float to Value"),
    ("__setitem__", "Lookup field in Value and cast python string to Value"),
    ("__setitem__", "Lookup field in Value and cast python list or array to Value"),
    ("__setitem__", "Lookup field in Value and cast python dictionary to Value"),
    ("get", "Lookup field from Value and cast to python value if found, otherwise return python None"),
    ("as_bool", "Returns a python bool representation of Value"),
    ("__bool__", "Cast Value to python bool"),
    ("as_int", "Returns a python int representation of Value"),
    ("__int__", "Cast Value to python int"),
    ("as_list", "Returns a python list representation of Value"),
    ("as_py", "Returns the equivalent python type representation of Value"),
    ("as_dict", "Returns a python dictionary representation of Value"),
    ("as_array", "Returns a python array.array() representation of Value"),
    ("as_view", "Returns a python memoryview into the Value data"),
    ("as_int_list", "Returns a python list[int] representation of Value"),
    ("as_float_list", "Returns a python list[float] representation of Value"),
    ("as_string_list", "Returns a python list[str] representation of Value"),
    ("as_float", "Returns a python float representation of Value"),
    ("__float__", "Cast Value to python float"),
    ("as_string", "Returns a python string representation of Value"),
    ("__str__", "Cast Value to python string"),
    ("__repr__", "Returns a string representation of Value"),
]


def _docstrings(name):
    """The docstrings of the overloads of one method, in overload order."""
    doc = getattr(data.Value, name).__doc__ or ""
    found = []
    for line in doc.splitlines():
        line = line.strip()
        if line and not line.startswith(name) and not line[0].isdigit() and line != "Overloaded function.":
            found.append(line)
    return found


def test_method_table_order():
    names = [name for name, _ in METHOD_TABLE]
    first_seen = list(dict.fromkeys(names))
    own = [n for n in data.Value.__dict__ if n in set(names)]
    assert own == first_seen


@pytest.mark.parametrize("name", list(dict.fromkeys(n for n, _ in METHOD_TABLE)))
def test_method_docstrings(name):
    expected = [doc for n, doc in METHOD_TABLE if n == name and doc is not None]
    assert _docstrings(name) == expected


def test_class_docstring_and_hash():
    assert data.Value.__doc__ == "Generic data container"
    assert data.Value.__hash__ is None
    with pytest.raises(TypeError):
        hash(value_alarm())


# --- handles ------------------------------------------------------------------------------

def test_copy_shares_storage():
    a = value_alarm()
    b = data.Value(a)
    assert a.equalInst(b) and b.equalInst(a)
    b.value = 4.5
    assert a.value.as_float() == 4.5
    a["alarm.severity"] = 3
    assert b.alarm.severity.as_int() == 3


def test_looked_up_fields_write_through_and_outlive_parent():
    a = value_alarm()
    sev = a.alarm.severity
    sev_parent = a.alarm
    del a
    sev_parent.severity = 9
    assert sev.as_int() == 9


def test_clone_empty_is_independent():
    a = value_alarm()
    a.value = 1.0
    c = a.cloneEmpty()
    assert c.equalType(a) and not c.equalInst(a)
    assert c.value.as_float() == 0.0
    c.value = 2.0
    assert a.value.as_float() == 1.0


def test_equal_type_compares_definitions():
    assert value_alarm().equalType(value_alarm())
    assert not value_alarm().equalType(one_field(T.Float64, "value"))


@pytest.mark.parametrize("method", ["equalInst", "equalType", "assign", "__eq__", "__ne__"])
@pytest.mark.parametrize("other", [1, None, "x"])
def test_value_operands_refuse_other_types(method, other):
    with pytest.raises(TypeError):
        getattr(value_alarm(), method)(other)


# --- lookup -------------------------------------------------------------------------------

def test_missing_field_is_key_error_not_attribute_error():
    v = value_alarm()
    with pytest.raises(data.FieldLookupError):
        v.nosuch
    with pytest.raises(KeyError):
        v["nosuch"]
    try:
        v.nosuch
    except AttributeError:  # pragma: no cover - must not happen
        pytest.fail("a missing field raised AttributeError")
    except KeyError:
        pass
    with pytest.raises(KeyError):
        hasattr(v, "nosuch")
    with pytest.raises(KeyError):
        getattr(v, "nosuch", None)


def test_dotted_path_and_method_names():
    v = struct_value(M(T.Int32, "type"), M(T.Struct, "s", [M(T.String, "id")]))
    assert callable(v.type)
    assert v["type"].type().code is T.Int32
    v.type = 5  # __setattr__ reaches the field named type
    assert v["type"].as_int() == 5
    assert v["s.id"].type().code is T.String


def test_get():
    v = value_alarm()
    assert v.get("nosuch") is None
    assert v.get("nosuch", 7) == 7
    assert v.get(name="nosuch", def_value="d") == "d"
    field = v.get("value")
    assert isinstance(field, data.Value)
    assert field.equalType(v.value)
    assert v.get("alarm.severity").type().code is T.Int32


def test_lookup_name_must_be_string():
    with pytest.raises(TypeError):
        value_alarm()[1]


# --- iteration ----------------------------------------------------------------------------

def test_iteration_visits_outer_fields_in_order():
    v = value_alarm()
    it = iter(v)
    del v
    items = list(it)
    assert [f.type().code for f in items] == [T.Float64, T.Struct]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    items[0].as_float()


def test_iterating_scalars_and_empty_structs_yields_nothing():
    assert list(data.TypeDef(T.Float64).create()) == []
    assert list(data.TypeDef(T.Struct).create()) == []


def test_iteration_items_share_storage():
    v = value_alarm()
    first = next(iter(v))
    first.assign(data.TypeDef(T.Float64).create())
    v.value = 3.25
    assert first.as_float() == 3.25


# --- assign -------------------------------------------------------------------------------

def test_assign_value_copies_content_and_returns_self():
    src = value_alarm()
    src.value = 1.5
    src["alarm.severity"] = 2
    dst = value_alarm()
    result = dst.assign(src)
    assert result.equalInst(dst)
    assert dst.as_dict() == {"value": 1.5, "alarm": {"severity": 2}}
    src.value = 9.0
    assert dst.value.as_float() == 1.5


def test_assign_incompatible_value():
    with pytest.raises(data.NoConvertError):
        one_field(T.Float64)["f"].assign(value_alarm())


# --- equality -----------------------------------------------------------------------------

def test_equality_by_dictionary_form():
    a, b = value_alarm(), value_alarm()
    assert a == b and not (a != b)
    a.value = 1.0
    assert a != b and not (a == b)
    assert a != a.cloneEmpty()
    # definitions differing only in field order are equal when their dictionaries are
    c = struct_value(M(T.Struct, "alarm", [M(T.Int32, "severity")]), M(T.Float64, "value"))
    c.value = 1.0
    assert a == c


def test_scalars_compare_equal_whatever_they_hold():
    x = data.TypeDef(T.Int32).create()
    y = data.TypeDef(T.String).create()
    x.assign(one_field(T.Int32)["f"])
    assert x == y


@pytest.mark.parametrize("other", [1, None])
def test_equality_with_non_value_raises(other):
    with pytest.raises(TypeError):
        value_alarm() == other
    with pytest.raises(TypeError):
        value_alarm() != other


# --- truth, numbers and text --------------------------------------------------------------

def test_truth():
    v = struct_value(M(T.Bool, "b"), M(T.Int32, "i"), M(T.Struct, "s", [M(T.Int32, "z")]))
    assert bool(v) and bool(v.s)
    assert not v.b and not v.i
    v.b = True
    v.i = 3
    assert v.b and v.i
    assert not bool(v["s.z"])


def test_truth_of_array_field_goes_through_pvxs():
    with pytest.raises(data.NoConvertError):
        bool(one_field(T.Int32A)["f"])


@pytest.mark.parametrize("code, content", [
    (T.Int32, -7), (T.UInt16, 65535), (T.Float64, 2.5), (T.Float32, -0.5), (T.Bool, 1)])
def test_int_float_match_as_methods(code, content):
    v = one_field(code)
    v.f = content
    f = v.f
    assert int(f) == f.as_int()
    assert float(f) == f.as_float()
    assert f.as_bool() == bool(content)


@pytest.mark.parametrize("code, content", [
    (T.Int32, 12), (T.Float64, 2.5), (T.String, "text"), (T.Bool, 1), (T.String, "")])
def test_str_equals_as_string(code, content):
    v = one_field(code)
    v.f = content
    assert str(v.f) == v.f.as_string()
    assert isinstance(str(v.f), str)


def test_str_repr_of_structure():
    v = value_alarm()
    v.value = 1.5
    with pytest.raises(data.NoConvertError):
        str(v)
    text = repr(v)
    assert "value" in text and "alarm" in text and "severity" in text and "1.5" in text


def test_repr_shows_every_array_element():
    v = one_field(T.Int32A)
    v.f = list(range(1000, 1300))
    text = repr(v)
    assert all(str(i) in text for i in range(1000, 1300))


@pytest.mark.parametrize("code, store", [
    (T.Bool, data.StoreTypeEnum.Bool), (T.UInt8, data.StoreTypeEnum.UInteger),
    (T.UInt64, data.StoreTypeEnum.UInteger), (T.Int8, data.StoreTypeEnum.Integer),
    (T.Int64, data.StoreTypeEnum.Integer), (T.Float32, data.StoreTypeEnum.Real),
    (T.Float64, data.StoreTypeEnum.Real), (T.String, data.StoreTypeEnum.String),
    (T.Int32A, data.StoreTypeEnum.Array), (T.StringA, data.StoreTypeEnum.Array),
    (T.Float64A, data.StoreTypeEnum.Array)])
def test_storage_type(code, store):
    f = one_field(code)["f"]
    assert f.storageType() is store
    assert f.type().code is code
    assert f.type() is not f.type()


def test_storage_type_of_struct_is_not_a_scalar_store():
    store = value_alarm().storageType()
    assert store in (data.StoreTypeEnum.Null, data.StoreTypeEnum.Compound)


def test_value_requires_a_value():
    with pytest.raises(TypeError):
        data.Value()
    with pytest.raises(TypeError):
        data.Value({})


def test_value_has_no_instance_dict():
    v = value_alarm()
    with pytest.raises(KeyError):
        v.__dict__
