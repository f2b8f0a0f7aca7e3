"""Server throughput: a tervane server against a p4p SharedPV server, same p4p client load.

    PYTHONPATH=build/dev-NAME/stage python benchmarks/bench_server.py [--seconds S] [--batch B]

Each server runs alone in a process of its own, publishing one NTScalar double PV whose
Python onPut handler posts the value it receives and replies. A separate p4p client process
drives it: puts/s through that handler, then gets/s of the posted PV, each as batches of B
concurrent requests for S seconds. The figures and the tervane/p4p ratios are printed.
All traffic stays on 127.0.0.1 with explicitly chosen ports.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

PV_NAME = "bench:value"

LOOPBACK_ENV = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_env():
    tcp, udp = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    env = dict(os.environ, **LOOPBACK_ENV)
    env.pop("EPICS_PVA_NAME_SERVERS", None)
    env.update(EPICS_PVA_SERVER_PORT=str(tcp), EPICS_PVAS_SERVER_PORT=str(tcp),
               EPICS_PVA_BROADCAST_PORT=str(udp), EPICS_PVAS_BROADCAST_PORT=str(udp))
    return env


def serve_tervane():
    from tervane import data, nt, server

    pv = server.SharedPV(nt=nt.NTScalar(data.TypeCodeEnum.Float64).build(),
                         initial={"value": 0.0})

    def on_put(pv, op, value):
        pv.post(value)
        op.reply()

    pv.onPut(on_put)
    srv = server.Server(provider={PV_NAME: pv})
    print("ready", flush=True)
    srv.run()  # ended by SIGINT from the parent


def serve_p4p():
    from p4p.nt import NTScalar
    from p4p.server import Server
    from p4p.server.thread import SharedPV

    pv = SharedPV(nt=NTScalar("d"), initial=0.0)

    @pv.put
    def on_put(pv, op):
        pv.post(op.value())
        op.done()

    with Server(providers=[{PV_NAME: pv}]):
        print("ready", flush=True)
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass


def rate(fn, seconds, batch):
    """Requests per second of `fn`, which issues `batch` requests per call."""
    fn()  # warm up: connect, learn the type
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        count += batch
    return count / (time.perf_counter() - start)


def load(seconds, batch):
    from p4p.client.thread import Context

    names = [PV_NAME] * batch
    with Context("pva") as ctxt:
        ctxt.get(PV_NAME, timeout=10)
        counter = iter(range(1 << 62))

        def puts():
            base = float(next(counter))
            ctxt.put(names, [base + i for i in range(batch)], get=False, timeout=10)

        def gets():
            ctxt.get(names, timeout=10)

        result = {"puts": rate(puts, seconds, batch), "gets": rate(gets, seconds, batch)}
        last = ctxt.get(PV_NAME, timeout=10)
    # The handler really ran: the last value posted came from one of the puts.
    result["last_value"] = float(last)
    print(json.dumps(result), flush=True)


def measure(kind, seconds, batch):
    env = loopback_env()
    me = os.path.abspath(__file__)
    srv = subprocess.Popen([sys.executable, me, "serve-" + kind], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"{kind} server did not start")
        out = subprocess.run([sys.executable, me, "load", "--seconds", str(seconds),
                              "--batch", str(batch)], env=env, capture_output=True,
                             text=True, timeout=120 + 4 * seconds, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        srv.send_signal(2)
        try:
            srv.wait(20)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", nargs="?", default="compare",
                    choices=["compare", "serve-tervane", "serve-p4p", "load"])
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--batch", type=int, default=32)
    args = ap.parse_args()
    if args.mode == "serve-tervane":
        return serve_tervane()
    if args.mode == "serve-p4p":
        return serve_p4p()
    if args.mode == "load":
        return load(args.seconds, args.batch)

    results = {kind: measure(kind, args.seconds, args.batch) for kind in ("tervane", "p4p")}
    print(f"batch of {args.batch} concurrent requests, {args.seconds:g} s per figure")
    for metric, label in (("puts", "puts/s via onPut (post + reply)"),
                          ("gets", "gets/s of a posted PV")):
        t, p = results["tervane"][metric], results["p4p"][metric]
        print(f"{label:34s} tervane {t:10.0f}   p4p {p:10.0f}   tervane/p4p {t / p:5.2f}x")


if __name__ == "__main__":
    main()
