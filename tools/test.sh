#!/usr/bin/env bash
# Set-up, build, then every test: the C++ suites through CTest, a smoke run of
# every benchmark and the Python suites through pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
# Every benchmark once at its smallest, output checks only: they still build,
# run and agree with their references.
bash "$root/tools/bench.sh" --smoke --build "$root/build"
cd "$root"
# -P: the tests import the installed package, never the source tree.
VANTORIX_BUILD_DIR="$root/build" .venv/bin/python -P -m pytest -q tests/python
