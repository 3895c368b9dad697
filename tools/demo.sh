#!/usr/bin/env bash
# Set-up, build, then the main job on the synthetic demo avatar: generate it,
# pack it into a container, open the container through the engine and render
# its idle loop into out/idle.mp4; then the tamberline-2 render host speaking
# a sentence into out/tfl.mp4.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh" "$root/build"
out="$root/out"
mkdir -p "$out"
rm -rf "$out/demo-avatar"
(cd "$root/tools" && "$root/.venv/bin/python" -m avatargen "$out/demo-avatar" --width 256 --height 256 --crop 128 \
    --frames 25 --pack "$out/demo-avatar.imx" >/dev/null)
"$root/build/tools/zo_inspect" "$out/demo-avatar.imx"
# The main job: the idle loop rendered through the exported functions and
# encoded into out/idle.mp4.
"$root/build/tools/zo_idle_demo" "$out/demo-avatar.imx" "$out/idle.mp4" render 4

# The tamberline-2 edition: a packed tamberline-2 avatar served by the render
# host process, speaking an espeak-ng sentence into out/tfl.mp4.
"$root/.venv/bin/python" -P "$root/tools/tfl_demo.py" "$out"
