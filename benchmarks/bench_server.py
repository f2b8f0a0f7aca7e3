"""Server throughput: a tervane server against a p4p SharedPV server, same p4p client load.

    PYTHONPATH=build/dev-NAME/stage python benchmarks/bench_server.py \
        [--seconds S] [--batch B] [--clients N]

Each server runs alone in a process of its own, publishing one NTScalar double PV whose
Python onPut handler posts the value it receives and replies. N p4p client processes (same
load for both servers) drive it: puts/s through that handler, then gets/s of the posted PV,
each as batches of B concurrent requests for S seconds; the figures are summed over the
clients. A single p4p client process is itself the bottleneck, so two are the default. The
figures and the tervane/p4p ratios are printed. All traffic stays on 127.0.0.1 with
explicitly chosen ports.
"""
import argparse
import json
import os
import subprocess
import sys
import time

from loopback import loopback_env  # noqa: E402

PV_NAME = "bench:value"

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


def measure(kind, seconds, batch, clients):
    env = loopback_env()
    me = os.path.abspath(__file__)
    srv = subprocess.Popen([sys.executable, me, "serve-" + kind], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"{kind} server did not start")
        loads = [subprocess.Popen([sys.executable, me, "load", "--seconds", str(seconds),
                                   "--batch", str(batch)], env=env, stdout=subprocess.PIPE,
                                  text=True) for _ in range(clients)]
        results = []
        for proc in loads:
            out, _ = proc.communicate(timeout=120 + 4 * seconds)
            if proc.returncode:
                raise RuntimeError(f"load client against {kind} failed")
            results.append(json.loads(out.strip().splitlines()[-1]))
        return {k: sum(r[k] for r in results) for k in ("puts", "gets")}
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
    ap.add_argument("--clients", type=int, default=2, help="client processes in parallel")
    args = ap.parse_args()
    if args.mode == "serve-tervane":
        return serve_tervane()
    if args.mode == "serve-p4p":
        return serve_p4p()
    if args.mode == "load":
        return load(args.seconds, args.batch)

    results = {kind: measure(kind, args.seconds, args.batch, args.clients) for kind in ("tervane", "p4p")}
    print(f"{args.clients} client process(es), batches of {args.batch} concurrent requests, "
          f"{args.seconds:g} s per figure")
    for metric, label in (("puts", "puts/s via onPut (post + reply)"),
                          ("gets", "gets/s of a posted PV")):
        t, p = results["tervane"][metric], results["p4p"][metric]
        print(f"{label:34s} tervane {t:10.0f}   p4p {p:10.0f}   tervane/p4p {t / p:5.2f}x")


if __name__ == "__main__":
    main()
