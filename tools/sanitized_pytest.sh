#!/usr/bin/env bash
# Runs pytest against the package with some of its extension modules rebuilt
# under a sanitizer: the installed package is copied to a scratch folder, the
# rebuilt modules replace their optimised twins there, and Python runs with
# the sanitizer runtime preloaded (Python itself is not instrumented).
#
#   tools/sanitized_pytest.sh address,undefined "<module targets>" <pytest args...>
#   tools/sanitized_pytest.sh thread "<module targets>" <pytest args...>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
san=$1 targets=$2
shift 2
build="$root/build-py-${san//,/-}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZO_SANITIZE="$san" \
      -DZO_BUILD_TESTS=OFF -DZO_BUILD_BENCH=OFF -DZO_BUILD_TOOLS=OFF -DZO_BUILD_PYTHON=ON \
      -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

py="$root/.venv/bin/python"
site=$("$py" -P -c 'import os, vantorix; print(os.path.dirname(os.path.dirname(vantorix.__file__)))')
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$site/vantorix" "$stage/"
for t in $targets; do
  for so in $(find "$build/vantorix" -name "$t.*.so"); do
    dest=$(find "$stage/vantorix" -name "$(basename "$so")")
    [ -n "$dest" ] || { echo "no installed twin of $so" >&2; exit 1; }
    cp "$so" "$dest"
  done
done

case $san in
  # libstdc++ is preloaded too: the runtime hooks C++ throws only when it is
  # there from the start (the interpreter itself is plain C).
  *address*) preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
             export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1"
             export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" ;;
  thread)    preload="$(gcc -print-file-name=libtsan.so) $(gcc -print-file-name=libstdc++.so)"
             export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/.ci/tsan-python.supp" ;;
  *) echo "unknown sanitizer $san" >&2; exit 2 ;;
esac
cd "$root"
LD_PRELOAD="$preload" PYTHONPATH="$stage" VANTORIX_SANITIZED=1 "$py" -P -m pytest -q -p no:cacheprovider "$@"
