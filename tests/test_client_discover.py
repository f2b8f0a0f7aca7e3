"""Discovery of servers on loopback."""
import asyncio
import enum
import socket
import subprocess
import sys
import textwrap

import pytest

from peer_server import arun, peer  # noqa: F401 (fixture)
from tervane import client


async def online_event_for(disc, server, timeout=20.0):
    """Reads reports until one says `server` is online; checks every report on the way."""
    async def scan():
        async for report in disc:
            assert isinstance(report, client.Discovered)
            assert report.peer.startswith("127.0.0.1:")
            if report.event == client.EventTypeEnum.Online and report.server == server:
                return report
    return await asyncio.wait_for(scan(), timeout)


def test_ping_finds_the_loopback_server(peer, pva_env):
    server = "127.0.0.1:" + pva_env["TERVANE_TEST_TCP_PORT"]

    async def main():
        ctx = client.Context()
        disc = ctx.discover()
        assert isinstance(disc, client.Discover)
        assert not isinstance(disc, asyncio.Future) and not hasattr(disc, "__await__")
        report = await online_event_for(disc, server)
        assert report.event == 1 and report.event is client.EventTypeEnum.Online
        assert report.proto == "tcp"
        assert isinstance(report.peerVersion, int) and 0 < report.peerVersion < 256
        assert disc.cancel() in (True, False)
        return report

    report = arun(main())
    for attr in ("event", "peerVersion", "peer", "proto", "server"):
        with pytest.raises(AttributeError):
            setattr(report, attr, getattr(report, attr))


def test_discover_iterators_share_one_queue(peer, pva_env):
    server = "127.0.0.1:" + pva_env["TERVANE_TEST_TCP_PORT"]

    async def main():
        ctx = client.Context()
        disc = ctx.discover(do_ping=True)
        other = disc.__aiter__()
        assert other is not disc and isinstance(other, client.Discover)
        await online_event_for(other, server)
        disc.cancel()
        # Nothing more is reported after the cancel, through either object.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(disc.get(), 1.0)

    arun(main())


def test_event_type_enum():
    assert issubclass(client.EventTypeEnum, enum.IntEnum)
    assert [(m.name, int(m)) for m in client.EventTypeEnum] == [("Online", 1), ("Timeout", 2)]
    assert not hasattr(client, "Online")
    with pytest.raises(TypeError):
        client.Discovered()
    with pytest.raises(TypeError):
        client.Context().discover("yes")


@pytest.mark.parametrize("do_ping, pinged", [((), True), ((True,), True), ((False,), False)])
def test_the_ping_goes_to_the_loopback_address_list(run_py, pva_env, do_ping, pinged):
    # A client whose address list names our own socket on 127.0.0.1: its discovery ping (and
    # nothing else, since it has no channels) arrives there.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(3.0)
        env = dict(pva_env, EPICS_PVA_ADDR_LIST="127.0.0.1:%d" % sock.getsockname()[1])
        proc_code = f"""
            import asyncio, time
            from tervane import client
            async def main():
                ctx = client.Context()
                disc = ctx.discover{do_ping!r}
                await asyncio.sleep(2.5)
                disc.cancel()
            asyncio.run(main())
            """
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(proc_code)], env=env)
        try:
            try:
                packet, sender = sock.recvfrom(4096)
            except socket.timeout:
                packet, sender = None, None
        finally:
            assert child.wait(timeout=30) == 0
    assert (packet is not None) == pinged
    if pinged:
        assert sender[0] == "127.0.0.1"
        assert packet[0] == 0xCA  # a PVAccess message
