"""The shipped stubs describe the extension as it is, and mypy accepts typed code written to them.

The comparison reads each stub with `ast` and the runtime through the binding's generated
signature lines ("name(self: ..., arg0: str, pv_name: str = ...) -> ..."): the public names of
every submodule and class, the kind of each member (method, property, enumeration member,
exception base), and for every overload the parameter shape (unnamed positional-only
parameters, keyword names, defaults, **kwargs).
"""
import ast
import enum
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import tervane

PACKAGE_DIR = os.path.dirname(tervane.__file__)
SUBMODULES = ["client", "data", "nt", "server"]
# Attributes that the binding library or the enum machinery adds to every class.
RUNTIME_NOISE = {"__module__", "__doc__", "__dict__", "__weakref__", "_pybind11_conduit_v1_",
                 "__new__", "_generate_next_value_", "_member_names_", "_member_map_",
                 "_value2member_map_", "_member_type_", "_value_repr_", "__pybind11_native_enum__",
                 "_use_args_", "_unhashable_values_", "__qualname__"}


# --- the stub side --------------------------------------------------------------------------

def stub_tree(module):
    with open(os.path.join(PACKAGE_DIR, module + ".pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def stub_shape(fn):
    """Parameter shape of a stub function, without `self`."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    shape = []
    for index, (arg, has_default) in enumerate(zip(positional, defaults)):
        if index == 0 and arg.arg == "self":
            continue
        if arg in args.posonlyargs:
            shape.append(("positional", None, has_default))
        else:
            shape.append(("named", arg.arg, has_default))
    if args.vararg:
        shape.append(("*args", None, False))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        shape.append(("keyword-only", arg.arg, default is not None))
    if args.kwarg:
        shape.append(("**kwargs", None, False))
    return tuple(shape)


def is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def stub_class(node):
    """{member name: kind or set of shapes} and the base names of one stub class."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            if is_property(item):
                members[item.name] = "property"
            else:
                members.setdefault(item.name, set()).add(stub_shape(item))
        elif isinstance(item, ast.Assign):
            for target in item.targets:
                members[target.id] = ("constant", ast.literal_eval(item.value))
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = "attribute"
    bases = [b.attr if isinstance(b, ast.Attribute) else b.id for b in node.bases]
    return members, bases


def stub_module(module):
    """Public top-level classes and functions of a stub (private aliases start with _)."""
    classes, functions = {}, {}
    for node in stub_tree(module).body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = stub_class(node)
        elif isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, set()).add(stub_shape(node))
    return classes, functions


# --- the runtime side -----------------------------------------------------------------------

def split_parameters(text):
    """Splits a signature's parameter list at the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[({":
            depth += 1
        elif char in "])}":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_shapes(name, obj):
    """Parameter shapes of every overload in a bound function's generated docstring."""
    pattern = re.compile(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ")
    shapes = set()
    for line in (obj.__doc__ or "").splitlines():
        match = pattern.match(line.strip())
        if not match or match.group(1) == "*args, **kwargs":
            continue
        shape = []
        keyword_only = False
        for index, param in enumerate(split_parameters(match.group(1))):
            pname = param.split(":")[0].split("=")[0].strip()
            if index == 0 and pname == "self":
                continue
            if pname == "/":
                continue
            if pname == "*":
                keyword_only = True
            elif pname.startswith("**"):
                shape.append(("**kwargs", None, False))
            elif pname.startswith("*"):
                shape.append(("*args", None, False))
            elif re.fullmatch(r"arg\d+", pname):
                shape.append(("positional", None, " = " in param))
            else:
                kind = "keyword-only" if keyword_only else "named"
                shape.append((kind, pname, " = " in param))
        shapes.add(tuple(shape))
    assert shapes, f"no signature line for {name} in {obj.__doc__!r}"
    return shapes


def runtime_class(cls):
    members = {}
    if issubclass(cls, enum.Enum):
        return {m.name: ("constant", m.value) for m in cls}, [cls.__bases__[0].__name__]
    if issubclass(cls, BaseException):
        return {}, [base.__name__ for base in cls.__bases__]  # only the base class is ours
    for name, obj in vars(cls).items():
        if name in RUNTIME_NOISE:
            continue
        if name == "__init__" and isinstance(obj, type(object.__init__)):
            continue  # the binding's "No constructor defined!" slot: not constructible
        if isinstance(obj, property):
            members[name] = "property"
        elif obj is None:
            members[name] = "attribute"  # __hash__ = None of a class that defines __eq__
        else:
            members[name] = runtime_shapes(name, obj)
    return members, [base.__name__ for base in cls.__bases__]


def public(module):
    return {name: obj for name, obj in vars(module).items() if not name.startswith("__")}


# --- the comparison -------------------------------------------------------------------------

@pytest.mark.parametrize("module", SUBMODULES)
def test_stub_names_match_the_submodule(module):
    classes, functions = stub_module(module)
    runtime = public(getattr(tervane, module))
    assert set(classes) | set(functions) == set(runtime)
    for name in classes:
        assert inspect.isclass(runtime[name]), name
    for name in functions:
        assert callable(runtime[name]) and not inspect.isclass(runtime[name]), name


@pytest.mark.parametrize("module", SUBMODULES)
def test_stub_classes_match_their_runtime_members_and_signatures(module):
    classes, _ = stub_module(module)
    runtime = public(getattr(tervane, module))
    for name, (stub_members, stub_bases) in classes.items():
        live_members, live_bases = runtime_class(runtime[name])
        assert stub_bases == (live_bases if live_bases != ["pybind11_object"] else []), name
        assert set(stub_members) == set(live_members), name
        for member, stub in stub_members.items():
            assert stub == live_members[member], f"{module}.{name}.{member}"


def test_package_stub_matches_the_package():
    _, functions = stub_module("__init__")
    tree = stub_tree("__init__")
    imported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert imported == set(SUBMODULES)
    assert set(functions) | imported == set(tervane.__all__)
    for name, shapes in functions.items():
        assert shapes == runtime_shapes(name, getattr(tervane, name))


def test_the_package_is_marked_typed():
    assert os.path.exists(os.path.join(PACKAGE_DIR, "py.typed"))


# --- mypy -----------------------------------------------------------------------------------

TYPING_DIR = os.path.join(os.path.dirname(__file__), "typing")


def mypy(*args, cwd=TYPING_DIR, path=None):
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # An installed package is found through the interpreter's site-packages (mypy refuses
    # site-packages on MYPYPATH); a staged development build is found through MYPYPATH.
    if path is None and os.path.basename(os.path.dirname(PACKAGE_DIR)) != "site-packages":
        path = os.path.dirname(PACKAGE_DIR)
    if path is not None:
        env["MYPYPATH"] = path
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, *args],
                          capture_output=True, text=True, cwd=cwd, env=env, timeout=240)


def test_mypy_accepts_the_typed_usage_example():
    proc = mypy("usage_example.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_checks_the_stubs_themselves(tmp_path):
    # The stubs are checked from a copy, so that mypy does not take an installed package's
    # site-packages for a source root.
    copy_dir = tmp_path / "tervane"
    copy_dir.mkdir()
    stubs = []
    for module in ["__init__", *SUBMODULES]:
        src = os.path.join(PACKAGE_DIR, module + ".pyi")
        stubs.append(str(shutil.copy(src, copy_dir)))
    shutil.copy(os.path.join(PACKAGE_DIR, "py.typed"), copy_dir)
    proc = mypy(*stubs, cwd=tmp_path, path=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr


MISUSE = {
    "get_with_an_int_name": "ctx.get(1)",
    "get_by_keyword": "ctx.get(name='pv')",
    "rpc_with_a_list_argument": "ctx.rpc('pv', a=[1])",
    "monitor_mask_as_string": "ctx.monitor('pv', mask_connected='yes')",
    "typedef_with_an_int_code": "data.TypeDef(67)",
    "field_set_to_none": "data.TypeDef(data.TypeCodeEnum.Struct).create().value = None",
    "sharedpv_with_an_int_type": "server.SharedPV(nt=1, initial={})",
    "handler_with_wrong_arity": "server.SharedPV().onPut(lambda pv: None)",
    "result_used_as_str": "x: str = nt.NTEnum().create()",
}


def test_mypy_rejects_each_misuse(tmp_path):
    lines = ["from tervane import client, data, nt, server", "ctx = client.Context()"]
    first = len(lines) + 1
    lines += MISUSE.values()
    (tmp_path / "misuse.py").write_text("\n".join(lines) + "\n")
    proc = mypy("misuse.py", cwd=tmp_path)
    flagged = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", proc.stdout)}
    missed = [name for number, name in enumerate(MISUSE, first) if number not in flagged]
    assert not missed, proc.stdout
