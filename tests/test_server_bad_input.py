"""What a peer sends may be wrong or hostile: the server answers with errors and keeps serving."""
import os
import socket
import struct
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from server_support import peer, posting_put, scalar_pv, scalar_type  # noqa: F401
from tervane import data, nt, server

T = data.TypeCodeEnum


@pytest.mark.parametrize("name, value", [
    ("double", "abc"),
    ("double", [1, 2]),
    ("double", {"value": 1.0, "bogus": 1}),
    ("int", "x"),
    ("enum", "no-such-choice"),
    ("array", "abc"),
    ("array", [[1, 2], [3]]),
])
def test_put_of_value_the_type_cannot_hold_is_refused(pva_env, peer, name, value):
    pvs = {
        "double": scalar_pv(1.5),
        "int": scalar_pv(3, T.Int32),
        "enum": server.SharedPV(nt=nt.NTEnum().build(),
                                initial={"value": {"index": 1, "choices": ["a", "b"]}}),
        "array": scalar_pv([1.0, 2.0], T.Float64A),
    }
    puts = []
    for pv in pvs.values():
        pv.onPut(lambda pv, op, value: (puts.append(value), posting_put(pv, op, value)))
    with server.Server(provider=pvs):
        before = peer.get(name)["ok"]
        assert "error" in peer.put(name, value)
        assert peer.get(name)["ok"] == before
        # Still serving, including puts that fit.
        assert peer.put("double", 2.5) == {"ok": None}
        assert peer.get("double")["ok"]["value"] == 2.5
    assert len(puts) == 1


def test_value_the_handler_cannot_store_becomes_an_error_reply(pva_env, peer, monkeypatch):
    """A string PV whose handler keeps only integers: the conversion error goes back."""
    store_type = scalar_type(T.Int32)
    store = server.SharedPV(nt=store_type, initial={"value": 0})
    text = scalar_pv("0", T.String)

    def on_put(pv, op, value):
        update = store_type.create()
        update["value"] = value["value"].as_py()  # a str: converted to Int32 or refused
        store.post(update)
        pv.post(value)
        op.reply()

    text.onPut(on_put)
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with server.Server(provider={"text": text, "store": store}):
        assert peer.put("text", "12") == {"ok": None}
        assert peer.get("store")["ok"]["value"] == 12
        failed = peer.put("text", "not a number")
        assert failed.get("error") == "RemoteError", failed
        assert failed["message"] == 'NoConvertError: Invalid input : "not a number"', failed
        assert peer.get("store")["ok"]["value"] == 12
        assert peer.get("text")["ok"]["value"] == "12"
    assert len(reports) == 1


def test_handler_posting_a_value_of_another_type_gets_an_error_reply(pva_env, peer,
                                                                     monkeypatch):
    pv = scalar_pv(1.0)
    other = scalar_type(T.Int32).create()
    pv.onPut(lambda pv, op, value: (pv.post(other), op.reply()))
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with server.Server(provider={"pv": pv}):
        failed = peer.put("pv", 2.0)
        assert failed.get("message", "").startswith("RuntimeError: "), failed
        assert peer.get("pv")["ok"]["value"] == 1.0
    assert len(reports) == 1


def _pva_header(command, size, flags=0x00):
    """A PVAccess message header: magic, version 2, flags, command, little-endian size."""
    return struct.pack("<BBBBI", 0xCA, 2, flags, command, size)


HOSTILE_STREAMS = [
    b"",
    b"\x00",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    _pva_header(1, 0xFFFFFFFF) + b"\xff" * 64,  # validation reply claiming 4 GiB
    _pva_header(1, 8) + b"\xff" * 8,  # validation with a truncated body
    _pva_header(7, 0x7FFFFFFF) + b"\x01" * 64,  # create channel, absurd size
    _pva_header(7, 16) + b"\xff\xff\xff\xff" * 4,  # create channel, count 0xffff...
    _pva_header(2, 0, flags=0x01) * 100,  # flood of control messages
    _pva_header(0x0A, 32, flags=0x10) + b"\xfe" * 32,  # segmented first part, never ends
    _pva_header(0x0B, 4, flags=0x80) + b"\x00\x00\x00\x04",  # big-endian, unknown command
    bytes(range(256)) * 64,
    os.urandom(1 << 16),
]


def _send_tcp(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        try:
            s.sendall(payload)
            s.settimeout(0.2)
            s.recv(4096)
        except OSError:
            pass  # the server may close or reset the connection, as it should


def _send_udp(port, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(payload[:65000], ("127.0.0.1", port))


@pytest.mark.parametrize("send, port_key", [
    (_send_tcp, "TERVANE_TEST_TCP_PORT"),
    (_send_udp, "TERVANE_TEST_UDP_PORT"),
], ids=["tcp", "udp"])
def test_garbage_bytes_leave_the_server_serving(pva_env, peer, send, port_key):
    port = int(pva_env[port_key])
    pv = scalar_pv(1.0)
    pv.onPut(posting_put)
    with server.Server(provider={"pv": pv}):
        assert peer.get("pv")["ok"]["value"] == 1.0
        for payload in HOSTILE_STREAMS:
            send(port, payload)
        # The connected client and new searches are served as before.
        assert peer.put("pv", 7.0) == {"ok": None}
        assert peer.get("pv")["ok"]["value"] == 7.0
        assert peer.get("missing", timeout=0.5)["error"] == "TimeoutError"


@pytest.mark.parametrize("port_key", ["TERVANE_TEST_TCP_PORT", "TERVANE_TEST_UDP_PORT"])
def test_random_pva_like_messages_leave_the_server_serving(pva_env, peer, port_key):
    port = int(pva_env[port_key])
    send = _send_tcp if "TCP" in port_key else _send_udp
    with server.Server(provider={"pv": scalar_pv(3.0)}):
        assert peer.get("pv")["ok"]["value"] == 3.0

        @settings(max_examples=40, deadline=None, database=None)
        @given(header=st.tuples(st.sampled_from([0xCA, 0x00, 0xFF]), st.integers(0, 255),
                                st.integers(0, 255), st.integers(0, 255),
                                st.integers(0, 0xFFFFFFFF)),
               body=st.binary(max_size=300))
        def hostile_message_then_get(header, body):
            send(port, struct.pack("<BBBBI", *header) + body)
            assert peer.get("pv")["ok"]["value"] == 3.0

        hostile_message_then_get()
