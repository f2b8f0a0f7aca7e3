"""The installed extension: where it sits, what it links, and what it requires."""
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys

import pytest

import tervane

EXT = tervane._tervane.__file__
INSTALLED = os.path.basename(os.path.dirname(os.path.dirname(EXT))) == "site-packages"


def dynamic_section(path):
    readelf = shutil.which("readelf")
    if not readelf:
        pytest.skip("readelf is not available")
    return subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout


@pytest.mark.skipif(not INSTALLED, reason="extension is not installed in site-packages")
def test_run_paths_point_beside_the_package():
    section = dynamic_section(EXT)
    paths = re.search(r"R(?:UN)?PATH\)\s+Library r(?:un)?path: \[(.*)\]", section).group(1)
    assert paths.split(":") == ["$ORIGIN/../pvxslibs/lib", "$ORIGIN/../epicscorelibs/lib"]


def test_links_pvxs_libcom_and_libevent():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic_section(EXT))
    for lib in ("libpvxs.so", "libCom.so", "libevent_core.so"):
        assert any(n.startswith(lib) for n in needed), (lib, needed)


def test_import_from_outside_the_checkout(tmp_path):
    env = dict(os.environ)
    proc = subprocess.run(
        [sys.executable, "-c",
         "import tervane, _tervane; from tervane.client import Context; "
         "assert Context is _tervane.client.Context; print(tervane.pvxs_version())"],
        cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "1.5." in proc.stdout


@pytest.mark.skipif(not INSTALLED, reason="extension is not installed in site-packages")
def test_requires_the_pvxslibs_abi_range():
    import pvxslibs.version

    def norm(req):
        return re.sub(r"\s+|^pvxslibs", "", req.strip()).split(",")

    wanted = sorted(norm(pvxslibs.version.abi_requires()))
    reqs = [sorted(norm(r)) for r in importlib.metadata.requires("tervane") or []
            if r.startswith("pvxslibs")]
    assert reqs == [wanted]
