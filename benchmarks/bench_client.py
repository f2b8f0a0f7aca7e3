"""Client throughput: tervane's asyncio client against p4p's, side by side, on one server.

    PYTHONPATH=build/dev-NAME/stage python benchmarks/bench_client.py [--server p4p|tervane]
    PYTHONPATH=build/dev-NAME/stage python benchmarks/bench_client.py --memory

The server runs in its own process (tests/peer_server.py) on loopback ports of its own.
Figures: sequential awaited gets/s, wall time of 1000 concurrent gets, monitor updates/s
consumed while the server posts as fast as it can (with how many were squashed), puts/s.
The memory mode runs 100k gets and 1M posted monitor updates through tervane and prints the
resident set size before and after.
"""
import argparse
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


from loopback import loopback_env  # noqa: E402

os.environ.update(loopback_env())

from peer_server import PeerServer  # noqa: E402


def rss_kib():
    """Resident set size after a garbage collection and after the C allocator has handed its
    free pages back, so that the figure shows what is retained, not what is cached."""
    import ctypes
    import gc
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Tervane:
    name = "tervane"

    def __init__(self):
        from tervane import client
        self.ctx = client.Context()

    async def get(self, pv):
        return await self.ctx.get(pv)

    async def put(self, pv, number):
        return await self.ctx.put(pv, {"value": number})

    async def consume(self, pv, last, on_first):
        """Reads updates with async for until `last` arrives; returns how many were read."""
        sub = self.ctx.monitor(pv)
        count = 0
        async for entry in sub:
            count += 1
            if count == 1:
                on_first()
            elif entry["value"].as_py() == last:
                break
        sub.cancel()
        return count


class P4P:
    name = "p4p"

    def __init__(self):
        from p4p.client.asyncio import Context
        self.ctx = Context("pva", nt=False)

    async def get(self, pv):
        return await self.ctx.get(pv)

    async def put(self, pv, number):
        return await self.ctx.put(pv, number)

    async def consume(self, pv, last, on_first):
        done = asyncio.get_running_loop().create_future()
        count = 0

        async def update(value):
            nonlocal count
            count += 1
            if count == 1:
                on_first()
            elif value["value"] == last and not done.done():
                done.set_result(None)

        sub = self.ctx.monitor(pv, update)
        await done
        sub.close()
        return count


async def run_client(client, server, n_seq, n_conc, n_posts, n_puts):
    pv = server.pv("counter")
    await client.get(pv)  # connect

    start = time.perf_counter()
    for _ in range(n_seq):
        await client.get(pv)
    gets_per_s = n_seq / (time.perf_counter() - start)

    start = time.perf_counter()
    await asyncio.gather(*(client.get(pv) for _ in range(n_conc)))
    concurrent_s = time.perf_counter() - start

    start = time.perf_counter()
    for i in range(n_puts):
        await client.put(pv, i)
    puts_per_s = n_puts / (time.perf_counter() - start)
    server.command("post counter 0")

    # Monitor: the server posts 1..n_posts as fast as it can once the subscription is live.
    marks = {}

    def on_first():
        server.send(f"burst counter {n_posts}")
        marks["start"] = time.perf_counter()

    received = await client.consume(pv, n_posts, on_first) - 1  # minus the initial value
    elapsed = time.perf_counter() - marks["start"]
    server.expect("BURST-DONE", timeout=600)
    server.command("post counter 0")
    return {
        "gets/s (sequential)": gets_per_s,
        f"{n_conc} concurrent gets (s)": concurrent_s,
        "monitor updates/s consumed": received / elapsed,
        "monitor updates squashed": n_posts - received,
        "puts/s (sequential)": puts_per_s,
    }


def compare(args):
    server = PeerServer(args.server, dict(os.environ))
    try:
        # Interleaved rounds, best of each: the machine is shared, so single runs are noisy.
        results = {}
        for _ in range(args.rounds):
            for cls in (Tervane, P4P):
                client = cls()
                got = asyncio.run(run_client(
                    client, server, args.gets, args.concurrent, args.posts, args.puts))
                del client
                best = results.setdefault(cls.name, got)
                for key, value in got.items():
                    better = min if key.endswith("(s)") or "squashed" in key else max
                    best[key] = better(best[key], value)
    finally:
        server.close()
    t, p = results["tervane"], results["p4p"]
    print(f"server: {args.server} (separate process), loopback; best of {args.rounds} rounds")
    print(f"{'measure':34} {'tervane':>12} {'p4p':>12} {'ratio':>8}")
    for key in t:
        if "squashed" in key:
            print(f"{key:34} {t[key]:12.0f} {p[key]:12.0f} {'':>8}")
            continue
        # Time: lower is better, so the ratio is p4p / tervane; rates the other way round.
        ratio = p[key] / t[key] if key.endswith("(s)") else t[key] / p[key]
        print(f"{key:34} {t[key]:12.3f} {p[key]:12.3f} {ratio:7.2f}x")


async def memory_run(server, n_gets, n_posts):
    from tervane import client
    ctx = client.Context()
    pv = server.pv("counter")

    async def gets(n):
        for _ in range(n // 1000):
            await asyncio.gather(*(ctx.get(pv) for _ in range(1000)))

    async def updates(n):
        sub = ctx.monitor(pv)
        await sub.pop()
        server.send(f"burst counter {n}")
        received = 0
        async for entry in sub:
            received += 1
            if entry["value"].as_py() == n:
                break
        sub.cancel()
        server.expect("BURST-DONE", timeout=1200)
        server.command("post counter 0")
        return received

    await gets(10000)          # warm up caches, allocator pools and connections
    await updates(20000)
    settle = 1.0  # PVXS finishes releasing completed operations on its own threads
    await asyncio.sleep(settle)
    before = rss_kib()
    start = time.perf_counter()
    await gets(n_gets)
    await asyncio.sleep(settle)
    after_gets = rss_kib()
    received = await updates(n_posts)
    await asyncio.sleep(settle)
    after = rss_kib()
    return before, after_gets, after, received, time.perf_counter() - start


def memory(args):
    server = PeerServer(args.server, dict(os.environ))
    try:
        before, after_gets, after, received, elapsed = asyncio.run(
            memory_run(server, args.memory_gets, args.memory_posts))
    finally:
        server.close()
    print(f"server: {args.server} (separate process), loopback")
    print(f"{args.memory_gets} gets, then {args.memory_posts} posted monitor updates "
          f"({received} consumed) in {elapsed:.1f} s")
    print(f"RSS before:          {before} KiB")
    print(f"RSS after gets:      {after_gets} KiB ({100.0 * (after_gets - before) / before:+.2f}%)")
    print(f"RSS after monitor:   {after} KiB ({100.0 * (after - before) / before:+.2f}%)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", choices=["p4p", "tervane"], default="p4p")
    ap.add_argument("--gets", type=int, default=3000)
    ap.add_argument("--concurrent", type=int, default=1000)
    ap.add_argument("--posts", type=int, default=100000)
    ap.add_argument("--puts", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--memory-gets", type=int, default=100000)
    ap.add_argument("--memory-posts", type=int, default=1000000)
    args = ap.parse_args()
    memory(args) if args.memory else compare(args)


if __name__ == "__main__":
    main()
