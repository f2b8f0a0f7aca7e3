"""The interpreter version predicate of the module entry, checked natively."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "native"))
import build  # noqa: E402

CASES = [
    ("3.10.0", True),
    ("3.10.13+", True),
    ("3.10.12 (main, Jun 11 2023) [GCC 12.2.0]", True),
    ("3.10", True),
    ("3.100", False),
    ("3.101.1", False),
    ("3.9", False),
    ("3.9.18", False),
    ("3.11.4", False),
    ("3.1", False),
    ("", False),
]


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    return build.compile_program(os.path.join(build.HERE, "version_check_test.cpp"),
                                 str(tmp_path_factory.mktemp("vc")))


def test_version_predicate(checker):
    args = [f"{v}={int(ok)}" for v, ok in CASES]
    proc = subprocess.run([checker, *args], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout


def test_running_interpreter_is_accepted():
    import _tervane

    assert sys.version_info[:2] == (3, 10)
    assert _tervane.pvxs_version()
