"""Server and StaticSource: construction, sources, start/stop handles and the with block."""
import collections
import types

import pytest

from peer_client import PeerClient
from server_support import in_subprocess, peer, scalar_pv, scalar_type  # noqa: F401
from tervane import server


def serves(client, name="pv"):
    """True when a get of `name` succeeds within a short timeout."""
    return "ok" in client.get(name, timeout=1.5)


def test_empty_provider_lists_static_source(pva_env):
    assert ("StaticSource", 0) in server.Server(provider={}).listSource()
    assert all(name != "StaticSource" for name, _ in server.Server().listSource())


class FrozenMapping(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, items):
        self._d = dict(items)

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


@pytest.mark.parametrize("wrap", [dict, FrozenMapping, types.MappingProxyType],
                         ids=["dict", "abc-mapping", "mappingproxy"])
def test_provider_mapping_kinds_serve_every_pv(pva_env, peer, wrap):
    pvs = {"b": scalar_pv(2.0), "a": scalar_pv(1.0)}
    with server.Server(provider=wrap(pvs)):
        assert peer.get("a")["ok"]["value"] == 1.0
        assert peer.get("b")["ok"]["value"] == 2.0


class NotAPV:
    pass


@pytest.mark.parametrize("provider", [
    {1: "pv"},
    {b"pv": "pv"},
    {"pv": 1},
    {"pv": None},
    {"pv": NotAPV()},
    {"ok": "pv", "bad": server.StaticSource()},
    [("pv", "pv")],
    "pv",
    None,
], ids=["int-key", "bytes-key", "int-value", "none-value", "object-value", "one-bad-value",
        "list-of-pairs", "string", "none"])
def test_wrong_provider_types_raise_type_error_and_make_no_server(pva_env, peer, provider):
    pv = scalar_pv(1.0)
    if isinstance(provider, dict):
        provider = {k: pv if v == "pv" else v for k, v in provider.items()}
    elif isinstance(provider, list):
        provider = [(k, pv) for k, _ in provider]
    with pytest.raises(TypeError):
        server.Server(provider=provider)
    with pytest.raises(TypeError):
        server.StaticSource(provider)
    # No server was left behind bound to the test's port: a fresh one gets it and serves.
    with server.Server(provider={"pv": pv}):
        assert serves(peer)


def test_start_and_stop_return_new_handles_to_the_same_server(pva_env, peer):
    srv = server.Server(provider={"pv": scalar_pv()})
    started = srv.start()
    assert started is not srv
    assert isinstance(started, server.Server)
    assert serves(peer)
    stopped = started.stop()
    assert stopped is not started
    assert not serves(peer)


def test_with_block_binds_a_new_handle_and_stops_on_exit(pva_env, peer):
    srv = server.Server(provider={"pv": scalar_pv()})
    with srv as target:
        assert target is not srv and isinstance(target, server.Server)
        assert serves(peer)
    assert not serves(peer)


def test_with_block_stops_when_the_block_raises(pva_env, peer):
    srv = server.Server(provider={"pv": scalar_pv()})
    with pytest.raises(KeyError, match="inside"):
        with srv:
            assert serves(peer)
            raise KeyError("inside")
    assert not serves(peer)


def test_run_returns_after_interrupt_from_another_thread(pva_env, run_py):
    proc = run_py(in_subprocess("""
        srv = server.Server(provider={"pv": scalar_pv(4.0)})
        seen = []
        def client():
            with PeerClient() as peer:
                seen.append(peer.get("pv"))
            srv.interrupt()
        t = threading.Thread(target=client)
        t.start()
        ret = srv.run()
        t.join()
        assert isinstance(ret, server.Server) and ret is not srv, ret
        assert seen[0]["ok"]["value"] == 4.0, seen
        print("run returned")
    """), timeout=60, env=pva_env)
    assert "run returned" in proc.stdout


def test_static_source_add_remove_list(pva_env):
    a, b = scalar_pv(1.0), scalar_pv(2.0)
    src = server.StaticSource()
    assert src.list() == {}
    chained = src.add("x", a)
    assert isinstance(chained, server.StaticSource) and chained is not src
    chained.add("y", b)
    listing = src.list()
    assert sorted(listing) == ["x", "y"]
    assert all(isinstance(v, server.SharedPV) for v in listing.values())
    assert listing["x"] is not a
    listing.clear()
    assert sorted(src.list()) == ["x", "y"]
    src.remove("x")
    assert sorted(src.list()) == ["y"]
    assert sorted(server.StaticSource({"p": a, "q": b}).list()) == ["p", "q"]


def test_pv_from_static_source_list_is_the_same_pv(pva_env, peer):
    td = scalar_type()
    pv = server.SharedPV(nt=td, initial={"value": 1.0})
    listed = server.StaticSource({"pv": pv}).list()["pv"]
    update = td.create()
    update["value"] = 9.0
    with server.Server(provider={"pv": pv}):
        listed.post(update)
        assert peer.get("pv")["ok"]["value"] == 9.0


def test_closed_pv_disconnects_and_reopens(pva_env, peer):
    pv = scalar_pv(1.0)
    with server.Server(provider={"pv": pv}):
        assert serves(peer)
        pv.close()
        assert not serves(peer)
        again = scalar_type().create()
        again["value"] = 3.0
        pv.open(again)
        assert peer.get("pv")["ok"]["value"] == 3.0


def test_docstrings(pva_env):
    assert server.__doc__ == "PVAccess Server API"
    assert server.Server.__doc__ == "PVAccess protocol server"
    assert server.StaticSource.__doc__ == "Associate SharedPV instances with a name"
    assert server.SharedPV.__doc__ == "Process variable (PV) data that can be accessed via Server"
    assert server.ExecOp.__doc__ == "Handle for server-side operation on a PV."
    assert "Queue a request to unblock run()" in server.Server.interrupt.__doc__
    with pytest.raises(TypeError):
        server.ExecOp()
