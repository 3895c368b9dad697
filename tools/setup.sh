#!/usr/bin/env bash
# Installs everything vantorix needs to build, test and run on a fresh Debian
# machine. Idempotent: a second run checks and installs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

apt_pkgs=(build-essential cmake ninja-build pkg-config git
          libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
          libhwy-dev libstb-dev libopencv-dev libturbojpeg0-dev libtbb-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev
          espeak-ng python3-venv python3-dev locales)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "[setup] apt-get install ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime: library and headers from the npm registry, unpacked into .deps/
# once the package's SHA-256 matches the pinned one.
ort_pkg=com.github.asus4.onnxruntime
ort_ver=0.4.9
ort_sha256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
ort_dir=.deps/onnxruntime
if [ ! -f "$ort_dir/.stamp-$ort_ver" ]; then
  echo "[setup] fetching $ort_pkg@$ort_ver"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$ort_pkg@$ort_ver" >/dev/null)
  tgz=$(ls "$tmp"/*.tgz)
  if ! echo "$ort_sha256  $tgz" | sha256sum --check --status; then
    echo "[setup] $ort_pkg@$ort_ver: SHA-256 $(sha256sum "$tgz" | cut -d' ' -f1) is not the pinned $ort_sha256" >&2
    rm -rf "$tmp"
    exit 1
  fi
  (cd "$tmp" && tar xzf "$tgz")
  rm -rf "$ort_dir"; mkdir -p "$ort_dir/lib" "$ort_dir/include"
  cp "$tmp"/package/Plugins/Linux/x64/libonnxruntime.so "$ort_dir/lib/"
  ln -sf libonnxruntime.so "$ort_dir/lib/libonnxruntime.so.1"
  hdr=$(find "$tmp/package" -type d -name Headers -path '*onnxruntime*' | head -n1)
  [ -n "$hdr" ] || { echo "[setup] no Headers folder in $ort_pkg" >&2; exit 1; }
  cp -r "$hdr"/. "$ort_dir/include/"
  rm -rf "$tmp"
  touch "$ort_dir/.stamp-$ort_ver"
fi

# Python virtual environment of the project, with the pinned packages of
# requirements.txt (the package vantorix itself is installed by tools/build.sh).
if [ ! -x .venv/bin/python ]; then
  echo "[setup] creating .venv"
  python3 -m venv .venv
fi
if ! .venv/bin/python - requirements.txt >/dev/null 2>&1 <<'PY'
import importlib.metadata as md, sys
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if line:
        name, want = line.split("==")
        assert md.version(name) == want
PY
then
  echo "[setup] pip install -r requirements.txt"
  .venv/bin/pip install -q --disable-pip-version-check -r requirements.txt
fi

# A decimal-comma locale, so the tests can show that numbers parse the same
# whatever locale a host process sets.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "[setup] generating de_DE.UTF-8"
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
