"""Test-suite set-up: PVAccess stays on 127.0.0.1 and every test gets fresh ports."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

# Every search, beacon, discovery ping and connection stays on loopback. Set before any test
# module imports tervane, since PVXS reads the environment when a Context or Server is made.
LOOPBACK_ENV = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}
os.environ.update(LOOPBACK_ENV)
os.environ.pop("EPICS_PVA_NAME_SERVERS", None)

import tervane  # noqa: E402  (loads the extension, which is then importable as _tervane)


def _free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session", autouse=True)
def loopback_only():
    """Fails the session if anything changed the loopback settings behind our back."""
    os.environ.update(LOOPBACK_ENV)
    yield
    for key, value in LOOPBACK_ENV.items():
        assert os.environ.get(key) == value, key


@pytest.fixture
def pva_env(monkeypatch):
    """Fresh TCP and UDP ports for this test, exported for both servers and clients.

    Returns the complete environment, ready to hand to a subprocess.
    """
    tcp = _free_port(socket.SOCK_STREAM)
    udp = _free_port(socket.SOCK_DGRAM)
    ports = {
        "EPICS_PVA_SERVER_PORT": str(tcp),
        "EPICS_PVAS_SERVER_PORT": str(tcp),
        "EPICS_PVA_BROADCAST_PORT": str(udp),
        "EPICS_PVAS_BROADCAST_PORT": str(udp),
    }
    for key, value in {**LOOPBACK_ENV, **ports}.items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("EPICS_PVA_NAME_SERVERS", raising=False)
    env = dict(os.environ)
    env["TERVANE_TEST_TCP_PORT"] = str(tcp)
    env["TERVANE_TEST_UDP_PORT"] = str(udp)
    return env


def run_python(code, timeout=60, env=None, check=True):
    """Runs `code` in a fresh interpreter and returns the completed process.

    A hang (deadlock) fails the test instead of hanging the suite. With check=True a
    non-zero exit fails the test and shows both output streams.
    """
    env = dict(os.environ if env is None else env)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    try:
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"subprocess did not finish within {timeout}s (deadlock?)\n"
                    f"stdout:\n{exc.stdout}\nstderr:\n{exc.stderr}")
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess exited {proc.returncode}\nstdout:\n{proc.stdout}\n"
                    f"stderr:\n{proc.stderr}")
    return proc


@pytest.fixture
def run_py():
    return run_python
