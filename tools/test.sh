#!/usr/bin/env bash
# Builds and installs tervane with its test extras into .venv, then runs the test suite.
# Where a private network namespace can be made (as root), the suite runs inside one with
# only the loopback interface up, so no PVAccess packet can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh test
cmd=(.venv/bin/python -m pytest "$@")
if unshare --net true 2>/dev/null && command -v ip >/dev/null 2>&1; then
  echo "running the tests in a private network namespace (loopback only)"
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
fi
exec "${cmd[@]}"
