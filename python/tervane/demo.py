"""Demonstration job: a tervane server and an asyncio client in one process, on loopback.

The server publishes a counter posted every 100 ms, an NTScalar Float64 array, an NTEnum and
an RPC ``add``. The client then gets, puts and reads back, monitors the counter, calls the RPC,
lists the server's channels and discovers the server, printing each result. Run it with
``python -m tervane.demo``; it exits 0 when every step worked.
"""
import asyncio
import os
import socket
import time

LOOPBACK = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}

COUNTER = "demo:counter"
WAVEFORM = "demo:waveform"
MODE = "demo:mode"
ADD = "demo:add"
STEP_TIMEOUT = 1.5  # six steps: the demo ends within 10 s even if every one fails
MONITOR_UPDATES = 3


def pin_to_loopback():
    """Keep PVAccess on 127.0.0.1 unless the user already configured EPICS_PVA_*.

    Returns True when it pinned the settings.
    """
    if any(k.startswith("EPICS_PVA") for k in os.environ):
        return False
    os.environ.update(LOOPBACK)
    os.environ.pop("EPICS_PVA_NAME_SERVERS", None)
    return True


def _free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def choose_ports():
    """Gives server and client fresh loopback ports, so the demo collides with nothing.

    The TCP port is where the server listens; the UDP port carries searches, beacons and
    discovery pings, and both sides of the demo share it.
    """
    tcp, udp = _free_port(socket.SOCK_STREAM), _free_port(socket.SOCK_DGRAM)
    os.environ["EPICS_PVA_SERVER_PORT"] = os.environ["EPICS_PVAS_SERVER_PORT"] = str(tcp)
    os.environ["EPICS_PVA_BROADCAST_PORT"] = os.environ["EPICS_PVAS_BROADCAST_PORT"] = str(udp)


def server_port():
    """The TCP port the server is configured for (PVAccess's default 5075 if none is set)."""
    return os.environ.get("EPICS_PVAS_SERVER_PORT") or os.environ.get(
        "EPICS_PVA_SERVER_PORT", "5075")


class DemoServer:
    """The PVs of the demo and the server that publishes them."""

    def __init__(self):
        from tervane import data, nt, server

        codes = data.TypeCodeEnum
        self.counter_type = nt.NTScalar(codes.Int64).build()
        self.counter = server.SharedPV(nt=self.counter_type, initial={"value": 0})
        self.waveform = server.SharedPV(nt=nt.NTScalar(codes.Float64A).build(),
                                        initial={"value": [1.0, 2.0, 3.0]})
        self.mode = server.SharedPV(
            nt=nt.NTEnum().build(),
            initial={"value": {"index": 0, "choices": ["Off", "On", "Auto"]}})
        self.add = server.SharedPV()
        self.add.onRPC(self._add)
        self.result_type = nt.NTScalar(codes.Float64).build()
        self.server = server.Server(provider={COUNTER: self.counter, WAVEFORM: self.waveform,
                                              MODE: self.mode, ADD: self.add})
        self.count = 0

    def _add(self, pv, op, request):
        """RPC handler (runs on a PVXS thread): replies with query.a + query.b."""
        result = self.result_type.create()
        result["value"] = request["query.a"].as_float() + request["query.b"].as_float()
        op.reply(result)

    async def count_forever(self, period=0.1):
        """Posts the counter every `period` seconds."""
        while True:
            await asyncio.sleep(period)
            self.count += 1
            update = self.counter_type.create()
            update["value"] = self.count
            self.counter.post(update)


def show(step, text):
    print(f"{step:<9} {text}", flush=True)


async def run_client(address):
    """The client side of the demo; returns the number of failed steps."""
    from tervane import client
    from tervane._values import channel_names, render

    ctx = client.Context()
    failures = 0

    async def step(name, coroutine):
        nonlocal failures
        try:
            await asyncio.wait_for(coroutine, STEP_TIMEOUT)
        except asyncio.TimeoutError:
            failures += 1
            show(name, f"FAILED: no reply within {STEP_TIMEOUT:g} s")
        except Exception as exc:
            failures += 1
            show(name, f"FAILED: {type(exc).__name__}: {exc}")

    async def get():
        show("get", f"{WAVEFORM} = {render(await ctx.get(WAVEFORM))}")
        show("get", f"{MODE} = {render(await ctx.get(MODE))}")

    async def put():
        await ctx.put(WAVEFORM, {"value": [0.5, 1.5, 2.5, 3.5]})
        show("put", f"{WAVEFORM} <- [0.5, 1.5, 2.5, 3.5]; read back "
                    f"{render(await ctx.get(WAVEFORM))}")
        await ctx.put(MODE, {"value": {"index": 2}})
        show("put", f"{MODE} <- index 2; read back {render(await ctx.get(MODE))}")

    async def monitor():
        subscription = ctx.monitor(COUNTER)
        try:
            updates = 0
            while updates < MONITOR_UPDATES:
                entry = await subscription.pop()
                if isinstance(entry, BaseException):
                    show("monitor", f"{COUNTER} event {type(entry).__name__}: {entry}")
                    if not isinstance(entry, client.Disconnected):
                        raise entry
                    continue
                updates += 1
                show("monitor", f"{COUNTER} update {updates}: {render(entry)}")
        finally:
            subscription.cancel()

    async def rpc():
        reply = await ctx.rpc(ADD, a=2, b=3.5)
        show("rpc", f"{ADD}(a=2, b=3.5) -> {render(reply)}")

    async def listing():
        reply = await ctx.list(address)
        show("list", f"{address} -> {', '.join(sorted(channel_names(reply)))}")

    async def discover():
        operation = ctx.discover()
        port = address.rsplit(":", 1)[1]
        try:
            while True:
                entry = await operation.pop()
                if (entry.event == client.EventTypeEnum.Online
                        and entry.server.rsplit(":", 1)[-1] == port):
                    show("discover", f"{entry.server} online (peer {entry.peer}, "
                                     f"{entry.proto}, protocol version {entry.peerVersion})")
                    return
        finally:
            operation.cancel()

    try:
        for name, coroutine in (("get", get()), ("put", put()), ("monitor", monitor()),
                                ("rpc", rpc()), ("list", listing()), ("discover", discover())):
            await step(name, coroutine)
    finally:
        ctx.close()
    return failures


async def demo():
    import tervane

    started = time.monotonic()
    address = f"127.0.0.1:{server_port()}"
    demo_server = DemoServer()
    demo_server.server.start()
    counting = asyncio.ensure_future(demo_server.count_forever())
    try:
        show("server", f"{tervane.pvxs_version()}, serving {COUNTER}, {WAVEFORM}, {MODE}, "
                       f"{ADD} on {address}")
        failures = await run_client(address)
    finally:
        counting.cancel()
        demo_server.server.stop()
    show("done", f"{'all steps worked' if not failures else f'{failures} step(s) FAILED'} "
                 f"in {time.monotonic() - started:.1f} s")
    return 0 if not failures else 1


def main():
    if pin_to_loopback():
        choose_ports()
    return asyncio.run(demo())


if __name__ == "__main__":
    raise SystemExit(main())
