"""Property test: random Python objects thrown at field assignment, dictionary assignment
and the type-definition constructors, over random type definitions. Only the documented
exception types may come out, and the interpreter must survive."""
import array

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tervane import data

T = data.TypeCodeEnum
M = data.Member

LEAF_CODES = [c for c in T if c not in (T.Struct, T.Null)]
# What writing may raise: the PVXS errors (KeyError / TypeError subclasses), pybind11's
# no-matching-overload TypeError and its cast error (RuntimeError), and the RuntimeError
# "Conversion not yet implemented." for unsupported buffers.
WRITE_ERRORS = (TypeError, KeyError, RuntimeError)
# Reading back may meet bytes written into a string that are not UTF-8.
READ_ERRORS = WRITE_ERRORS + (UnicodeDecodeError,)
# PVXS's validation of a definition, through pybind11's standard exception translation.
DEFINE_ERRORS = (TypeError, RuntimeError, ValueError, IndexError)

FUZZ = settings(max_examples=250, deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

names = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,12}", fullmatch=True)


@st.composite
def member_lists(draw, depth=2):
    chosen = draw(st.lists(names, min_size=0, max_size=5, unique=True))
    members = []
    for name in chosen:
        if depth > 0 and draw(st.booleans()) and draw(st.booleans()):
            members.append(("struct", name, draw(member_lists(depth=depth - 1))))
        else:
            members.append(("leaf", name, draw(st.sampled_from(LEAF_CODES))))
    return members


def build_members(layout):
    out = []
    for kind, name, rest in layout:
        out.append(M(T.Struct, name, build_members(rest)) if kind == "struct" else M(rest, name))
    return out


def field_paths(layout, prefix=""):
    for kind, name, rest in layout:
        yield prefix + name
        if kind == "struct":
            yield from field_paths(rest, prefix + name + ".")


NUMPY_DTYPES = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f4", "f8", "f2", "c16", "?",
                ">i4", "<f8", "M8[s]", "U3", "S2", "O"]
ARRAY_CODES = ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "f", "d", "u"]


@st.composite
def buffers(draw):
    kind = draw(st.sampled_from(["numpy", "array", "memoryview", "bytes"]))
    if kind == "numpy":
        dtype = draw(st.sampled_from(NUMPY_DTYPES))
        shape = tuple(draw(st.lists(st.integers(0, 4), max_size=3)))
        arr = np.zeros(shape, dtype=dtype)
        if arr.ndim == 1 and draw(st.booleans()):
            arr = arr[::draw(st.sampled_from([-1, 2, -3]))]
        return arr
    if kind == "array":
        code = draw(st.sampled_from(ARRAY_CODES))
        n = draw(st.integers(0, 8))
        return array.array(code, "x" * n if code == "u" else [1] * n)
    if kind == "memoryview":
        raw = bytes(draw(st.integers(0, 48)))
        fmt = draw(st.sampled_from(["B", "b", "h", "i", "q", "d", "f", "?", "c", "N"]))
        size = memoryview(b"\0" * 8).cast(fmt).itemsize
        mv = memoryview(raw[: len(raw) // size * size]).cast(fmt)
        step = draw(st.sampled_from([1, 2, -1]))
        mv = mv[::step]
        if draw(st.booleans()) and len(mv) % 2 == 0 and len(mv) and step == 1:
            mv = mv.cast("B").cast(fmt, (2, len(mv) // 2))
        return mv
    return draw(st.sampled_from([bytes, bytearray]))(draw(st.binary(max_size=16)))


scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(),
    st.sampled_from([2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64, -2 ** 63, -2 ** 63 - 1, 10 ** 400]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=10), st.binary(max_size=10),
    buffers(),
)

py_objects = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(st.one_of(names, st.text(max_size=4), st.integers(), st.binary(max_size=3)),
                        children, max_size=4),
    ),
    max_leaves=12,
)


def buffer_refusal(obj):
    """The exception type the object raises when asked for its buffer, if it has one and
    refuses it (numpy refuses datetime and object dtypes with ValueError). Such an error
    is the object's own and passes through unchanged."""
    try:
        memoryview(obj)
    except TypeError:
        return None
    except Exception as exc:  # noqa: BLE001 - whatever the exporter raises
        return type(exc)
    return None


def write(action, obj):
    try:
        action()
    except WRITE_ERRORS:
        pass
    except Exception as exc:  # noqa: BLE001
        refusal = buffer_refusal(obj)
        assert refusal is not None and isinstance(exc, refusal), repr(exc)


def contains_refusing_buffer(obj):
    if buffer_refusal(obj) is not None:
        return True
    if isinstance(obj, (list, tuple)):
        return any(contains_refusing_buffer(o) for o in obj)
    if isinstance(obj, dict):
        return any(contains_refusing_buffer(o) for o in obj.values())
    return False


def read_back(v):
    for reader in (lambda: v.as_dict(), lambda: repr(v), lambda: v == v):
        try:
            reader()
        except READ_ERRORS:
            pass


@FUZZ
@given(layout=member_lists(), data_=st.data())
def test_field_assignment(layout, data_):
    v = data.TypeDef(T.Struct, build_members(layout)).create()
    paths = list(field_paths(layout))
    for _ in range(4):
        name = data_.draw(st.sampled_from(paths) if paths and data_.draw(st.booleans())
                          else st.one_of(names, st.text(max_size=6)))
        obj = data_.draw(py_objects)
        how = data_.draw(st.sampled_from(["attr", "item", "setattr"]))
        if how == "attr":
            write(lambda: setattr(v, name, obj), obj)
        elif how == "item":
            write(lambda: v.__setitem__(name, obj), obj)
        else:
            write(lambda: v.__setattr__(name, obj), obj)
    read_back(v)


@FUZZ
@given(layout=member_lists(), data_=st.data())
def test_dictionary_assignment(layout, data_):
    v = data.TypeDef(T.Struct, build_members(layout)).create()
    paths = list(field_paths(layout))
    # dictionaries shaped like the definition, with random leaves
    keys = st.sampled_from(paths) if paths else names
    obj = data_.draw(st.one_of(
        py_objects,
        st.dictionaries(st.one_of(keys, names), py_objects, max_size=6)))
    target = v
    if paths and data_.draw(st.booleans()):
        target = v[data_.draw(st.sampled_from(paths))]
    try:
        target.assign(obj)
    except WRITE_ERRORS:
        pass
    except Exception as exc:  # noqa: BLE001
        # only a nested buffer that refuses export may raise something else
        assert contains_refusing_buffer(obj), repr(exc)
    read_back(v)


@FUZZ
@given(code=st.one_of(st.sampled_from(list(T)), st.integers(-1, 300), st.none(), st.text(max_size=3)),
       name=st.one_of(st.text(max_size=8), st.binary(max_size=4), st.integers(), st.none()),
       children=st.one_of(py_objects, member_lists().map(build_members)),
       layout=member_lists())
def test_definitions(code, name, children, layout):
    attempts = [
        lambda: M(code, name),
        lambda: M(code, name, children),
        lambda: data.TypeDef(code),
        lambda: data.TypeDef(code, children),
        lambda: data.TypeDef(code, build_members(layout)),
        lambda: M(T.Struct, name, build_members(layout) + build_members(layout)),  # duplicates
    ]
    for attempt in attempts:
        try:
            made = attempt()
        except DEFINE_ERRORS:
            continue
        if isinstance(made, data.TypeDef):
            repr(made)
            try:
                read_back(made.create())
            except DEFINE_ERRORS:
                pass
