"""Data-model conversion figures: array assignment and read-out for 1M-element Float64 and
Int32 arrays, as_view at several sizes, and as_dict of an NTScalar Float64.

Run: PYTHONPATH=build/dev-NAME/stage python benchmarks/bench_data.py
Prints figures only; the targets are printed beside them for comparison.
"""
import array
import timeit

import numpy as np

from tervane import data, nt

T = data.TypeCodeEnum
N = 1_000_000


def best(stmt, number, repeat=7):
    """Best time per call in seconds."""
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9


def array_figures(code, typecode, dtype):
    v = data.TypeDef(T.Struct, [data.Member(code, "f")]).create()
    src_array = array.array(typecode, range(N)) if typecode != "d" else array.array("d", map(float, range(N)))
    src_numpy = np.arange(N, dtype=dtype)
    nbytes = src_numpy.nbytes
    view_of_source = memoryview(src_numpy)

    def assign_array():
        v.f = src_array

    def assign_numpy():
        v.f = src_numpy

    assign_numpy()
    field = v.f
    rows = [
        ("bytes(memoryview) reference copy", best(lambda: bytes(view_of_source), 20)),
        ("assign from array.array", best(assign_array, 20)),
        ("assign from numpy", best(assign_numpy, 20)),
        ("as_array", best(field.as_array, 20)),
        ("as_view", best(field.as_view, 2000)),
        ("as_list", best(field.as_list, 3, repeat=3)),
    ]
    ref = rows[0][1]
    print(f"\n{code.name}, {N} elements ({nbytes / 1e6:.0f} MB)")
    for name, seconds in rows:
        if name == "as_view":  # no copy: bandwidth means nothing here
            print(f"  {name:34s} {seconds * 1e6:9.3f} us  (no copy)")
            continue
        print(f"  {name:34s} {seconds * 1e3:9.3f} ms  {gbps(nbytes, seconds):8.2f} GB/s"
              f"  {ref / seconds * 100:7.1f}% of reference")
    for name, seconds in rows[1:4]:
        verdict = "meets" if seconds <= 2 * ref else "MISSES"
        print(f"  target: {name} >= half the reference bandwidth: {verdict}")


def view_figures():
    print("\nas_view cost by size (Float64A)")
    v = data.TypeDef(T.Struct, [data.Member(T.Float64A, "f")]).create()
    times = []
    for n in (1, 1_000, 1_000_000, 10_000_000):
        v.f = np.zeros(n)
        field = v.f
        seconds = best(field.as_view, 5000)
        times.append(seconds)
        print(f"  {n:>10d} elements  {seconds * 1e6:7.3f} us")
    spread = max(times) / min(times)
    print(f"  target: constant cost; largest/smallest = {spread:.2f}")


def dict_figures():
    v = nt.NTScalar(T.Float64).create()
    v.value = 1.5
    seconds = best(v.as_dict, 20000)
    verdict = "meets" if seconds < 20e-6 else "MISSES"
    print(f"\nas_dict of NTScalar Float64: {seconds * 1e6:.2f} us  (target < 20 us: {verdict})")


if __name__ == "__main__":
    array_figures(T.Float64A, "d", np.float64)
    array_figures(T.Int32A, "i", np.int32)
    view_figures()
    dict_figures()
