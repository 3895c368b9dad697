#!/usr/bin/env bash
# Set-up, an optimised build of everything into build/ (or $1), then the
# package vantorix installed into the project's .venv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir"
# The package vantorix into .venv (its own incremental CMake build in build/py).
(cd "$root" && .venv/bin/pip install -q --disable-pip-version-check --no-build-isolation --no-deps .)
