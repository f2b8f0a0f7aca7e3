#!/usr/bin/env bash
# Makes (or reuses) the project's virtual environment .venv with CPython 3.10 and installs
# the package into it from this checkout, with the extras given as arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
  py=${PYTHON:-}
  if [ -z "$py" ]; then
    for cand in python3.10 "$HOME/.pyenv/versions/3.10"*/bin/python3.10 python3; do
      if command -v "$cand" >/dev/null 2>&1 && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
        py=$cand; break
      fi
    done
  fi
  [ -n "$py" ] || { echo "CPython 3.10 is required" >&2; exit 1; }
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null 2>&1 || true
extras=${1:-}
if [ -n "$extras" ]; then target=".[$extras]"; else target="."; fi
.venv/bin/python -m pip install -q "$target"
