"""The subprocess harness that guards deadlock tests must notice a hang and a crash."""
import pytest

from conftest import run_python


def test_hanging_subprocess_fails_the_test():
    with pytest.raises(pytest.fail.Exception, match="did not finish within 2s"):
        run_python("import time; time.sleep(60)", timeout=2)


def test_crashing_subprocess_fails_the_test():
    with pytest.raises(pytest.fail.Exception, match="exited -6"):
        run_python("import os; os.abort()", timeout=20)


def test_loopback_environment_is_pinned(pva_env):
    assert pva_env["EPICS_PVA_AUTO_ADDR_LIST"] == "NO"
    assert pva_env["EPICS_PVA_ADDR_LIST"] == "127.0.0.1"
    assert pva_env["EPICS_PVAS_INTF_ADDR_LIST"] == "127.0.0.1"
    assert "EPICS_PVA_NAME_SERVERS" not in pva_env
    assert pva_env["EPICS_PVA_SERVER_PORT"] == pva_env["EPICS_PVAS_SERVER_PORT"]
