#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/ and tests/fuzz; clang with ASan +
# UBSan) into build-fuzz/ and runs every target for <seconds> (default 30),
# several at once, each on its own corpus (build-fuzz/corpus/<target>, kept
# between runs) grown from its seeds: those fuzz/seeds.py writes with the
# avatar generator, or the corpus checked in under tests/fuzz/corpus. Prints
# the executions of each target; exits non-zero when a target found a crash,
# a leak, a timeout or a sanitizer report (the input is kept in
# build-fuzz/findings/). The engine's own stderr lines are dropped
# (-close_fd_mask=2); libFuzzer and the sanitizers report on a copy of
# stderr, into build-fuzz/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
jobs=${ZO_FUZZ_JOBS:-$(nproc)}
out="$root/build-fuzz"

bash "$root/tools/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_FUZZ=ON \
      -DZO_BUILD_TESTS=OFF -DZO_BUILD_BENCH=OFF -DZO_BUILD_TOOLS=OFF >/dev/null

# target : longest input : program : seed folder [: memory budget in MB, 1024 unless given]
targets=()
for t in imx:4096 manifest:2048 json:16384 identity:8192 jpeg:65536 onnx_wire:16384 \
         pass_gridsample_fast:16384 pass_blend_gemm:16384 pass_head_cubic:16384 pass_cone_hoist:16384 \
         pass_warp_node:16384 pass_warp_fuse:16384 pass_compose_splice:32768; do
  targets+=("$t:$out/fuzz/fuzz_${t%%:*}:$out/seeds/${t%%:*}")
done
targets+=("a2x_meta:4096:$out/tests/fuzz/fuzz_a2x_meta:$root/tests/fuzz/corpus/a2x_meta")
targets+=("plugin_options:1024:$out/tests/fuzz/fuzz_plugin_options:$root/tests/fuzz/corpus/plugin_options")
# What a pickle may make its reader hold is tied to the stream's size: a
# 64 KiB stream holds a few MiB; the rest of the 512 MB is the sanitizer's
# quarantine and the corpus.
targets+=("pickle:65536:$out/tests/fuzz/fuzz_pickle:$root/tests/fuzz/corpus/pickle:512")
targets+=("tflhost_zip:8192:$out/tests/fuzz/fuzz_tflhost_zip:$root/tests/fuzz/corpus/tflhost_zip")

programs=()
for t in "${targets[@]}"; do
  program=$(cut -d: -f3 <<<"$t")
  programs+=("$(basename "$program")")
done
cmake --build "$out" --target "${programs[@]}"

if [ ! -f "$out/seeds/.done" ]; then
  rm -rf "$out/seeds"
  "$root/.venv/bin/python" "$root/fuzz/seeds.py" "$out/seeds"
  touch "$out/seeds/.done"
fi
mkdir -p "$out/findings" "$out/logs"

run_one() {
  local name maxlen program seeds rss
  IFS=: read -r name maxlen program seeds rss <<<"$1"
  mkdir -p "$out/corpus/$name"
  local log="$out/logs/$name.log" status=0
  "$program" "$out/corpus/$name" "$seeds" -max_total_time="$seconds" -max_len="$maxlen" \
      -timeout=10 -rss_limit_mb="${rss:-1024}" -close_fd_mask=2 -print_final_stats=1 \
      -artifact_prefix="$out/findings/$name-" >"$log" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  printf '%-22s %12s executions in %ss%s\n' "$name" "${execs:-?}" "$seconds" \
      "$([ "$status" = 0 ] || echo "  FAILED (exit $status, see $log)")"
  return "$status"
}
export -f run_one
export out seconds

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
