"""Handlers need the GIL on PVXS threads while the main thread waits on those threads.

Each case runs in a subprocess with a timeout: if a waiting call kept the GIL, the handler
could never finish, the call would never return and the timeout fails the test.
"""
import textwrap

import pytest

from server_support import in_subprocess

# Keeps the GIL on the main thread for `seconds`: with a huge switch interval no other thread
# gets it, so a request arriving meanwhile leaves its handler waiting for the GIL on a PVXS
# thread. The loop makes no system call that would let the GIL go. Before that, the handler
# keeps the operation of a first put (value 1.0) unanswered in `kept`.
HOLD_GIL = """
def hold_gil(seconds):
    sys.setswitchinterval(1000)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass

handled = []
kept = []
def on_put(pv, op, value):
    handled.append(time.monotonic())
    if value["value"].as_py() == 1.0:
        kept.append(op)
    else:
        op.reply()

td = scalar_type()
pv = server.SharedPV(nt=td, initial={"value": 0.0})
pv.onPut(on_put)
update = td.create()
update["value"] = 7.0
srv = server.Server(provider={"pv": pv})
srv.start()
keeper = PeerClient(timeout=3)
keeper.send("put", name="pv", value=1.0, timeout=3)
while not kept:
    time.sleep(0.01)
peer = PeerClient()
assert peer.get("pv")["ok"]["value"] == 0.0
peer.send("put", name="pv", value=2.0, timeout=10)
hold_gil(1.5)
"""


@pytest.mark.parametrize("call, waits", [
    ("srv.stop()", True),
    ("del srv", True),
    ("pv.close()", True),
    ("pv.post(update)", False),
    ("kept[0].reply()", False),
    ("kept[0].error('no')", False),
    ("kept.clear()", False),
    ("pv.onPut(on_put)", False),
], ids=["stop", "destroy", "close", "post", "reply", "error", "drop-op",
        "replace-handler"])
def test_calls_made_while_a_handler_waits_for_the_gil(pva_env, run_py, call, waits):
    proc = run_py(in_subprocess(HOLD_GIL + textwrap.dedent(f"""
        called = time.monotonic()
        {call}
        sys.setswitchinterval(0.005)
        end = time.monotonic() + 10
        while len(handled) < 2 and time.monotonic() < end:
            time.sleep(0.01)
        assert len(handled) == 2, handled
        if {waits}:
            # The call waited for the server thread, which could finish the handler only
            # because the call let the GIL go.
            assert handled[1] >= called, (handled, called)
        else:
            assert peer.recv() == {{"ok": None}}
        peer.close()
        keeper.close()
        print("done")
    """)), timeout=90, env=pva_env)
    assert "done" in proc.stdout


def test_run_lets_handlers_run_and_a_handler_can_interrupt_it(pva_env, run_py):
    proc = run_py(in_subprocess("""
        def on_put(pv, op, value):
            pv.post(value)
            op.reply()
            srv.interrupt()
        pv = scalar_pv(0.0)
        pv.onPut(on_put)
        srv = server.Server(provider={"pv": pv})
        with PeerClient() as peer:
            # The put is queued before run(); only run() starts the server that answers it.
            peer.send("put", name="pv", value=5.0, timeout=20)
            srv.run()
            assert peer.recv() == {"ok": None}
        print("done")
    """), timeout=60, env=pva_env)
    assert "done" in proc.stdout


PUT_FOREVER = """
import itertools
from p4p.client.thread import Context
ctxt = Context("pva")
for i in itertools.count():
    try:
        ctxt.put("pv", float(i), timeout=0.5)
    except Exception:
        pass
"""


@pytest.mark.parametrize("ending", [
    "pass",  # the Server object is collected with the module globals
    "srv = None",
    "srv.stop()",
])
def test_interpreter_exit_with_busy_server_and_kept_ops(pva_env, run_py, ending):
    """Exit while a client keeps putting and some operations are still pending."""
    proc = run_py(in_subprocess(f"""
        import subprocess
        kept = []
        def on_put(pv, op, value):
            pv.post(value)
            if len(kept) < 3:
                kept.append(op)  # never answered
            else:
                op.reply()
        pv = scalar_pv(0.0)
        pv.onPut(on_put)
        srv = server.Server(provider={{"pv": pv}})
        srv.start()
        # A p4p client in its own process keeps putting until it is killed.
        load = subprocess.Popen([sys.executable, "-c", {PUT_FOREVER!r}])
        end = time.monotonic() + 2.0
        while len(kept) < 3 and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)
        {ending}
        print("exiting", len(kept), flush=True)
        import atexit
        atexit.register(load.kill)
    """), timeout=60, env=pva_env)
    assert "exiting 3" in proc.stdout


def test_dropped_op_without_reply_fails_the_request_and_keeps_serving(pva_env, run_py):
    proc = run_py(in_subprocess("""
        import gc
        pv = scalar_pv(2.0)
        pv.onPut(lambda pv, op, value: None)  # the op is dropped without a reply
        srv = server.Server(provider={"pv": pv})
        srv.start()
        with PeerClient() as peer:
            print("put", peer.put("pv", 1.0))
            assert peer.get("pv")["ok"]["value"] == 2.0
        srv.stop()
        print("done")
    """), timeout=60, env=pva_env)
    assert "done" in proc.stdout
    # The client hears at once, not after its own timeout.
    assert "put {'error': 'RemoteError', 'message': 'operation dropped by the server without " \
        "a reply'}" in proc.stdout
