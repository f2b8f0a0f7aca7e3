#!/usr/bin/env bash
# Builds and installs tervane into .venv, then runs the demonstration job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh
exec .venv/bin/python -m tervane.demo
