"""Shared PVs served by a real tervane Server, read and written by p4p as an independent peer."""
import sys
import threading

import pytest

from server_support import peer, posting_put, scalar_pv, scalar_type, wait_for  # noqa: F401
from tervane import data, nt, server

NO_ALARM = {"severity": 0, "status": 0, "message": ""}


def nested_type():
    T = data.TypeCodeEnum
    return data.TypeDef(T.Struct, [
        data.Member(T.Int32, "count"),
        data.Member(T.Struct, "inner", [
            data.Member(T.String, "label"),
            data.Member(T.Float64A, "samples"),
        ]),
    ])


@pytest.mark.parametrize("make_pv, expected", [
    (lambda: scalar_pv(1.5), {"value": 1.5, "alarm": NO_ALARM}),
    (lambda: scalar_pv(-7, data.TypeCodeEnum.Int32), {"value": -7}),
    (lambda: scalar_pv("text", data.TypeCodeEnum.String), {"value": "text"}),
    (lambda: server.SharedPV(nt=nt.NTEnum().build(),
                             initial={"value": {"index": 1, "choices": ["off", "on"]}}),
     {"value": {"index": 1, "choices": ["off", "on"]}}),
    (lambda: server.SharedPV(nt=nested_type(), initial={
        "count": 3, "inner": {"label": "abc", "samples": [1.0, 2.5]}}),
     {"count": 3, "inner": {"label": "abc", "samples": [1.0, 2.5]}}),
], ids=["ntscalar-double", "ntscalar-int", "ntscalar-string", "ntenum", "nested"])
def test_get_returns_the_opened_value(pva_env, peer, make_pv, expected):
    with server.Server(provider={"pv": make_pv()}):
        reply = peer.get("pv")
    assert "ok" in reply, reply
    assert {k: reply["ok"][k] for k in expected} == expected


def test_sharedpv_opened_from_value_of_another_type_takes_the_given_type(pva_env, peer):
    source = scalar_type(data.TypeCodeEnum.Int32).create()
    source["value"] = 42
    pv = server.SharedPV(nt=scalar_type(data.TypeCodeEnum.Float64), initial=source)
    pv.onPut(posting_put)
    with server.Server(provider={"pv": pv}):
        assert peer.get("pv")["ok"]["value"] == 42.0
        # A float put only fits if the served type is the double one.
        assert peer.put("pv", 0.25) == {"ok": None}
        assert peer.get("pv")["ok"]["value"] == 0.25


def test_sharedpv_opened_later_with_open(pva_env, peer):
    pv = server.SharedPV()
    initial = scalar_type().create()
    initial["value"] = 2.0
    pv.open(initial)
    with server.Server(provider={"pv": pv}):
        assert peer.get("pv")["ok"]["value"] == 2.0


@pytest.mark.parametrize("values", [[4.0], [1.0, -2.5, 1e300]])
def test_put_through_handler_posts_and_reads_back(pva_env, peer, values):
    pv = scalar_pv()
    pv.onPut(posting_put)
    with server.Server(provider={"pv": pv}):
        for v in values:
            assert peer.put("pv", v) == {"ok": None}
            assert peer.get("pv")["ok"]["value"] == v


def test_handler_receives_a_new_pv_object_for_the_same_pv(pva_env, peer):
    pv = scalar_pv()
    seen = []

    def on_put(handler_pv, op, value):
        seen.append((handler_pv, op, value))
        handler_pv.post(value)
        op.reply()

    pv.onPut(on_put)
    with server.Server(provider={"pv": pv}):
        assert peer.put("pv", 3.0) == {"ok": None}
        assert peer.get("pv")["ok"]["value"] == 3.0
    [(handler_pv, op, value)] = seen
    assert handler_pv is not pv
    assert isinstance(handler_pv, server.SharedPV)
    assert isinstance(op, server.ExecOp)
    assert isinstance(value, data.Value)
    assert value["value"].as_py() == 3.0


def test_rpc_handler_replies_with_a_value(pva_env, peer):
    pv = scalar_pv()
    args = []

    def on_rpc(pv, op, value):
        args.append(value.as_dict())
        result = scalar_type(data.TypeCodeEnum.Int32).create()
        result["value"] = value["a"].as_int() + value["b"].as_int()
        op.reply(result)

    pv.onRPC(on_rpc)
    with server.Server(provider={"pv": pv}):
        reply = peer.rpc("pv", [["a", "i"], ["b", "i"]], {"a": 2, "b": 40})
    assert reply["ok"]["value"] == 42
    assert args == [{"a": 2, "b": 40}]


@pytest.mark.parametrize("method, context, request_", [
    ("onPut", "tervane SharedPV onPut callback", lambda p: p.put("pv", 1.0)),
    ("onRPC", "tervane SharedPV onRPC callback",
     lambda p: p.rpc("pv", [["a", "i"]], {"a": 1})),
])
def test_raising_handler_sends_error_reports_once_and_keeps_serving(
        pva_env, peer, monkeypatch, method, context, request_):
    pv = scalar_pv(5.0)
    calls = []

    def handler(pv, op, value):
        calls.append(value)
        if len(calls) == 1:
            raise ValueError("bad")
        op.reply()

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    getattr(pv, method)(handler)
    with server.Server(provider={"pv": pv}):
        failed = request_(peer)
        assert failed.get("message") == "ValueError: bad", failed
        assert wait_for(lambda: reports)
        # The PV keeps serving: reads, and the same handler on the next request.
        assert peer.get("pv")["ok"]["value"] == 5.0
        assert "ok" in request_(peer)
    assert len(calls) == 2
    assert len(reports) == 1
    report = reports[0]
    assert report.object == context
    assert report.exc_type is ValueError
    assert str(report.exc_value) == "bad"


def test_handler_error_reply_and_op_error(pva_env, peer, monkeypatch):
    pv = scalar_pv()
    pv.onPut(lambda pv, op, value: op.error("refused by handler"))
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with server.Server(provider={"pv": pv}):
        assert peer.put("pv", 1.0)["message"] == "refused by handler"
    assert reports == []


def test_handler_keeps_op_and_replies_later_from_another_thread(pva_env, peer):
    pv = scalar_pv()
    kept = []

    def on_put(pv, op, value):
        kept.append(op)
        threading.Timer(0.3, lambda: (pv.post(value), op.reply())).start()

    pv.onPut(on_put)
    with server.Server(provider={"pv": pv}):
        assert peer.put("pv", 8.0) == {"ok": None}
        assert peer.get("pv")["ok"]["value"] == 8.0
    assert len(kept) == 1


def test_monitor_sees_posts(pva_env, peer):
    td = scalar_type()
    pv = server.SharedPV(nt=td, initial={"value": 0.0})
    with server.Server(provider={"pv": pv}):
        sub = peer.subscribe("pv")
        assert [u["value"] for u in peer.collect(sub, 1)] == [0.0]
        for v in (1.0, 2.0):
            update = td.create()
            update["value"] = v
            pv.post(update)
            # Wait for each update so that PVXS cannot fold them together.
            assert [u["value"] for u in peer.collect(sub, int(v) + 1)][-1] == v


def test_onput_none_raises_and_keeps_previous_handler(pva_env, peer):
    pv = scalar_pv()
    pv.onPut(posting_put)
    with pytest.raises(TypeError):
        pv.onPut(None)
    with pytest.raises(TypeError):
        pv.onRPC(42)
    with server.Server(provider={"pv": pv}):
        assert peer.put("pv", 6.0) == {"ok": None}
        assert peer.get("pv")["ok"]["value"] == 6.0


def test_replacing_handler_drops_the_old_callable(pva_env, peer):
    import gc
    import weakref

    class Handler:
        def __call__(self, pv, op, value):
            op.error("old")

    old = Handler()
    ref = weakref.ref(old)
    pv = scalar_pv()
    pv.onPut(old)
    del old
    gc.collect()
    assert ref() is not None  # the installed handler keeps its callable alive
    pv.onPut(posting_put)
    gc.collect()
    assert ref() is None
    with server.Server(provider={"pv": pv}):
        assert peer.put("pv", 1.0) == {"ok": None}
