"""Normative type builders NTScalar and NTEnum."""
import pytest

from tervane import data, nt
from data_builders import NUMERIC_ARRAY_CODES, SCALAR_CODES, T


def test_docstrings():
    assert nt.NTScalar.__doc__ == "EPICS V4 Normative Type that describes a single scalar value"
    assert nt.NTEnum.__doc__ == "EPICS V4 Normative Type that describes an enumeration"
    for cls, init_doc in ((nt.NTScalar, "Initialise with TypeCodeEnum"), (nt.NTEnum, "Default contructor")):
        assert cls.__init__.__doc__.strip().endswith(init_doc)
        assert cls.build.__doc__.strip().endswith("Turn TypeCode into TypeDef")
        assert cls.create.__doc__.strip().endswith("Turn TypeCode into empty Value")


@pytest.mark.parametrize("code", SCALAR_CODES + NUMERIC_ARRAY_CODES + [T.StringA])
def test_ntscalar_value_field_has_the_code(code):
    builder = nt.NTScalar(code)
    td = builder.build()
    assert isinstance(td, data.TypeDef)
    v = builder.create()
    assert isinstance(v, data.Value)
    assert v.value.type().code is code
    assert v.equalType(td.create())


def test_ntscalar_builds_fresh_definitions():
    builder = nt.NTScalar(T.Float64)
    a, b = builder.build(), builder.build()
    assert a is not b
    assert repr(a) == repr(b)
    va, vb = builder.create(), builder.create()
    assert not va.equalInst(vb)
    assert va.equalType(vb)


def test_ntscalar_float64_layout_is_pvxs():
    v = nt.NTScalar(T.Float64).create()
    assert v.id().startswith("epics:nt/NTScalar:")
    d = v.as_dict()
    assert d["value"] == 0.0
    assert "alarm" in d and "timeStamp" in d
    # no options: no display, control or valueAlarm sub-structures
    assert not {"display", "control", "valueAlarm"} & set(d)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((67,), {}), ((T.Float64, T.Int32), {}), ((), {"value": T.Float64}),
    (("Float64",), {}), ((T.Float64,), {"display": True})])
def test_ntscalar_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        nt.NTScalar(*args, **kwargs)


@pytest.mark.parametrize("code", [T.Struct, T.Null])
def test_ntscalar_refused_by_pvxs(code):
    builder = nt.NTScalar(code)
    with pytest.raises(RuntimeError):
        builder.build()
    with pytest.raises(RuntimeError):
        builder.create()


def test_ntenum():
    builder = nt.NTEnum()
    assert isinstance(builder.build(), data.TypeDef)
    v = builder.create()
    assert v.id().startswith("epics:nt/NTEnum:")
    assert v.as_dict()["value"] == {"index": 0, "choices": []}
    v.value = {"index": 1, "choices": ["a", "b"]}
    assert v.value.choices.as_list() == ["a", "b"]


@pytest.mark.parametrize("call", [
    lambda: nt.NTEnum(1), lambda: nt.NTEnum(T.Int32), lambda: nt.NTEnum(x=1),
    lambda: nt.NTEnum().build(1), lambda: nt.NTScalar(T.Int32).create(True)])
def test_ntenum_and_methods_take_no_arguments(call):
    with pytest.raises(TypeError):
        call()
