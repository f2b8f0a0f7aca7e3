"""Fixtures and builders shared by the server tests.

Test modules import the fixtures they use by name (`from server_support import peer`).
"""
import os
import textwrap
import time

import pytest

from peer_client import PeerClient
from tervane import data, nt, server

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def peer(pva_env):
    """A p4p client in its own process, on this test's ports."""
    with PeerClient(env=pva_env) as client:
        yield client


def scalar_type(code=data.TypeCodeEnum.Float64):
    return nt.NTScalar(code).build()


def scalar_pv(initial=0.0, code=data.TypeCodeEnum.Float64):
    return server.SharedPV(nt=scalar_type(code), initial={"value": initial})


def posting_put(pv, op, value):
    """onPut handler that makes the received value current and completes the put."""
    pv.post(value)
    op.reply()


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def in_subprocess(body):
    """Code for run_py: `body` with the p4p peer and these helpers importable."""
    prologue = f"""
import sys, time, threading
sys.path.insert(0, {TESTS_DIR!r})
from peer_client import PeerClient
from server_support import scalar_pv, scalar_type, posting_put
from tervane import server
"""
    return prologue + textwrap.dedent(body)
