"""Compiles the native test programs and the test-only extension on demand."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))


def compiler():
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx:
        pytest.skip("no C++ compiler")
    return cxx


def compile_program(source, out_dir):
    out = os.path.join(out_dir, os.path.splitext(os.path.basename(source))[0])
    subprocess.run(
        [compiler(), "-std=c++17", "-O1", "-I", os.path.join(ROOT, "src"), source, "-o", out],
        check=True,
    )
    return out


def compile_extension(source, name, out_dir):
    """Builds a pybind11 extension from `source` that includes the project's bridge header.

    The bridge header does not touch PVXS, so the extension needs neither its headers nor
    its libraries."""
    pybind11 = pytest.importorskip("pybind11")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    out = os.path.join(out_dir, name + suffix)
    cmd = [
        compiler(), "-std=c++17", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
        "-I", os.path.join(ROOT, "src"),
        "-I", pybind11.get_include(),
        "-I", sysconfig.get_paths()["include"],
        source, "-o", out,
    ]
    subprocess.run(cmd, check=True)
    return out
