"""Teardown with callbacks in flight never deadlocks or crashes. Each case runs in its own
interpreter with a timeout, against a server that keeps posting."""
import subprocess
import sys

import pytest

from peer_server import p4p_peer, peer  # noqa: F401 (fixtures)

UNEXPECTED = "Unexpected C++ exception thrown in monitor callback:"

# Prelude of every child: a client whose server posts a long burst of updates.
PRELUDE = """
import asyncio, gc, sys, threading, time
from tervane import client
PV = {pv!r}
"""


def child(peer, body):
    return PRELUDE.format(pv=peer.pv("counter")) + body


@pytest.mark.parametrize("victim", ["context", "subscription", "discover", "all"])
def test_deleting_objects_with_callbacks_in_flight(peer, run_py, pva_env, victim):
    peer.send("burst counter 200000")
    proc = run_py(child(peer, f"""
async def main():
    for round in range(20):
        ctx = client.Context()
        subs = [ctx.monitor(PV) for _ in range(4)]
        disc = ctx.discover()
        gets = [ctx.get(PV) for _ in range(10)]
        for sub in subs:
            await asyncio.wait_for(sub.pop(), 20)
        if {victim!r} in ("context", "all"):
            del ctx
        if {victim!r} in ("subscription", "all"):
            del subs
        if {victim!r} in ("discover", "all"):
            del disc
        gc.collect()
        await asyncio.sleep(0.01)
        await asyncio.wait_for(asyncio.gather(*gets, return_exceptions=True), 20)
    print("done")
asyncio.run(main())
"""), timeout=120, env=pva_env)
    assert proc.stdout.splitlines()[-1] == "done"


def test_closing_the_event_loop_with_live_operations(peer, run_py, pva_env):
    proc = run_py(child(peer, f"""
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
ctx = client.Context()
subs = [ctx.monitor(PV) for _ in range(3)]
slow = ctx.rpc({peer.pv("slow")!r})
disc = ctx.discover()
loop.run_until_complete(asyncio.wait_for(subs[0].pop(), 20))
loop.close()
print("closed", flush=True)
time.sleep(1.0)          # the server's reply and updates now meet a closed loop
print("still alive", flush=True)
"""), timeout=60, env=pva_env, check=False)
    # Wait for the child to have closed its loop before the server answers.
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "still alive" in proc.stdout


def test_results_and_updates_meeting_a_closed_loop_print_and_do_not_crash(
        peer, run_py, pva_env):
    code = child(peer, f"""
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
ctx = client.Context()
sub = ctx.monitor(PV)
pending = ctx.rpc({peer.pv("slow")!r})
loop.run_until_complete(asyncio.wait_for(sub.pop(), 20))
probe = sub.pop()        # PVXS's queue is empty: the next update notifies
probe.close()
loop.close()
print("closed", flush=True)
sys.stdin.readline()     # the parent makes the server answer and post now
time.sleep(1.0)
print("still alive", flush=True)
""")
    proc = subprocess.Popen([sys.executable, "-c", code], env=pva_env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "closed\n"
        peer.expect("RPC-RECEIVED slow")
        peer.send("reply slow 1")
        peer.command("post counter 5")
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[-1] == "still alive"
    closed = [line for line in lines if line.startswith(UNEXPECTED)]
    # The result handler reports the failed completion and then the failed error delivery;
    # the monitor reports its failed scheduling once.
    assert closed and all(line.endswith("Event loop is closed") for line in closed), lines


@pytest.mark.parametrize("rounds", range(3))
def test_interpreter_exit_with_live_monitors_exits_zero(peer, run_py, pva_env, rounds):
    peer.send("burst counter 300000")
    proc = run_py(child(peer, """
ctx = client.Context()
async def main():
    subs = [ctx.monitor(PV) for _ in range(8)]
    for sub in subs:
        await asyncio.wait_for(sub.pop(), 20)
    globals()["subs"] = subs      # still alive at exit
    globals()["pending"] = [ctx.get(PV) for _ in range(50)]
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
# No cleanup: the loop stays open and the monitors keep receiving while Python exits.
"""), timeout=60, env=pva_env)
    assert proc.returncode == 0


def test_cancel_waits_for_callbacks_that_need_the_gil(peer, run_py, pva_env):
    # cancel() blocks until a callback in progress has finished; such a callback may be
    # waiting for the GIL. A busy Python thread makes that likely; the cancels must not hang.
    peer.send("burst counter 400000")
    proc = run_py(child(peer, """
stop = False
def spin():
    while not stop:
        sum(range(1000))
threading.Thread(target=spin, daemon=True).start()
async def main():
    ctx = client.Context()
    for round in range(200):
        sub = ctx.monitor(PV)
        await asyncio.wait_for(sub.pop(), 20)
        sub.pause(); sub.resume()
        assert sub.cancel() is True
        fut = ctx.get(PV)
        await asyncio.sleep(0)
        fut.cancel()                 # Operation.cancel() from the done callback
        disc = ctx.discover()
        disc.cancel()
    print("done")
asyncio.run(main())
stop = True
"""), timeout=120, env=pva_env)
    assert proc.stdout.splitlines()[-1] == "done"


def test_failing_put_value_builder_does_not_end_the_process(peer, run_py, pva_env):
    proc = run_py(child(peer, """
async def main():
    ctx = client.Context()
    for _ in range(20):
        try:
            await ctx.put(PV, {"value": "not a number"})
        except RuntimeError as exc:
            failure = exc
    print("failure:", type(failure).__name__)
    print("after:", (await ctx.get(PV))["value"].as_py() >= 0)
asyncio.run(main())
"""), timeout=60, env=pva_env)
    assert proc.stdout.splitlines()[-2:] == ["failure: RuntimeError", "after: True"]
