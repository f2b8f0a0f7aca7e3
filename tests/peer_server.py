"""A PVAccess server in its own process, for client tests and benchmarks.

Run as ``python peer_server.py IMPL PREFIX`` with IMPL ``p4p`` (an independent server, through
p4p's public API only) or ``tervane`` (our own server). It publishes, under PREFIX:

- ``counter``: NTScalar int64 starting at 0, writable;
- ``array``: NTScalar int32 array, writable (each put is posted and reported);
- ``rpc``: replies with a JSON string listing the received arguments as [name, type, value];
- ``error``: fails every put and rpc with the text "peer says no";
- ``slow``: holds each rpc until told to reply (the p4p server reports cancellations).

It reads one command per line on stdin and answers on stdout:

- ``post PV N`` posts N to PV; ``burst PV N`` posts 1..N as fast as it can, then prints
  ``BURST-DONE N``;
- ``close PV`` / ``open PV`` close and reopen a PV; ``finish PV`` (p4p only) closes it for good;
- ``stop`` / ``start`` stop and restart the whole server;
- ``reply slow N`` answers the oldest pending slow rpc with N;
- ``quit``.

Events it prints: ``READY``, ``OK <command>``, ``PUT <pv> <json>``, ``RPC rpc <json>``,
``RPC-RECEIVED slow``,
``RPC-CANCELLED slow``.
"""
import asyncio
import json
import os
import queue
import subprocess
import sys
import threading
import time

import pytest

PVS = ("counter", "array", "rpc", "error", "slow")
ERROR_TEXT = "peer says no"


# ---------------------------------------------------------------------------------------------
# Server side (runs in the child process)


def _emit(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def _raw(value):
    """The plain p4p Value behind an unwrapped normative-type value."""
    return getattr(value, "raw", value)


class _P4PServer:
    def __init__(self, prefix):
        from p4p.nt import NTScalar
        from p4p.server.thread import SharedPV

        self.prefix = prefix
        self.NTScalar = NTScalar
        self.pending = []
        self.pvs = {
            "counter": SharedPV(nt=NTScalar("l"), initial=0),
            "array": SharedPV(nt=NTScalar("ai"), initial=[]),
            "rpc": SharedPV(nt=NTScalar("s"), initial=""),
            "error": SharedPV(nt=NTScalar("s"), initial=""),
            "slow": SharedPV(nt=NTScalar("s"), initial=""),
        }
        self.initial = {"counter": 0, "array": [], "rpc": "", "error": "", "slow": ""}
        self.types = {"counter": "l", "array": "ai", "rpc": "s", "error": "s", "slow": "s"}

        def on_put(pv, op, name):
            value = _raw(op.value()).todict()["value"]
            value = value.tolist() if hasattr(value, "tolist") else value
            pv.post(value)
            _emit("PUT", name, json.dumps(value))
            op.done()

        for name in ("counter", "array"):
            self.pvs[name].put(lambda pv, op, name=name: on_put(pv, op, name))

        @self.pvs["rpc"].rpc
        def on_rpc(pv, op):
            request = op.value()  # PVXS sends no structure at all for an rpc without arguments
            query = (_raw(request).todict() or {}).get("query") if request is not None else None
            query = query or {}
            args = json.dumps([[k, type(v).__name__, v] for k, v in query.items()])
            _emit("RPC", "rpc", args)
            op.done(NTScalar("s").wrap(args))

        @self.pvs["error"].put
        def on_error_put(pv, op):
            op.done(error=ERROR_TEXT)

        @self.pvs["error"].rpc
        def on_error_rpc(pv, op):
            op.done(error=ERROR_TEXT)

        @self.pvs["slow"].rpc
        def on_slow(pv, op):
            def cancelled():
                if op in self.pending:
                    self.pending.remove(op)
                _emit("RPC-CANCELLED", "slow")

            op.onCancel(cancelled)
            self.pending.append(op)
            _emit("RPC-RECEIVED", "slow")

        self.server = None

    def start(self):
        from p4p.server import Server

        self.server = Server(providers=[{self.prefix + k: v for k, v in self.pvs.items()}])

    def stop(self):
        self.server.stop()
        self.server = None

    def post(self, name, number):
        self.pvs[name].post(number)

    def close(self, name):
        self.pvs[name].close()

    def finish(self, name):
        self.pvs[name].close(destroy=True)

    def open(self, name):
        self.pvs[name].open(self.initial[name])

    def reply_slow(self, number):
        op = self.pending.pop(0)
        op.done(self.NTScalar("s").wrap(str(number)))


class _TervaneServer:
    def __init__(self, prefix):
        import tervane
        from tervane import data, nt, server

        self.prefix = prefix
        self.server_mod = server
        codes = {
            "counter": data.TypeCodeEnum.Int64,
            "array": data.TypeCodeEnum.Int32A,
            "rpc": data.TypeCodeEnum.String,
            "error": data.TypeCodeEnum.String,
            "slow": data.TypeCodeEnum.String,
        }
        self.types = {k: nt.NTScalar(c).build() for k, c in codes.items()}
        self.string_type = self.types["rpc"]
        self.pending = []
        self.pvs = {k: server.SharedPV(nt=self.types[k], initial={}) for k in codes}

        def on_put(pv, op, value, name):
            pv.post(value)
            _emit("PUT", name, json.dumps(value["value"].as_py()))
            op.reply()

        for name in ("counter", "array"):
            self.pvs[name].onPut(lambda pv, op, value, name=name: on_put(pv, op, value, name))

        def on_rpc(pv, op, value):
            query = value.get("query")
            query = query.as_dict() if query is not None else {}
            args = json.dumps([[k, type(v).__name__, v] for k, v in query.items()])
            _emit("RPC", "rpc", args)
            op.reply(self.string_value(args))

        def on_error(pv, op, value):
            op.error(ERROR_TEXT)

        def on_slow(pv, op, value):
            self.pending.append(op)
            _emit("RPC-RECEIVED", "slow")

        self.pvs["rpc"].onRPC(on_rpc)
        self.pvs["error"].onPut(on_error)
        self.pvs["error"].onRPC(on_error)
        self.pvs["slow"].onRPC(on_slow)
        self.server = None
        del tervane

    def string_value(self, text):
        value = self.string_type.create()
        value["value"] = text
        return value

    def start(self):
        self.server = self.server_mod.Server({self.prefix + k: v for k, v in self.pvs.items()})
        self.server.start()

    def stop(self):
        self.server.stop()
        self.server = None

    def post(self, name, number):
        value = self.types[name].create()
        value["value"] = number
        self.pvs[name].post(value)

    def close(self, name):
        self.pvs[name].close()

    def open(self, name):
        self.pvs[name].open(self.types[name].create())

    def reply_slow(self, number):
        op = self.pending.pop(0)
        op.reply(self.string_value(str(number)))


def serve(impl, prefix):
    srv = (_P4PServer if impl == "p4p" else _TervaneServer)(prefix)
    srv.start()
    _emit("READY")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "quit":
            break
        elif cmd == "post":
            srv.post(words[1], int(words[2]))
        elif cmd == "burst":
            for i in range(1, int(words[2]) + 1):
                srv.post(words[1], i)
            _emit("BURST-DONE", words[2])
            continue
        elif cmd == "close":
            srv.close(words[1])
        elif cmd == "finish":
            srv.finish(words[1])
        elif cmd == "open":
            srv.open(words[1])
        elif cmd == "stop":
            srv.stop()
        elif cmd == "start":
            srv.start()
        elif cmd == "reply":
            srv.reply_slow(int(words[2]))
        _emit("OK", line.strip())
    if srv.server is not None:
        srv.stop()


# ---------------------------------------------------------------------------------------------
# Test side


class PeerServer:
    """Handle on a server child process; `command` waits for its acknowledgement."""

    def __init__(self, impl, env, prefix="peer:"):
        self.impl = impl
        self.prefix = prefix
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), impl, prefix],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, env=env, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect("READY", timeout=30)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def pv(self, name):
        return self.prefix + name

    def expect(self, start, timeout=10.0):
        """Returns the next line that starts with `start`, skipping others."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = ""
            if line is None or left <= 0:
                raise AssertionError(f"peer server never printed {start!r}; saw {seen}")
            if line.startswith(start):
                return line
            seen.append(line)

    def lines_now(self):
        """Every line printed so far and not yet consumed."""
        out = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return out
            if line is not None:
                out.append(line)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def command(self, text, timeout=10.0):
        self.send(text)
        return self.expect("OK " + text, timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def arun(coro, timeout=60):
    """Runs a coroutine on a fresh event loop, failing it after `timeout` seconds."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


def value_of(value):
    """The Python form of the "value" field of a data.Value."""
    return value["value"].as_py()


@pytest.fixture(params=["tervane", "p4p"])
def peer(request, pva_env):
    """A server child process of each kind, on this test's loopback ports."""
    srv = PeerServer(request.param, pva_env)
    yield srv
    srv.close()


@pytest.fixture
def p4p_peer(pva_env):
    """The independent p4p server only (for what only its API can show)."""
    srv = PeerServer("p4p", pva_env)
    yield srv
    srv.close()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
