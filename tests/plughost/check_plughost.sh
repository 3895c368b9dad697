#!/usr/bin/env bash
# plughost over a small generated avatar (packed), the generated shared
# encoders found through VANTORIX_MODELS_ROOT and a 1.5 s tone: the tables
# pass its checks, every 640 samples of speech come back as a speech frame,
# and the MP4 holds the video and the audio; the same tone as 44.1 kHz
# stereo FLAC gives as many speech frames. A missing audio file is called
# missing; an avatar the engine refuses ends it with the renderer status and
# the plug-in's log line; an interrupted run leaves neither an MP4 (final or
# partial) nor the plug-in's unwrap folder.
#   check_plughost.sh <plughost> <plug-in library> <source dir> <python>
set -euo pipefail
plughost=$1 plugin=$2 src=$3 py=$4
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
(cd "$src/tools" && "$py" -m avatargen "$d/a" --frames 5 --crop 32 --width 64 --height 64 --drive-face \
    --extra '{"director_variants": ["b1_fp32"]}' --pack "$d/a.imx" >/dev/null &&
    "$py" -m avatargen.audio_encoders "$d/models" --w8-name audio_encoder_fp32.onnx >/dev/null)
ffmpeg -v error -f lavfi -i "sine=frequency=220:duration=1.5:sample_rate=16000" -ac 1 -c:a pcm_s16le "$d/s.wav"
ffmpeg -v error -f lavfi -i "sine=frequency=220:duration=1.5:sample_rate=44100" -ac 2 -c:a flac "$d/s.flac"
export TMPDIR="$d/tmp"
mkdir "$TMPDIR"

for clip in s.wav s.flac; do
  out=$(VANTORIX_MODELS_ROOT="$d/models" VANTORIX_ENGINE_QUIET=1 "$plughost" "$plugin" "$d/a.imx" "$d/$clip" \
      "$d/o.mp4" 2>&1)
  grep -q '^plughost: morvane2-light on onnxruntime-cpu, tables checked$' <<<"$out" || { echo "$out"; exit 1; }
  grep -Eq '^plughost: [0-9]+ frames, 38 speech \(first at frame [0-9]+\) in .* fps; wrote ' <<<"$out" ||
      { echo "$clip: $out"; exit 1; }
  streams=$(ffprobe -v error -show_entries stream=codec_type,width -of csv=p=0 "$d/o.mp4" | sort | tr '\n' ' ')
  [ "$streams" = "audio video,64 " ] || { echo "streams: $streams"; exit 1; }
  rm "$d/o.mp4"
done
# The plug-in's unwrap folders (libengine-m2l*) are gone once a session closes.
unwraps() { ls -A "$TMPDIR" | grep '^libengine-m2l' || true; }
[ -z "$(unwraps)" ] || { echo "left in TMPDIR: $(unwraps)"; exit 1; }

set +e
out=$("$plughost" "$plugin" "$d/a.imx" "$d/none.wav" "$d/o.mp4" 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] && grep -q "^plughost: $d/none.wav: No such file or directory$" <<<"$out" || { echo "exit $rc: $out"; exit 1; }

# Interrupted once frames flow: a long clip, SIGINT after the first progress line.
ffmpeg -v error -f lavfi -i "sine=frequency=220:duration=60:sample_rate=16000" -ac 1 "$d/long.wav"
VANTORIX_MODELS_ROOT="$d/models" VANTORIX_ENGINE_QUIET=1 "$plughost" "$plugin" "$d/a.imx" "$d/long.wav" \
    "$d/i.mp4" >"$d/i.out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q ' frames (' "$d/i.out" && break
  sleep 0.1
done
kill -INT $pid
set +e
wait $pid
rc=$?
set -e
[ $rc -eq 130 ] && grep -q '^plughost: interrupted$' "$d/i.out" || { echo "exit $rc: $(cat "$d/i.out")"; exit 1; }
left=$(unwraps; cd "$d" && ls -A | grep '^i\.mp4' || true)
[ -z "$left" ] || { echo "left after the interrupt: $left"; exit 1; }

mkdir "$d/empty"
set +e
out=$("$plughost" "$plugin" "$d/empty" "$d/s.wav" "$d/bad.mp4" 2>&1)
rc=$?
set -e
[ $rc -eq 1 ] || { echo "exit $rc: $out"; exit 1; }
grep -q '^plughost: plug-in log (level 3): zo_create: ' <<<"$out" || { echo "$out"; exit 1; }
grep -q '^plughost: open refused with status 14$' <<<"$out" || { echo "$out"; exit 1; }
echo ok
