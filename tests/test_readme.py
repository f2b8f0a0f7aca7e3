"""The README's client and server examples run as written against each other on loopback."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")


def examples():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def test_readme_keeps_the_two_set_up_commands_and_short_examples():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    assert "\n    bash tools/demo.sh\n" in text and "\n    bash tools/test.sh\n" in text
    client, server = examples()
    assert "client.Context()" in client and "server.Server(" in server
    assert all(len(code.strip().splitlines()) <= 20 for code in (client, server))


def test_readme_client_talks_to_readme_server(pva_env):
    client_code, server_code = examples()
    server = subprocess.Popen([sys.executable, "-c", server_code], env=pva_env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().startswith("serving")
        client = subprocess.run([sys.executable, "-c", client_code], env=pva_env,
                                capture_output=True, text=True, timeout=30)
    finally:
        time.sleep(0.2)
        server.send_signal(signal.SIGINT)
        try:
            server_out, server_err = server.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            pytest.fail("the README server did not stop on SIGINT")
    assert client.returncode == 0, client.stderr
    assert client.stdout.splitlines() == [
        "temperature 20.5", "1 + 2.5 = 3.5", "update 21.5"]
    assert server.returncode == 0, server_err
