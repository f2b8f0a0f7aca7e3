"""get, put, rpc and list against a tervane server and an independent p4p server."""
import asyncio
import json
import time

import pytest

from peer_server import ERROR_TEXT, arun, p4p_peer, peer, value_of  # noqa: F401 (fixtures)
from tervane import client, data

UNEXPECTED = "Unexpected C++ exception thrown in monitor callback:"


class IntSub(int):
    pass


class FloatSub(float):
    pass


def test_get_and_put_round_trip(peer, capsys):
    async def main():
        ctx = client.Context()
        fut = ctx.get(peer.pv("counter"))
        assert isinstance(fut, asyncio.Future)
        first = await fut
        assert isinstance(first, data.Value)
        assert value_of(first) == 0
        reply = await ctx.put(peer.pv("counter"), {"value": 42})
        assert isinstance(reply, data.Value)
        assert value_of(await ctx.get(peer.pv("counter"))) == 42

    arun(main())
    assert peer.expect("PUT counter") == "PUT counter 42"
    assert capsys.readouterr().out == ""


def test_put_sends_the_value_as_it_was_at_the_call(peer):
    async def main():
        ctx = client.Context()
        payload = {"value": [1, 2, 3]}
        fut = ctx.put(peer.pv("array"), payload)
        payload["value"].append(4)
        payload["value"][0] = 99
        await fut
        assert list(value_of(await ctx.get(peer.pv("array")))) == [1, 2, 3]

    arun(main())
    assert peer.expect("PUT array") == "PUT array [1, 2, 3]"


def test_put_of_a_value_sends_its_content_at_the_call(peer):
    async def main():
        ctx = client.Context()
        current = await ctx.get(peer.pv("counter"))
        current["value"] = 17
        fut = ctx.put(peer.pv("counter"), current)
        current["value"] = 99  # the deep copy taken by put is not affected
        await fut
        assert value_of(await ctx.get(peer.pv("counter"))) == 17

    arun(main())
    assert peer.expect("PUT counter") == "PUT counter 17"


@pytest.mark.parametrize("kwargs, received", [
    (dict(a=1, b=2.5, c="x", d=True), [["a", "int", 1], ["b", "float", 2.5], ["c", "str", "x"],
                                       ["d", "int", 1]]),
    (dict(z=b"raw", y=IntSub(-7), x=FloatSub(0.5), w=False),
     [["z", "str", "raw"], ["y", "int", -7], ["x", "float", 0.5], ["w", "int", 0]]),
    (dict(big=2**63 - 1, text="\u00e9t\u00e9"), [["big", "int", 2**63 - 1], ["text", "str", "\u00e9t\u00e9"]]),
    (dict(), []),
])
def test_rpc_arguments_arrive_in_order_with_their_types(peer, kwargs, received):
    async def main():
        ctx = client.Context()
        return await ctx.rpc(peer.pv("rpc"), **kwargs)

    reply = arun(main())
    assert json.loads(value_of(reply)) == received
    assert json.loads(peer.expect("RPC rpc").split(" ", 2)[2]) == received


@pytest.mark.parametrize("bad", [None, 2**63, [1, 2], object()])
def test_rpc_with_an_unconvertible_argument_raises_at_once_and_sends_nothing(peer, bad):
    async def main():
        ctx = client.Context()
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            ctx.rpc(peer.pv("rpc"), good=1, bad=bad)
        # The next request is the first the server sees.
        await ctx.rpc(peer.pv("rpc"), after=2)

    arun(main())
    assert peer.expect("RPC rpc") == 'RPC rpc [["after", "int", 2]]'


@pytest.mark.parametrize("request_kind", ["put", "rpc"])
def test_server_error_is_a_remote_error_with_its_text(peer, capsys, request_kind):
    async def main():
        ctx = client.Context()
        if request_kind == "put":
            fut = ctx.put(peer.pv("error"), {"value": "x"})
        else:
            fut = ctx.rpc(peer.pv("error"))
        with pytest.raises(client.RemoteError) as info:
            await fut
        return info.value

    err = arun(main())
    assert str(err) == ERROR_TEXT
    assert capsys.readouterr().out == ""


def test_other_failure_is_a_plain_runtime_error_and_one_printed_line(peer, capsys):
    async def main():
        ctx = client.Context()
        # The value builder cannot fill this field: the failure happens on our side.
        with pytest.raises(RuntimeError) as info:
            await ctx.put(peer.pv("counter"), {"no_such_field": 1})
        return info.value

    err = arun(main())
    assert type(err) is RuntimeError
    assert "No such field" in str(err)
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"{UNEXPECTED} {err}"]
    # The server never saw a put.
    assert not [line for line in peer.lines_now() if line.startswith("PUT")]


def test_list_names_the_channels_of_one_server(peer, pva_env):
    async def main():
        ctx = client.Context()
        return await ctx.list("127.0.0.1:" + pva_env["TERVANE_TEST_TCP_PORT"])

    reply = arun(main())
    assert isinstance(reply, data.Value)
    assert sorted(value_of(reply)) == sorted(peer.pv(n) for n in
                                             ("counter", "array", "rpc", "error", "slow"))


def test_wait_for_timeout_cancels_the_operation_on_the_server(p4p_peer):
    async def main():
        ctx = client.Context()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ctx.rpc(p4p_peer.pv("slow")), 1.0)
        p4p_peer.expect("RPC-RECEIVED slow")
        p4p_peer.expect("RPC-CANCELLED slow")

        # A request that completes normally is not cancelled.
        fut = ctx.rpc(p4p_peer.pv("slow"))
        p4p_peer.expect("RPC-RECEIVED slow")
        p4p_peer.send("reply slow 5")
        assert value_of(await fut) == "5"
        await asyncio.sleep(0.3)
        assert not [line for line in p4p_peer.lines_now() if "CANCELLED" in line]

    arun(main())


def test_result_arriving_after_cancellation_leaves_the_future_cancelled(peer):
    async def main():
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _loop, context: reported.append(context))
        ctx = client.Context()
        fut = ctx.rpc(peer.pv("slow"))
        peer.expect("RPC-RECEIVED slow")
        peer.send("reply slow 9")
        time.sleep(1.0)  # the reply arrives while the loop is busy: its completion waits
        fut.cancel()
        await asyncio.sleep(0.2)
        assert fut.cancelled()
        return reported

    reported = arun(main())
    assert [type(c.get("exception")) for c in reported] == [asyncio.InvalidStateError]


def test_requests_can_be_made_from_many_tasks_at_once(peer):
    async def main():
        ctx = client.Context()
        results = await asyncio.gather(*(ctx.get(peer.pv("counter")) for _ in range(300)))
        assert [value_of(r) for r in results] == [0] * 300

    arun(main())


def test_asyncio_import_failure_reaches_the_first_request_and_a_later_one_succeeds(
        peer, run_py, pva_env):
    proc = run_py(f"""
        import sys
        import asyncio as real_asyncio
        sys.modules["asyncio"] = None      # makes "import asyncio" fail
        from tervane import client
        ctx = client.Context()
        try:
            ctx.get({peer.pv('counter')!r})
        except ImportError as exc:
            print("first:", isinstance(exc, ImportError))
        sys.modules["asyncio"] = real_asyncio

        async def main():
            return await ctx.get({peer.pv('counter')!r})
        print("later:", real_asyncio.run(main())["value"].as_py())
        """, timeout=60, env=pva_env)
    assert proc.stdout.splitlines() == ["first: True", "later: 0"]


def test_requests_and_monitors_outlive_the_python_context(peer):
    async def main():
        assert value_of(await client.Context().get(peer.pv("counter"))) == 0
        sub = client.Context().monitor(peer.pv("counter"))
        assert value_of(await asyncio.wait_for(sub.pop(), 20)) == 0
        peer.command("post counter 8")
        assert value_of(await asyncio.wait_for(sub.pop(), 20)) == 8

    arun(main())


CLOSED = "context closed before the request completed"


@pytest.mark.parametrize("closer", ["loop thread", "other thread"])
def test_close_fails_pending_requests_at_once(peer, closer):
    # Requests for a PV nobody serves stay pending; PVXS drops them on close(), and their
    # futures must fail rather than wait for ever. A completed request is left alone.
    import threading

    async def main():
        ctx = client.Context()
        done = await ctx.get(peer.pv("counter"))
        pending = [ctx.get("no:such:pv"), ctx.put("no:such:pv", {"value": 1}),
                   ctx.rpc("no:such:pv", a=1), ctx.list("127.0.0.1:1")]
        await asyncio.sleep(0.1)
        assert not any(f.done() for f in pending)
        started = time.monotonic()
        if closer == "loop thread":
            ctx.close()
        else:
            t = threading.Thread(target=ctx.close)
            t.start()
            await asyncio.sleep(0)
        results = await asyncio.wait_for(
            asyncio.gather(*pending, return_exceptions=True), 10)
        assert time.monotonic() - started < 5
        for result in results:
            assert type(result) is RuntimeError and str(result) == CLOSED
        if closer == "other thread":
            t.join()
        ctx.close()  # a second close finds nothing pending
        return done

    assert value_of(arun(main())) == 0


def test_close_leaves_cancelled_requests_cancelled(pva_env):
    async def main():
        ctx = client.Context()
        fut = ctx.get("no:such:pv")
        fut.cancel()
        await asyncio.sleep(0.05)
        ctx.close()
        await asyncio.sleep(0.05)
        assert fut.cancelled()

    arun(main())
