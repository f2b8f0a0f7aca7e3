"""An independent PVAccess client for server tests: p4p, in a process of its own.

Tests talk to a tervane server through `PeerClient`, which starts this file as a child
process. The child runs p4p's public thread client and answers one JSON command per line on
stdin with one JSON reply per line on stdout, so nothing of p4p's event handling (or GIL use)
shares a process with the server under test. All traffic follows the EPICS_PVA* environment
handed to the child, which the tests keep on 127.0.0.1.

Replies are {"ok": result} or {"error": exception type name, "message": text}.
"""
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def to_plain(obj):
    """Turns p4p values and their dictionaries (numpy arrays and scalars inside) into JSON."""
    if hasattr(obj, "todict"):
        return to_plain(obj.todict())
    if isinstance(obj, dict):
        return {k: to_plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [to_plain(v) for v in obj]
    if hasattr(obj, "tolist"):
        return obj.tolist()
    return obj


class PeerClient:
    """Parent side: starts the p4p peer and sends it commands."""

    def __init__(self, env=None, timeout=10.0):
        self.timeout = timeout
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "peer_client.py")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=dict(os.environ if env is None else env),
        )
        ready = self.recv()
        assert ready == {"ok": "ready"}, ready

    def send(self, op, **args):
        """Sends one command without waiting for its reply."""
        self.proc.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.proc.stdin.flush()

    def recv(self):
        """Waits for the next reply; a dead or silent peer fails loudly."""
        box = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(self.timeout + 20)
        if not box or not box[0]:
            self.close()
            raise RuntimeError("p4p peer gave no reply; stderr:\n" + self.proc.stderr.read())
        return json.loads(box[0])

    def call(self, op, timeout=None, **args):
        self.send(op, timeout=self.timeout if timeout is None else timeout, **args)
        return self.recv()

    def get(self, name, timeout=None):
        return self.call("get", name=name, timeout=timeout)

    def put(self, name, value):
        return self.call("put", name=name, value=value)

    def rpc(self, name, fields, value):
        """RPC with an argument structure of `fields` ([name, p4p type code] pairs)."""
        return self.call("rpc", name=name, fields=fields, value=value)

    def subscribe(self, name):
        return self.call("subscribe", name=name)["ok"]

    def collect(self, sub, count):
        """Updates seen so far on `sub`, waiting until there are `count` or the timeout."""
        return self.call("collect", id=sub, count=count)["ok"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _serve():
    """Child side: executes commands with p4p's thread client."""
    from p4p import Type, Value
    from p4p.client.thread import Context

    ctxt = Context("pva", unwrap=False)
    subs = {}

    def reply(**msg):
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()

    def subscribe(cmd):
        cond = threading.Condition()
        updates = []

        def on_update(value):
            with cond:
                updates.append(to_plain(value) if isinstance(value, Value)
                               else {"exception": type(value).__name__})
                cond.notify_all()

        sub = ctxt.monitor(cmd["name"], on_update)
        subs[len(subs)] = (sub, cond, updates)
        return len(subs) - 1

    def collect(cmd):
        _, cond, updates = subs[cmd["id"]]
        with cond:
            cond.wait_for(lambda: len(updates) >= cmd["count"], timeout=cmd["timeout"])
            return list(updates)

    handlers = {
        "get": lambda c: to_plain(ctxt.get(c["name"], timeout=c["timeout"])),
        "put": lambda c: ctxt.put(c["name"], c["value"], timeout=c["timeout"]),
        "rpc": lambda c: to_plain(ctxt.rpc(
            c["name"], Value(Type([tuple(f) for f in c["fields"]]), c["value"]),
            timeout=c["timeout"])),
        "subscribe": subscribe,
        "collect": collect,
    }
    reply(ok="ready")
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            try:
                reply(ok=handlers[cmd["op"]](cmd))
            except Exception as exc:  # every failure goes back to the test as data
                reply(error=type(exc).__name__, message=str(exc))
    finally:
        for sub, _, _ in subs.values():
            sub.close()
        ctxt.close()


if __name__ == "__main__":
    _serve()
