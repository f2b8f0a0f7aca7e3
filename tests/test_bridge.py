"""The GIL-safe holder and the cached interpreter lookups, driven from native threads."""
import os
import sys
import threading
import weakref

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "native"))
import build  # noqa: E402


@pytest.fixture(scope="session")
def ext_dir(tmp_path_factory):
    out = str(tmp_path_factory.mktemp("bridge_ext"))
    build.compile_extension(os.path.join(build.HERE, "bridge_test_ext.cpp"), "_bridge_test", out)
    return out


@pytest.fixture(scope="session")
def ext(ext_dir):
    sys.path.insert(0, ext_dir)
    try:
        import _bridge_test
    finally:
        sys.path.remove(ext_dir)
    return _bridge_test


class Tracked:
    """Records the thread its finaliser ran on."""

    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append(threading.get_ident())


@pytest.mark.parametrize("release", ["release_on_thread", "release_here"])
def test_last_release_drops_reference(ext, release):
    log = []
    refs = []

    def factory():
        obj = Tracked(log)
        refs.append(weakref.ref(obj))
        return obj

    getattr(ext, release)(factory)
    assert refs[0]() is None
    assert len(log) == 1
    on_main = log[0] == threading.get_ident()
    assert on_main == (release == "release_here")


def test_release_from_many_threads(ext):
    log = []
    ext.release_on_threads(lambda: Tracked(log), 8)
    assert len(log) == 1
    assert log[0] != threading.get_ident()


def test_function_holder(ext):
    assert ext.release_function_here(lambda: 42) == 42


def test_release_while_python_threads_run(ext):
    # Another Python thread holds and releases the GIL in a loop; the native release must
    # wait its turn rather than deadlock.
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            sum(range(100))

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(50):
            log = []
            ext.release_on_thread(lambda: Tracked(log))
            assert len(log) == 1
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("delay_ms", [0, 50, 200])
def test_holders_alive_at_exit(ext_dir, run_py, delay_ms):
    proc = run_py(
        f"""
        import sys
        sys.path.insert(0, {ext_dir!r})
        import _bridge_test

        class Noisy:
            def __del__(self):
                print("finalised")

        for _ in range(3):
            _bridge_test.keep_until_exit(Noisy(), {delay_ms})
        print("done")
        """,
        timeout=30,
    )
    assert proc.returncode == 0
    assert "done" in proc.stdout


def test_cached_objects(ext):
    import asyncio
    import copy

    assert ext.cached_asyncio() is asyncio
    assert ext.cached_runtime_error() is RuntimeError
    assert ext.cached_deepcopy() is copy.deepcopy


def test_failed_first_lookup_retries(ext_dir, run_py):
    proc = run_py(
        f"""
        import sys
        sys.path.insert(0, {ext_dir!r})
        import _bridge_test

        saved = sys.modules.pop("asyncio", None)
        sys.modules["asyncio"] = None  # makes "import asyncio" fail
        try:
            _bridge_test.cached_asyncio()
        except ImportError as exc:
            print("first:", isinstance(exc, ImportError))
        else:
            raise SystemExit("lookup did not fail")
        del sys.modules["asyncio"]
        import asyncio
        assert _bridge_test.cached_asyncio() is asyncio
        print("second: ok")
        """,
        timeout=30,
    )
    assert "first: True" in proc.stdout
    assert "second: ok" in proc.stdout


def test_racing_first_lookup(ext_dir, run_py):
    proc = run_py(
        f"""
        import sys, threading, time, importlib.abc
        sys.path.insert(0, {ext_dir!r})
        import _bridge_test

        for name in [m for m in sys.modules if m == "asyncio" or m.startswith("asyncio.")]:
            del sys.modules[name]

        calls = []

        class SlowFinder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "asyncio":
                    calls.append(name)
                    time.sleep(0.3)  # widens the window in which both threads race
                return None

        sys.meta_path.insert(0, SlowFinder())
        barrier = threading.Barrier(2)
        results = []

        def first_lookup():
            barrier.wait()
            results.append(_bridge_test.cached_asyncio())

        threads = [threading.Thread(target=first_lookup) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(results) == 2 and results[0] is results[1], results
        assert results[0] is sys.modules["asyncio"]
        print("imports:", len(calls))
        """,
        timeout=30,
    )
    assert "imports: 1" in proc.stdout
