"""Monitor subscriptions against a tervane server and an independent p4p server."""
import asyncio
import time

import pytest

from peer_server import arun, peer, value_of  # noqa: F401 (fixture)
from tervane import client, data


async def next_entry(sub, timeout=20.0):
    return await asyncio.wait_for(sub.pop(), timeout)


async def next_value(sub, timeout=20.0):
    entry = await next_entry(sub, timeout)
    assert isinstance(entry, data.Value), entry
    return value_of(entry)


async def assert_nothing_queued(sub, wait=0.5):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(sub.pop(), wait)


def test_initial_value_then_one_update_per_post(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        assert isinstance(sub, client.Subscription)
        assert sub.name() == peer.pv("counter")
        assert await next_value(sub) == 0
        for n in (5, 6, 7):
            peer.command(f"post counter {n}")
            assert await next_value(sub) == n
        await assert_nothing_queued(sub)
        assert sub.cancel() in (True, False)

    arun(main())


def test_disconnect_and_reconnect_are_queue_entries(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"), mask_connected=False)
        assert isinstance(await next_entry(sub), client.Connected)
        assert await next_value(sub) == 0
        peer.command("post counter 3")
        assert await next_value(sub) == 3

        peer.command("stop")
        entry = await next_entry(sub)
        assert type(entry) is client.Disconnected

        peer.command("start")
        assert isinstance(await next_entry(sub, 30), client.Connected)
        assert await next_value(sub) == 3  # a fresh copy of the current value

    arun(main(), timeout=90)


def test_masked_connection_events_do_not_reach_the_queue(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"), mask_disconnected=True)
        assert await next_value(sub) == 0
        peer.command("stop")
        await assert_nothing_queued(sub, 1.0)

    arun(main())


def test_closing_the_pv_disconnects_and_reopening_resumes(peer):
    # PVXS's SharedPV.close() (which both servers use) ends subscriptions with a disconnect,
    # not with the end-of-stream signal; reopening the PV resumes them.
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"), mask_connected=False)
        assert isinstance(await next_entry(sub), client.Connected)
        assert await next_value(sub) == 0
        peer.command("post counter 4")
        assert await next_value(sub) == 4
        peer.command("close counter")
        entry = await next_entry(sub)
        assert type(entry) is client.Disconnected
        assert not isinstance(entry, client.Finished)
        await assert_nothing_queued(sub)  # the entry is a value: the reader just waits
        peer.command("open counter")
        assert isinstance(await next_entry(sub, 30), client.Connected)
        assert await next_value(sub) == 0

    arun(main(), timeout=90)


def test_pause_holds_updates_until_resume(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        assert await next_value(sub) == 0
        assert sub.pause() is None
        await asyncio.sleep(0.3)
        peer.command("post counter 1")
        peer.command("post counter 2")
        await assert_nothing_queued(sub, 1.0)
        assert sub.resume() is None
        seen = [await next_value(sub)]
        while seen[-1] != 2:
            seen.append(await next_value(sub))
        assert seen in ([2], [1, 2])

    arun(main())


def test_two_iterators_share_one_queue(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        other = sub.__aiter__()
        assert other is not sub and isinstance(other, client.Subscription)
        assert await next_value(other) == 0
        peer.command("post counter 1")
        assert await next_value(sub) == 1
        peer.command("post counter 2")
        assert value_of(await asyncio.wait_for(other.__anext__(), 20)) == 2
        await assert_nothing_queued(sub)
        await assert_nothing_queued(other)
        del sub  # the other object keeps the monitor running
        peer.command("post counter 3")
        assert await next_value(other) == 3

    arun(main())


def test_slow_reader_sees_increasing_values_and_ends_on_the_last_post(peer):
    last = 3000

    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        assert await next_value(sub) == 0
        peer.send(f"burst counter {last}")
        seen = []
        async for entry in sub:
            assert isinstance(entry, data.Value), entry
            seen.append(value_of(entry))
            if seen[-1] == last:
                break
            await asyncio.sleep(0.01)  # much slower than the server posts
        return seen

    seen = arun(main(), timeout=120)
    assert all(a < b for a, b in zip(seen, seen[1:])), seen
    assert seen[-1] == last
    assert len(seen) < last  # the server outran the reader, so updates were squashed


def test_a_notification_whose_entry_the_reader_took_queues_nothing(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        assert await next_value(sub) == 0
        probe = sub.pop()  # finds PVXS's queue empty, so PVXS will notify again
        probe.close()
        peer.command("post counter 11")
        time.sleep(0.5)  # the notification schedules a pop on this (busy) loop
        taken = sub.pop()  # the reader takes the update first
        assert value_of(await taken) == 11
        # The scheduled pop has run by now and found nothing: no empty entry appears.
        await asyncio.sleep(0.1)
        await assert_nothing_queued(sub)
        peer.command("post counter 12")
        assert await next_value(sub) == 12

    arun(main())


def test_cancel_stops_updates_and_keeps_queued_entries(peer):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"))
        assert await next_value(sub) == 0
        peer.command("post counter 1")
        await asyncio.sleep(0.5)
        queued = sub.pop()  # pulled into the queue before the cancel
        sub.cancel()
        assert value_of(await queued) == 1
        peer.command("post counter 2")
        await assert_nothing_queued(sub)

    arun(main())


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((False, True), {}),
    ((), {"mask_disconnected": True, "mask_connected": False}),
])
def test_monitor_accepts_its_options_by_position_and_keyword(peer, args, kwargs):
    async def main():
        ctx = client.Context()
        sub = ctx.monitor(peer.pv("counter"), *args, **kwargs)
        entries = [await next_entry(sub)]
        if not isinstance(entries[0], data.Value):
            entries.append(await next_entry(sub))
        return [type(e) for e in entries]

    mask_connected = (list(args) + [kwargs.get("mask_connected", True)])[0]
    expected = [data.Value] if mask_connected else [client.Connected, data.Value]
    assert arun(main()) == expected


@pytest.mark.parametrize("bad", [dict(pv_name=["x"]), dict(pv_name="x", mask_connected="yes")])
def test_monitor_refuses_arguments_it_cannot_convert(bad):
    with pytest.raises(TypeError):
        client.Context().monitor(**bad)
