"""The import surface of the extension: entry, version functions, submodules, client basics."""
import importlib
import inspect

import pytest

import _tervane
import tervane
from tervane import client

SUBMODULES = [
    ("client", "PVAccess Client API"),
    ("data", "Data Type and Value classes"),
    ("nt", "Normative Type definitions"),
    ("server", "PVAccess Server API"),
]
CLIENT_EXCEPTIONS = ["RemoteError", "Connected", "Disconnected", "Finished"]


def test_module_doc_and_loaded_name():
    assert _tervane.__name__ == "_tervane"
    assert _tervane.__doc__ == "Python asyncio API to the PVXS libraries"
    assert tervane._tervane is _tervane


@pytest.mark.parametrize(
    "name, doc, kind",
    [
        ("pvxs_version", "PVXS library version as a string", str),
        ("pvxs_version_int", "PVXS_VERSION version", int),
        ("pvxs_version_abi", "PVXS_ABI_VERSION version", int),
    ],
)
def test_version_functions(name, doc, kind):
    fn = getattr(_tervane, name)
    assert callable(fn)
    assert fn.__doc__.strip().endswith(doc)
    value = fn()
    assert isinstance(value, kind)
    if kind is int:
        assert value > 0
    with pytest.raises(TypeError):
        fn(1)


def test_version_text_matches_number():
    # PVXS_VERSION packs major, minor and maintenance into the top bytes.
    number = _tervane.pvxs_version_int()
    major, minor, maint = (number >> 24) & 0xFF, (number >> 16) & 0xFF, (number >> 8) & 0xFF
    assert f"{major}.{minor}.{maint}" in _tervane.pvxs_version()
    assert (major, minor) == (1, 5)


@pytest.mark.parametrize("attr, doc", SUBMODULES)
def test_submodules(attr, doc):
    sub = getattr(_tervane, attr)
    assert sub.__name__ == f"_tervane.{attr}"
    assert sub.__doc__ == doc
    assert getattr(tervane, attr) is sub
    assert importlib.import_module(f"tervane.{attr}") is sub


def test_submodules_in_creation_order():
    names = [n for n in vars(_tervane) if n in dict(SUBMODULES)]
    assert names == [s for s, _ in SUBMODULES]


@pytest.mark.parametrize("name", CLIENT_EXCEPTIONS)
def test_client_exceptions(name):
    exc = getattr(client, name)
    assert exc.__bases__ == (RuntimeError,)
    assert exc.__module__ == "_tervane.client"
    for other in CLIENT_EXCEPTIONS:
        if other != name:
            assert not issubclass(exc, getattr(client, other))
    assert str(exc("text")) == "text"


def test_context_open_close():
    ctx = client.Context()
    assert client.Context.__doc__ == "PVAccess protocol client"
    assert ctx.close() is None
    ctx.close()  # a second close is harmless
    del ctx


@pytest.mark.parametrize("args", [(1,), ("x",), (None,)])
def test_context_takes_no_arguments(args):
    with pytest.raises(TypeError):
        client.Context(*args)


def test_operation_not_constructible():
    with pytest.raises(TypeError, match="No constructor defined"):
        client.Operation()
    assert client.Operation.__doc__ == "Represents the in-progress network transaction"
    assert inspect.isfunction(client.Operation.name) or callable(client.Operation.name)
    assert "Cancels a in-progress network transaction" in client.Operation.cancel.__doc__


def test_context_method_docs():
    assert "Initialise a Context with settings from Config::fromEnv()" in client.Context.__init__.__doc__
    assert "Disconnects any active clients and closes network connection" in client.Context.close.__doc__


def test_module_body_runs_once():
    # Executing the module again in the same interpreter adds nothing and succeeds.
    before = dict(vars(_tervane))
    _tervane.__spec__.loader.exec_module(_tervane)
    after = vars(_tervane)
    assert set(after) == set(before)
    for key in ("client", "data", "nt", "server", "pvxs_version"):
        assert after[key] is before[key]
