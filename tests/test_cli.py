"""The tervane command line, run as a subprocess against a tervane server on loopback.

Each subcommand's success path, and for every subcommand a missing PV, a malformed value and
an unreachable address: one line on standard error, the right exit status, never a traceback.
"""
import json
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from tervane import data, nt, server

CODES = data.TypeCodeEnum


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tervane(*args, env, timeout=30):
    """Runs `python -m tervane ARGS...`; a hang fails the test."""
    try:
        return subprocess.run([sys.executable, "-m", "tervane", *args], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"tervane {' '.join(args)} did not finish within {timeout}s\n"
                    f"stdout:\n{exc.stdout}\nstderr:\n{exc.stderr}")


class Running:
    """A subcommand running in the background, its stdout lines read by a thread."""

    def __init__(self, *args, env):
        self.proc = subprocess.Popen([sys.executable, "-m", "tervane", *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, deadline=15.0):
        """The next line of output; fails the test after `deadline` seconds."""
        try:
            line = self.lines.get(timeout=deadline)
        except queue.Empty:
            line = None
        if line is None:
            status, err = self.stop()
            pytest.fail(f"no output line within {deadline}s (exit {status}); stderr: {err}")
        return line

    def stop(self, sig=None, timeout=15):
        """Sends `sig` (if given) and returns the exit status, the rest of stdout and stderr."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout)
        err = without_host_notes(self.proc.stderr.read())
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err

    def rest(self):
        """The lines printed after the last one read (call after stop())."""
        lines = []
        while (line := self.lines.get(timeout=5)) is not None:
            lines.append(line)
        return lines


# EPICS base notes on stderr when the host has no interface but loopback (as in the CI's
# private network namespace); it is the host's condition, not output of the command.
HOST_NOTES = {"osiLocalAddr(): only loopback found"}


def without_host_notes(text):
    return "".join(line for line in text.splitlines(keepends=True)
                   if line.rstrip("\n") not in HOST_NOTES)


def assert_ok(proc):
    assert proc.returncode == 0, proc.stderr
    assert without_host_notes(proc.stderr) == ""


def assert_one_line_error(proc, status, *fragments):
    assert proc.returncode == status, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr + proc.stdout
    lines = without_host_notes(proc.stderr).splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("tervane"), lines[0]
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])


class Served:
    """The PVs of the test server and the environment that reaches them."""

    def __init__(self, env):
        self.env = env
        self.address = f"127.0.0.1:{env['TERVANE_TEST_TCP_PORT']}"
        self.float_type = nt.NTScalar(CODES.Float64).build()
        self.pvs = {
            "t:float": server.SharedPV(nt=self.float_type, initial={"value": 1.5}),
            "t:wave": server.SharedPV(nt=nt.NTScalar(CODES.Float64A).build(),
                                      initial={"value": [1.0, 2.0]}),
            "t:text": server.SharedPV(nt=nt.NTScalar(CODES.String).build(),
                                      initial={"value": "hello"}),
            "t:enum": server.SharedPV(nt=nt.NTEnum().build(), initial={
                "value": {"index": 0, "choices": ["Off", "On", "Auto"]}}),
            "t:add": server.SharedPV(),
            "t:locked": server.SharedPV(nt=self.float_type, initial={"value": 0.0}),
        }
        self.pvs["t:add"].onRPC(self._add)
        self.pvs["t:locked"].onPut(lambda pv, op, value: op.error("read-only PV"))

    def _add(self, pv, op, request):
        if request.get("query.fail") is not None:
            op.error("refused on request")
            return
        reply = self.float_type.create()
        reply["value"] = request["query.a"].as_float() + request["query.b"].as_float()
        op.reply(reply)

    def post_float(self, number):
        update = self.float_type.create()
        update["value"] = number
        self.pvs["t:float"].post(update)


@pytest.fixture
def served(pva_env):
    pvs = Served(pva_env)
    srv = server.Server(provider=pvs.pvs)
    srv.start()
    try:
        yield pvs
    finally:
        srv.stop()


def unreachable_env(env):
    """Searches and discovery pings go to a loopback port where nothing listens."""
    port = str(free_port(socket.SOCK_DGRAM))
    return dict(env, EPICS_PVA_ADDR_LIST="127.0.0.1", EPICS_PVA_BROADCAST_PORT=port)


# --- success paths --------------------------------------------------------------------------

def test_get_prints_each_pv(served):
    proc = tervane("get", "t:float", "t:wave", "t:text", "t:enum", env=served.env)
    assert_ok(proc)
    assert proc.stdout.splitlines() == [
        "t:float 1.5", "t:wave [1.0, 2.0]", "t:text hello", "t:enum Off (index 0)"]


def test_get_json_prints_one_object_per_line(served):
    proc = tervane("get", "--json", "t:float", "t:enum", env=served.env)
    assert_ok(proc)
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [row["name"] for row in rows] == ["t:float", "t:enum"]
    assert rows[0]["value"]["value"] == 1.5
    assert rows[1]["value"]["value"] == {"index": 0, "choices": ["Off", "On", "Auto"]}


def test_get_reports_the_missing_one_and_prints_the_others(served):
    proc = tervane("get", "--timeout", "1", "t:float", "t:nope", env=served.env)
    assert proc.stdout.splitlines() == ["t:float 1.5"]
    assert_one_line_error(proc, 1, "t:nope")


@pytest.mark.parametrize("name, value, shown", [
    ("t:float", "2.25", "t:float 2.25"),
    ("t:float", '{"value": 7}', "t:float 7.0"),
    ("t:wave", "[0.5, 1.5, 2.5]", "t:wave [0.5, 1.5, 2.5]"),
    ("t:text", "plain words", "t:text plain words"),
    ("t:text", '"42"', "t:text 42"),
    ("t:enum", "Auto", "t:enum Auto (index 2)"),
    ("t:enum", "1", "t:enum On (index 1)"),
])
def test_put_writes_and_prints_the_value_read_back(served, name, value, shown):
    proc = tervane("put", name, value, env=served.env)
    assert_ok(proc)
    assert proc.stdout.splitlines() == [shown]
    again = tervane("get", name, env=served.env)
    assert again.stdout.splitlines() == [shown]


def test_put_refused_by_the_server_is_a_remote_error(served):
    proc = tervane("put", "t:locked", "1", env=served.env)
    assert_one_line_error(proc, 1, "t:locked", "remote error", "read-only PV")


def test_monitor_prints_connection_and_updates_until_count(served):
    monitor = Running("monitor", "--count", "2", "t:float", env=served.env)
    assert monitor.line() == "t:float connected"
    assert monitor.line() == "t:float 1.5"
    served.post_float(4.5)
    assert monitor.line() == "t:float 4.5"
    assert monitor.stop() == (0, "")
    assert monitor.rest() == []


def test_monitor_json_and_ctrl_c(served):
    monitor = Running("monitor", "--json", "t:float", "t:enum", env=served.env)
    lines = [json.loads(monitor.line()) for _ in range(4)]
    assert {(row["name"], row.get("event")) for row in lines} == {
        ("t:float", "connected"), ("t:enum", "connected"), ("t:float", None), ("t:enum", None)}
    assert monitor.stop(signal.SIGINT) == (0, "")


def test_rpc_calls_with_arguments(served):
    proc = tervane("rpc", "t:add", "a=1", "b=2.5", env=served.env)
    assert_ok(proc)
    assert proc.stdout.splitlines() == ["t:add 3.5"]
    proc = tervane("rpc", "--json", "t:add", "a=2", "b=2", env=served.env)
    assert json.loads(proc.stdout)["value"]["value"] == 4.0


def test_rpc_error_from_the_server_is_a_remote_error(served):
    proc = tervane("rpc", "t:add", "a=1", "b=1", "fail=yes", env=served.env)
    assert_one_line_error(proc, 1, "t:add", "remote error", "refused on request")


def test_list_prints_the_channels_of_a_server(served):
    proc = tervane("list", served.address, env=served.env)
    assert_ok(proc)
    assert set(served.pvs) <= set(proc.stdout.splitlines())
    proc = tervane("list", "--json", served.address, env=served.env)
    row = json.loads(proc.stdout)
    assert row["server"] == served.address and set(served.pvs) <= set(row["channels"])


def test_list_without_address_lists_every_discovered_server(served):
    proc = tervane("list", "--timeout", "1", env=served.env)
    assert_ok(proc)
    assert {f"{served.address} {name}" for name in served.pvs} <= set(proc.stdout.splitlines())


def test_discover_finds_the_server(served):
    proc = tervane("discover", "--timeout", "1", env=served.env)
    assert_ok(proc)
    assert any(line.startswith(f"{served.address} online") for line in proc.stdout.splitlines())
    proc = tervane("discover", "--json", "--timeout", "1", env=served.env)
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert {"server": served.address, "event": "online"}.items() <= rows[0].items()


def test_serve_publishes_mailbox_pvs_until_ctrl_c(pva_env):
    serve = Running("serve", "x=1.5", "n=3", 's="hi"', "arr=[1.5, 2]",
                    'e={"index": 1, "choices": ["a", "b"]}', env=pva_env)
    try:
        assert serve.line() == "serving arr, e, n, s, x"
        got = tervane("get", "x", "n", "s", "arr", "e", env=pva_env)
        assert got.stdout.splitlines() == ["x 1.5", "n 3", "s hi", "arr [1.5, 2.0]",
                                           "e b (index 1)"]
        assert_ok(tervane("put", "x", "2.5", env=pva_env))
        assert serve.line() == "x 2.5"
        assert tervane("get", "x", env=pva_env).stdout == "x 2.5\n"
    finally:
        status, err = serve.stop(signal.SIGINT)
    assert (status, err) == (0, "")


def test_serve_timeout_ends_serving(pva_env):
    proc = tervane("serve", "--json", "--timeout", "0.5", "x=1", env=pva_env)
    assert_ok(proc)
    assert json.loads(proc.stdout) == {"event": "serving", "names": ["x"]}


def test_console_script_entry_runs_the_command_line(served):
    # What the `tervane` script declared in the project metadata does.
    code = "import sys; from tervane.__main__ import main; sys.exit(main())"
    proc = subprocess.run([sys.executable, "-c", code, "get", "t:text"], env=served.env,
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout) == (0, "t:text hello\n")


@pytest.mark.parametrize("args", [[], ["--help"], ["get", "--help"]])
def test_help_and_missing_command(pva_env, args):
    proc = tervane(*args, env=pva_env)
    if args:
        assert proc.returncode == 0 and "usage:" in proc.stdout
    else:
        assert_one_line_error(proc, 2, "COMMAND")


# --- bad input: missing PV, malformed value, unreachable address ----------------------------

T = "--timeout"

MISSING = {
    "get": (["get", T, "1", "t:nope"], "t:nope"),
    "put": (["put", T, "1", "t:nope", "1"], "t:nope"),
    "monitor": (["monitor", T, "1", "t:nope"], "t:nope"),
    "rpc": (["rpc", T, "1", "t:nope", "a=1"], "t:nope"),
    # No PV without a server: discovery finds none to list or to print.
    "list": (["list", T, "1"], "no server"),
    "discover": (["discover", T, "1"], "no server"),
}


@pytest.mark.parametrize("command", sorted(MISSING))
def test_missing_pv_is_a_one_line_remote_failure(served, pva_env, command):
    args, fragment = MISSING[command]
    env = served.env if command not in ("list", "discover") else unreachable_env(pva_env)
    assert_one_line_error(tervane(*args, env=env), 1, fragment)


def test_serve_without_pvs_is_a_usage_error(pva_env):
    assert_one_line_error(tervane("serve", env=pva_env), 2, "NAME=JSON")


MALFORMED = [
    (["get", ""], "PV name"),
    (["get", T, "soon", "t:float"], "soon"),
    (["put", "t:float", "abc"], "t:float"),
    (["put", "t:float", "null"], "t:float"),
    (["put", "t:wave", '[1, "x"]'], "t:wave"),
    (["put", "t:enum", "Sometimes"], "t:enum"),
    (["put", "t:enum", "1.5"], "t:enum"),
    (["put", "t:enum", "3"], "t:enum"),
    (["put", "t:float", '{"nofield": 1}'], "t:float"),
    (["monitor", "--count", "0", "t:float"], "count"),
    (["monitor", T, "-1", "t:float"], "-1"),
    (["rpc", "t:add", "a"], "'a'"),
    (["rpc", "t:add", "a=[1, 2]"], "a=[1, 2]"),
    (["rpc", "t:add", f"a={2**64}"], "64-bit"),
    (["list", "not an address"], "not an address"),
    (["list", "127.0.0.1:70000"], "127.0.0.1:70000"),
    (["discover", T, "0"], "positive"),
    (["serve", "x={bad"], "x"),
    (["serve", "x=null"], "x"),
    (["serve", "novalue"], "novalue"),
    (["serve", 'x=[1, "a"]'], "x"),
    (["serve", "x=1", "x=2"], "twice"),
]


@pytest.mark.parametrize("args, fragment", MALFORMED, ids=[" ".join(a) for a, _ in MALFORMED])
def test_malformed_value_is_a_one_line_usage_error(served, args, fragment):
    assert_one_line_error(tervane(*args, env=served.env), 2, fragment)


def test_malformed_put_writes_nothing(served):
    tervane("put", "t:float", "abc", env=served.env)
    assert tervane("get", "t:float", env=served.env).stdout == "t:float 1.5\n"


UNREACHABLE = {
    "get": (["get", T, "1", "t:float"], "t:float"),
    "put": (["put", T, "1", "t:float", "2"], "t:float"),
    "monitor": (["monitor", T, "1", "t:float"], "t:float"),
    "rpc": (["rpc", T, "1", "t:add", "a=1", "b=2"], "t:add"),
    "list": (["list", T, "1", "127.0.0.1:{closed}"], "127.0.0.1:"),
    "discover": (["discover", T, "1"], "no server"),
}


@pytest.mark.parametrize("command", sorted(UNREACHABLE))
def test_unreachable_address_is_a_one_line_remote_failure(served, command):
    """Searches go to a loopback port where nothing listens (the server is elsewhere)."""
    args, fragment = UNREACHABLE[command]
    args = [a.format(closed=free_port(socket.SOCK_STREAM)) for a in args]
    assert_one_line_error(tervane(*args, env=unreachable_env(served.env)), 1, fragment)


def test_unreachable_server_address_for_list_is_reported_at_once(served):
    closed = free_port(socket.SOCK_STREAM)
    started = time.monotonic()
    proc = tervane("list", f"127.0.0.1:{closed}", env=served.env)
    assert_one_line_error(proc, 1, f"127.0.0.1:{closed}", "refused")
    assert time.monotonic() - started < 4.0  # not the 5 s reply timeout


def test_serve_on_an_address_in_use_is_a_one_line_failure(pva_env):
    with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        tcp.bind(("127.0.0.1", 0))
        tcp.listen()
        udp.bind(("127.0.0.1", 0))
        env = dict(pva_env, EPICS_PVAS_SERVER_PORT=str(tcp.getsockname()[1]),
                   EPICS_PVAS_BROADCAST_PORT=str(udp.getsockname()[1]))
        proc = tervane("serve", "--timeout", "1", "x=1", env=env)
    assert_one_line_error(proc, 1, "x", "in use")
