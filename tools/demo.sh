#!/usr/bin/env bash
# Set-up, build, then the main job on the synthetic demo avatar: generate it,
# pack it into a container and open the container through the engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh" "$root/build"
out="$root/out"
mkdir -p "$out"
rm -rf "$out/demo-avatar"
(cd "$root/tools" && "$root/.venv/bin/python" -m avatargen "$out/demo-avatar" --width 256 --height 256 --crop 128 \
    --frames 25 --pack "$out/demo-avatar.imx" >/dev/null)
"$root/build/tools/zo_inspect" "$out/demo-avatar.imx"
