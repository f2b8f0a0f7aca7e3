#!/usr/bin/env bash
# Development build: compiles the extension into build/dev-NAME and stages an importable
# package in build/dev-NAME/stage. Use it with
#   PYTHONPATH=build/dev-NAME/stage .venv/bin/python -m pytest tests/...
# Several developers can each use their own NAME in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-main}
py=${PYTHON:-$PWD/.venv/bin/python}
"$py" -c "import pybind11" 2>/dev/null || "$py" -m pip install -q "pybind11>=3"
bdir=build/dev-$name
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DPython_EXECUTABLE="$py" >/dev/null
fi
cmake --build "$bdir"
stage=$bdir/stage/tervane
mkdir -p "$stage"
for f in python/tervane/*; do ln -sfn "$PWD/$f" "$stage/$(basename "$f")"; done
ln -sfn "$PWD/$bdir/$(cd "$bdir" && ls _tervane*.so)" "$stage/"
echo "staged: PYTHONPATH=$PWD/$bdir/stage"
