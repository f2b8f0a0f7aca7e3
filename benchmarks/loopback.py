"""Loopback-only PVAccess settings with fresh ports, shared by the benchmarks."""
import os
import socket

# The same settings the demo applies to itself.
from tervane.demo import LOOPBACK as LOOPBACK_ENV


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_env():
    """A copy of the environment that keeps PVAccess on 127.0.0.1, with fresh ports."""
    tcp, udp = str(free_port(socket.SOCK_STREAM)), str(free_port(socket.SOCK_DGRAM))
    env = dict(os.environ, **LOOPBACK_ENV)
    env.pop("EPICS_PVA_NAME_SERVERS", None)
    env.update(EPICS_PVA_SERVER_PORT=tcp, EPICS_PVAS_SERVER_PORT=tcp,
               EPICS_PVA_BROADCAST_PORT=udp, EPICS_PVAS_BROADCAST_PORT=udp)
    return env
