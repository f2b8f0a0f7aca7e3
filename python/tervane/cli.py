"""The ``tervane`` command-line tool: get, put, monitor, rpc, list, discover and serve PVs.

Every subcommand takes ``--timeout`` and ``--json`` (one JSON object per line on standard
output). Exit status: 0 on success, 1 on a remote error or a timeout, 2 on a usage error.
Errors are one line on standard error, naming the PV and, where it is known, the server.
"""
import argparse
import asyncio
import json
import math
import os
import re
import signal
import sys

from tervane import _values, client, data, nt, server
from tervane._values import plain, render

EXIT_OK = 0
EXIT_REMOTE = 1
EXIT_USAGE = 2

DEFAULT_TIMEOUT = 5.0
DISCOVER_TIMEOUT = 2.0
DEFAULT_SERVER_PORT = 5075
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


class UsageError(Exception):
    """Bad input from the command line: exit status 2."""


class Failure(Exception):
    """A remote error, a timeout or a local failure to do the work: exit status 1."""


def one_line(text):
    """Squashes an error text onto one line."""
    return " ".join(str(text).split()) or "(no message)"


def describe(exc):
    return one_line(f"{type(exc).__name__}: {exc}")


# ---------------------------------------------------------------------------------------------
# Output


class Output:
    """Writes results as readable text or as one JSON object per line, flushing each line."""

    def __init__(self, as_json):
        self.as_json = as_json

    def emit(self, text, obj):
        line = json.dumps(plain(obj), sort_keys=False) if self.as_json else text
        print(line, flush=True)

    def value(self, name, value, **extra):
        self.emit(f"{name} {render(value)}", {"name": name, **extra, "value": value})

    def event(self, name, event, **extra):
        self.emit(f"{name} {event}", {"name": name, **extra, "event": event})


def warn(command, text):
    print(f"tervane {command}: {one_line(text)}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Parsing of values given on the command line


def parse_json_or_scalar(text):
    """VALUE is JSON when it parses as JSON, otherwise the plain string itself."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def parse_assignment(text, what):
    """Splits KEY=VALUE; the key must not be empty."""
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise UsageError(f"{what} {text!r} is not of the form NAME=VALUE")
    return key.strip(), value


def rpc_argument(key, text):
    """An RPC argument must be an integer, a real number or a string."""
    value = parse_json_or_scalar(text)
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        if not INT64_MIN <= value <= INT64_MAX:
            raise UsageError(f"RPC argument {key}={text} does not fit a signed 64-bit integer")
        return value
    if isinstance(value, (float, str)):
        return value
    raise UsageError(f"RPC argument {key}={text} must be a number or a string")


_ADDRESS = re.compile(r"^(?P<host>[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:(?P<port>[0-9]{1,5}))?$")


def server_address(text):
    """Checks HOST[:PORT]; the address is handed on unchanged."""
    match = _ADDRESS.match(text.strip())
    if not match or (match.group("port") and not 0 < int(match.group("port")) < 65536):
        raise UsageError(f"{text!r} is not a server address of the form HOST[:PORT]")
    return text.strip()


def put_payload(name, current, parsed):
    """Turns the VALUE of ``put`` into the dictionary that is sent, given the PV's current value.

    A JSON object is sent as it is. Anything else is written to the field ``value``; for an
    enumeration (``value.index`` and ``value.choices``) an integer is the index and a string
    must be one of the choices.
    """
    if isinstance(parsed, dict):
        return parsed
    if parsed is None:
        raise UsageError(f"PV {name}: cannot write null")
    fields = current.as_py()
    if not isinstance(fields, dict) or "value" not in fields:
        raise UsageError(f"PV {name} has no field 'value': give VALUE as a JSON object")
    target = fields["value"]
    if _values.is_enum(target):
        choices = list(target["choices"])
        if isinstance(parsed, bool) or not isinstance(parsed, (int, str)):
            raise UsageError(f"PV {name} is an enumeration: give an index or one of {choices}")
        if isinstance(parsed, str):
            if parsed not in choices:
                raise UsageError(f"PV {name}: {parsed!r} is not one of the choices {choices}")
            parsed = choices.index(parsed)
        elif choices and not 0 <= parsed < len(choices):
            raise UsageError(f"PV {name}: index {parsed} is not one of 0 to {len(choices) - 1}")
        return {"value": {"index": parsed}}
    return {"value": parsed}


# ---------------------------------------------------------------------------------------------
# Requests


async def answer(future, timeout, what):
    """Awaits a request future; a timeout cancels the request."""
    try:
        return await asyncio.wait_for(future, timeout)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: no reply within {timeout:g} s") from None
    except Exception as exc:  # RemoteError, or a RuntimeError made by the client
        if isinstance(exc, client.RemoteError):
            raise Failure(f"{what}: remote error: {exc}") from None
        raise Failure(f"{what}: {describe(exc)}") from None


async def cmd_get(args, out, ctx):
    results = await asyncio.gather(
        *(answer(ctx.get(name), args.timeout, f"PV {name}") for name in args.names),
        return_exceptions=True)
    status = EXIT_OK
    for name, result in zip(args.names, results):
        if isinstance(result, Failure):
            warn("get", result)
            status = EXIT_REMOTE
        elif isinstance(result, BaseException):
            raise result
        else:
            out.value(name, result)
    return status


async def cmd_put(args, out, ctx):
    name = args.name
    parsed = parse_json_or_scalar(args.value)
    current = await answer(ctx.get(name), args.timeout, f"PV {name}")
    payload = put_payload(name, current, parsed)
    trial = current.cloneEmpty()
    try:
        trial.assign(payload)
    except Exception as exc:
        raise UsageError(f"PV {name}: cannot write {args.value!r}: {describe(exc)}") from None
    await answer(ctx.put(name, payload), args.timeout, f"PV {name}")
    readback = await answer(ctx.get(name), args.timeout, f"PV {name}")
    out.value(name, readback)
    return EXIT_OK


async def cmd_rpc(args, out, ctx):
    kwargs = {}
    for item in args.arguments:
        key, text = parse_assignment(item, "RPC argument")
        kwargs[key] = rpc_argument(key, text)
    try:
        future = ctx.rpc(args.name, **kwargs)
    except RuntimeError as exc:
        raise UsageError(f"PV {args.name}: {describe(exc)}") from None
    reply = await answer(future, args.timeout, f"PV {args.name}")
    out.value(args.name, reply)
    return EXIT_OK


async def discover_servers(ctx, timeout, report=None):
    """Collects the servers that answer a discovery ping or beacon within `timeout` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    found = {}
    operation = ctx.discover()
    try:
        while True:
            remaining = deadline - loop.time()
            if remaining <= 0:
                break
            try:
                entry = await asyncio.wait_for(operation.pop(), remaining)
            except asyncio.TimeoutError:
                break
            online = entry.event == client.EventTypeEnum.Online
            if online and entry.server in found:
                continue
            if online:
                found[entry.server] = entry
            if report is not None:
                report(entry)
    finally:
        operation.cancel()
    return list(found)


async def reachable(address, timeout):
    """Fails at once, with the reason, when nothing accepts a connection at `address`.

    Without this check the client would retry the connection until the timeout.
    """
    host, _, port = address.partition(":")
    port = port or os.environ.get("EPICS_PVA_SERVER_PORT") or DEFAULT_SERVER_PORT
    try:
        _, writer = await asyncio.wait_for(
            asyncio.open_connection(host, int(port)), timeout)
    except asyncio.TimeoutError:
        raise Failure(f"server {address}: no connection within {timeout:g} s") from None
    except OSError as exc:
        reason = os.strerror(exc.errno) if exc.errno else describe(exc)
        raise Failure(f"server {address}: {reason}") from None
    writer.close()
    await writer.wait_closed()


async def cmd_list(args, out, ctx):
    if args.address is not None:
        servers = [server_address(args.address)]
        await reachable(servers[0], args.timeout)
    else:
        servers = await discover_servers(ctx, min(args.timeout, DISCOVER_TIMEOUT))
        if not servers:
            raise Failure(f"no server answered discovery within "
                          f"{min(args.timeout, DISCOVER_TIMEOUT):g} s")
    status = EXIT_OK
    for address in servers:
        try:
            reply = await answer(ctx.list(address), args.timeout, f"server {address}")
        except Failure as exc:
            warn("list", exc)
            status = EXIT_REMOTE
            continue
        channels = _values.channel_names(reply)
        if out.as_json:
            out.emit("", {"server": address, "channels": channels})
        else:
            for channel in channels:
                print(channel if args.address is not None else f"{address} {channel}", flush=True)
    return status


async def cmd_discover(args, out, ctx):
    def report(entry):
        event = "online" if entry.event == client.EventTypeEnum.Online else "timeout"
        out.emit(f"{entry.server} {event} (peer {entry.peer}, {entry.proto}, "
                 f"version {entry.peerVersion})",
                 {"server": entry.server, "event": event, "peer": entry.peer,
                  "proto": entry.proto, "peerVersion": entry.peerVersion})

    servers = await discover_servers(ctx, args.timeout, report)
    if not servers:
        raise Failure(f"no server answered discovery within {args.timeout:g} s")
    return EXIT_OK


class _Stop:
    """Ends a long-running subcommand on SIGINT or SIGTERM, or after an optional time."""

    def __init__(self):
        self.event = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self.event.set)

    async def wait(self, timeout=None):
        try:
            await asyncio.wait_for(self.event.wait(), timeout)
        except asyncio.TimeoutError:
            pass


async def watch(ctx, name, args, out):
    """Prints the updates and connection events of one PV; returns its exit status."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + args.timeout
    subscription = ctx.monitor(name, False, False)
    connected = False
    updates = 0
    try:
        while args.count is None or updates < args.count:
            wait = None if connected else max(0.0, deadline - loop.time())
            try:
                entry = await asyncio.wait_for(subscription.pop(), wait)
            except asyncio.TimeoutError:
                warn("monitor", f"PV {name}: not connected within {args.timeout:g} s")
                return EXIT_REMOTE
            if isinstance(entry, client.Connected):
                connected = True
                out.event(name, "connected")
            elif isinstance(entry, client.Disconnected):
                out.event(name, "disconnected")
            elif isinstance(entry, client.Finished):
                out.event(name, "finished")
                return EXIT_OK
            elif isinstance(entry, client.RemoteError):
                warn("monitor", f"PV {name}: remote error: {entry}")
                return EXIT_REMOTE
            elif isinstance(entry, BaseException):
                warn("monitor", f"PV {name}: {describe(entry)}")
                return EXIT_REMOTE
            else:
                connected = True
                updates += 1
                out.value(name, entry)
        return EXIT_OK
    finally:
        subscription.cancel()


async def cmd_monitor(args, out, ctx):
    stop = asyncio.ensure_future(_Stop().wait())
    watchers = [asyncio.ensure_future(watch(ctx, name, args, out)) for name in args.names]
    pending = set(watchers)
    while pending and not stop.done():
        done, pending = await asyncio.wait(pending | {stop}, return_when=asyncio.FIRST_COMPLETED)
        pending.discard(stop)
    stop.cancel()
    for task in pending:
        task.cancel()
    status = EXIT_OK
    for result in await asyncio.gather(*watchers, stop, return_exceptions=True):
        if isinstance(result, int):
            status = max(status, result)
        elif result is not None and not isinstance(result, asyncio.CancelledError):
            raise result
    return status


def serve_definition(name, text):
    """The type and initial content of a mailbox PV given as NAME=JSON."""
    try:
        value = json.loads(text)
    except ValueError:
        raise UsageError(f"PV {name}: {text!r} is not valid JSON") from None
    codes = data.TypeCodeEnum
    if isinstance(value, dict):
        if set(value) == {"index", "choices"} and isinstance(value["choices"], list):
            return nt.NTEnum().build(), {"value": value}
        raise UsageError(f"PV {name}: a JSON object must be an enumeration "
                         '{"index": N, "choices": [...]}')
    if isinstance(value, list):
        if all(isinstance(v, str) for v in value) and value:
            code = codes.StringA
        elif all(isinstance(v, int) for v in value) and value:
            code = codes.Int64A
        elif all(isinstance(v, (int, float)) and not isinstance(v, str) for v in value):
            code = codes.Float64A
        else:
            raise UsageError(f"PV {name}: array elements must be all numbers or all strings")
        return nt.NTScalar(code).build(), {"value": value}
    if isinstance(value, bool):
        return nt.NTScalar(codes.Bool).build(), {"value": int(value)}
    if isinstance(value, int):
        if not INT64_MIN <= value <= INT64_MAX:
            raise UsageError(f"PV {name}: {text} does not fit a signed 64-bit integer")
        return nt.NTScalar(codes.Int64).build(), {"value": value}
    if isinstance(value, float):
        return nt.NTScalar(codes.Float64).build(), {"value": value}
    if isinstance(value, str):
        return nt.NTScalar(codes.String).build(), {"value": value}
    raise UsageError(f"PV {name}: cannot serve null")


def _logging_put_handler(name, out):
    """A PUT handler that posts the new value, like a mailbox, and prints it."""

    def on_put(pv, op, value):
        # Runs on a PVXS thread. Failures become the client's error reply, not a traceback.
        try:
            pv.post(value)
        except Exception as exc:
            op.error(describe(exc))
            return
        op.reply()
        try:
            out.value(name, value, event="put")
        except (OSError, ValueError):
            pass  # standard output is gone (a closed pipe); keep serving

    return on_put


async def cmd_serve(args, out, ctx):
    definitions = {}
    for item in args.pvs:
        name, text = parse_assignment(item, "PV")
        if name in definitions:
            raise UsageError(f"PV {name} is given twice")
        definitions[name] = serve_definition(name, text)
    pvs = {}
    for name, (typedef, initial) in definitions.items():
        try:
            pv = server.SharedPV(nt=typedef, initial=initial)
        except Exception as exc:
            raise UsageError(f"PV {name}: {describe(exc)}") from None
        pv.onPut(_logging_put_handler(name, out))
        pvs[name] = pv
    stop = _Stop()
    try:
        srv = server.Server(provider=pvs)
        srv.start()
    except Exception as exc:
        raise Failure(f"cannot start the server for {', '.join(pvs)}: {describe(exc)}") from None
    try:
        out.emit(f"serving {', '.join(sorted(pvs))}", {"event": "serving", "names": sorted(pvs)})
        await stop.wait(args.timeout)
    finally:
        srv.stop()
    return EXIT_OK


# ---------------------------------------------------------------------------------------------
# Command line


def positive_seconds(text):
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number of seconds {text!r}") from None
    if not (math.isfinite(seconds) and seconds > 0):
        raise argparse.ArgumentTypeError(f"the number of seconds must be positive, not {text!r}")
    return seconds


def positive_count(text):
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid count {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"the count must be at least 1, not {text!r}")
    return count


def pv_name(text):
    if not text.strip():
        raise argparse.ArgumentTypeError("a PV name must not be empty")
    return text


class _Parser(argparse.ArgumentParser):
    """argparse with usage errors on one line and exit status 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {one_line(message)} (see --help)\n")


COMMANDS = {
    "get": (cmd_get, "read each PV"),
    "put": (cmd_put, "write a PV; VALUE is JSON or a plain scalar"),
    "monitor": (cmd_monitor, "print updates and connection events"),
    "rpc": (cmd_rpc, "call a PV with arguments"),
    "list": (cmd_list, "list a server's channels"),
    "discover": (cmd_discover, "print the servers found"),
    "serve": (cmd_serve, "publish mailbox PVs until Ctrl-C"),
}


def build_parser():
    parser = _Parser(prog="tervane", description="PVAccess command-line tools (tervane).",
                     epilog="Exit status: 0 success, 1 remote error or timeout, 2 usage error.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def command(name, timeout_help, default_timeout=DEFAULT_TIMEOUT):
        p = sub.add_parser(name, help=COMMANDS[name][1], description=COMMANDS[name][1] + ".")
        p.add_argument("--timeout", type=positive_seconds, default=default_timeout,
                       metavar="S", help=timeout_help)
        p.add_argument("--json", action="store_true",
                       help="print one JSON object per line")
        return p

    p = command("get", "seconds to wait for each reply (default %(default)s)")
    p.add_argument("names", nargs="+", type=pv_name, metavar="NAME")

    p = command("put", "seconds to wait for each reply (default %(default)s)")
    p.add_argument("name", type=pv_name, metavar="NAME")
    p.add_argument("value", metavar="VALUE",
                   help="JSON (an object writes several fields) or a plain scalar; "
                        "an enumeration takes an index or a choice")

    p = command("monitor", "seconds to wait for the first connection (default %(default)s)")
    p.add_argument("names", nargs="+", type=pv_name, metavar="NAME")
    p.add_argument("--count", type=positive_count, metavar="N",
                   help="stop after N updates of each PV (default: run until Ctrl-C)")

    p = command("rpc", "seconds to wait for the reply (default %(default)s)")
    p.add_argument("name", type=pv_name, metavar="NAME")
    p.add_argument("arguments", nargs="*", metavar="key=value",
                   help="arguments; a value is a JSON number or else a string")

    p = command("list", "seconds to wait for each reply (default %(default)s); without "
                "ADDRESS, servers are first discovered for at most "
                f"{DISCOVER_TIMEOUT:g} s")
    p.add_argument("address", nargs="?", metavar="ADDRESS",
                   help="server address HOST[:PORT] (default: every server discovered)")

    command("discover", "seconds to listen for servers (default %(default)s)",
            DISCOVER_TIMEOUT)

    p = command("serve", "stop serving after S seconds (default: until Ctrl-C)", None)
    p.add_argument("pvs", nargs="+", metavar="NAME=JSON",
                   help='initial value: a number, a string, an array, or '
                        '{"index": N, "choices": [...]} for an enumeration')
    return parser


async def _run(args):
    out = Output(args.json)
    ctx = client.Context()
    try:
        return await COMMANDS[args.command][0](args, out, ctx)
    finally:
        ctx.close()


def main(argv=None):
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    try:
        return asyncio.run(_run(args))
    except UsageError as exc:
        warn(args.command, exc)
        return EXIT_USAGE
    except Failure as exc:
        warn(args.command, exc)
        return EXIT_REMOTE
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (`tervane monitor ... | head`): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_REMOTE
    except Exception as exc:  # never a traceback: one line and a failure status
        warn(args.command, describe(exc))
        return EXIT_REMOTE
