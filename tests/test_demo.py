"""The demonstration job (README command 1) runs to exit 0 on loopback within 10 s."""
import os
import re
import subprocess
import sys

import pytest

STEPS = [
    r"^server +PVXS .*serving demo:counter, demo:waveform, demo:mode, demo:add on 127\.0\.0\.1:(\d+)$",
    r"^get +demo:waveform = \[1\.0, 2\.0, 3\.0\]$",
    r"^get +demo:mode = Off \(index 0\)$",
    r"^put +demo:waveform <- .*; read back \[0\.5, 1\.5, 2\.5, 3\.5\]$",
    r"^put +demo:mode <- index 2; read back Auto \(index 2\)$",
    r"^monitor +demo:counter update 1: \d+$",
    r"^monitor +demo:counter update 2: \d+$",
    r"^monitor +demo:counter update 3: \d+$",
    r"^rpc +demo:add\(a=2, b=3\.5\) -> 5\.5$",
    r"^list +127\.0\.0\.1:(\d+) -> demo:add, demo:counter, demo:mode, demo:waveform$",
    r"^discover +127\.0\.0\.1:(\d+) online ",
    r"^done +all steps worked in [\d.]+ s$",
]


def run_demo(env, timeout=10):
    env = dict(env, PYTHONFAULTHANDLER="1")
    try:
        return subprocess.run([sys.executable, "-m", "tervane.demo"], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the demo did not finish within {timeout}s\n{exc.stdout}\n{exc.stderr}")


def test_demo_runs_every_step_on_its_own_loopback_ports():
    # No EPICS_PVA* variable at all: the demo pins itself to loopback and picks free ports.
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_PVA")}
    proc = run_demo(env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == len(STEPS), proc.stdout
    ports = set()
    for pattern, line in zip(STEPS, lines):
        match = re.match(pattern, line)
        assert match, (pattern, line)
        ports.update(match.groups())
    assert len(ports) == 1  # served, listed and discovered at the same address
    assert "Traceback" not in proc.stderr


def test_demo_keeps_the_users_settings(pva_env):
    # With EPICS_PVA* set, the demo uses them as they are (here: the test's loopback ports).
    proc = run_demo(pva_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"127.0.0.1:{pva_env['TERVANE_TEST_TCP_PORT']}" in proc.stdout.splitlines()[0]


def test_pin_to_loopback_leaves_a_user_configuration_alone(monkeypatch):
    from tervane import demo

    monkeypatch.setenv("EPICS_PVA_ADDR_LIST", "127.0.0.1")
    monkeypatch.delenv("EPICS_PVA_AUTO_ADDR_LIST", raising=False)
    assert demo.pin_to_loopback() is False
    assert "EPICS_PVA_AUTO_ADDR_LIST" not in os.environ
