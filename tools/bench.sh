#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/, after tools/setup.sh), runs
# every one of them, C++ and Python, and prints one ratio table at the end:
# benchmark, ours, reference, reference/ours. Every benchmark checks that
# both sides produce the same output before it times them; the run fails
# (exit status 1) when a check or a benchmark failed.
#
#   tools/bench.sh            the full run (tens of minutes; the figures to quote)
#   tools/bench.sh --quick    short timings and fewer rounds: a few minutes
#   tools/bench.sh --smoke    every benchmark once at its smallest, checks only
#                             (CI: it shows they still build, run and agree)
#   --build DIR               use the configured build tree DIR instead of
#                             build-bench/ (the package in .venv as it is)
#   --only REGEX              only the benchmarks whose name matches
# Logs and the collected results go to $ZO_BENCH_OUT (default
# build-bench/results, or DIR/bench-results).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=full build= only=.
while (($#)); do
  case "$1" in
    --quick) mode=quick ;;
    --smoke) mode=smoke ;;
    --build) build=$(realpath "$2"); shift ;;
    --only) only=$2; shift ;;
    *) echo "usage: tools/bench.sh [--quick|--smoke] [--build DIR] [--only REGEX]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  bash "$root/tools/setup.sh"
  build=$root/build-bench
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_BENCH=ON >/dev/null
  # The Python benchmarks import the installed package: bring it up to date.
  (cd "$root" && .venv/bin/pip install -q --disable-pip-version-check --no-build-isolation --no-deps .)
fi
out=${ZO_BENCH_OUT:-$([ "$build" = "$root/build-bench" ] && echo "$build/results" || echo "$build/bench-results")}
rm -rf "$out"; mkdir -p "$out"

cpp=()
for src in "$root"/bench/*.cpp; do
  name=bench_$(basename "$src" .cpp)
  [[ $name =~ $only ]] && cpp+=("$name")
done
py=()
for src in tflhost_wsola tflhost_render m2u_helpers m2u_render m2u_blinks open_render; do
  [[ $src =~ $only ]] && py+=("$src")
done
if ((${#cpp[@]})) && ! cmake --build "$build" --target "${cpp[@]}" -j "${ZO_BENCH_JOBS:-4}" >"$out/build.log" 2>&1; then
  tail -n 30 "$out/build.log" >&2
  exit 1
fi

# What each mode asks of the benchmarks.
gb=()
case $mode in
  full) ;;
  quick)
    gb=(--benchmark_min_time=0.05)
    export ZO_UTT_SOAK_MINUTES=${ZO_UTT_SOAK_MINUTES:-0.25} ;;
  smoke)
    gb=(--benchmark_min_time=0)
    export ZO_BENCH_SMOKE=1 ZO_UTT_SOAK_MINUTES=0.05 ;;
esac
export ZO_BENCH_ROWS=$out/python_rows.jsonl VANTORIX_ENGINE_QUIET=1
: >"$ZO_BENCH_ROWS"

failed=()
run() {  # name, command...: runs one benchmark, its output into $out/name.*
  local name=$1; shift
  local t0=$SECONDS
  if "$@" >"$out/$name.stdout" 2>"$out/$name.stderr"; then
    echo "[bench] $name: $((SECONDS - t0)) s"
  else
    echo "[bench] $name: FAILED (exit $?) after $((SECONDS - t0)) s; last lines of $out/$name.stderr:" >&2
    tail -n 15 "$out/$name.stderr" >&2
    failed+=("$name")
  fi
}
for name in "${cpp[@]}"; do
  run "$name" "$build/bench/$name" --benchmark_format=json --benchmark_out="$out/$name.json" \
      --benchmark_out_format=json "${gb[@]}"
done
for name in "${py[@]}"; do
  run "$name" "$root/.venv/bin/python" -P "$root/bench/$name.py"
done

status=0
(cd "$root" && .venv/bin/python tools/bench_table.py "$out" "${cpp[@]}") || status=1
if ((${#failed[@]})); then
  echo "[bench] failed: ${failed[*]}" >&2
  status=1
fi
echo "[bench] $mode run, load average $(cut -d' ' -f1-3 /proc/loadavg); logs in $out"
exit $status
