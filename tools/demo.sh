#!/usr/bin/env bash
# Set-up, build, then the main job on the synthetic demo avatar: generate it
# (its driver frames show the person at rest where the engine pastes the
# rendered face, so idle frames and speech frames show the same face), pack
# it into a container, open the container through the engine and render
# its idle loop into out/idle.mp4; then the tamberline-2 render host speaking
# a sentence into out/tfl.mp4; the unified edition speaking one into
# out/m2u.mp4; the sentence spoken through the engine handle into
# out/speech.mp4 and rendered at once through the offline stream renderer
# into out/stream.mp4; live through the engine back-end plug-in and our host
# program into out/live.mp4; live through a session with the teeth borrow
# armed into out/live-teeth.mp4; and last, through the package's command
# line (vantorix.open and Avatar.render) into out/open.mp4, and the
# tamberline-2 avatar through it into out/tfl-open.mp4.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh" "$root/build"
out="$root/out"
mkdir -p "$out"
rm -rf "$out/demo-avatar"
(cd "$root/tools" && "$root/.venv/bin/python" -m avatargen "$out/demo-avatar" --width 256 --height 256 --crop 128 \
    --frames 25 --drive-face --extra '{"director_variants": ["b1_fp32", "b24_fp32"]}' --pack "$out/demo-avatar.imx" >/dev/null)
"$root/build/tools/zo_inspect" "$out/demo-avatar.imx"
# The main job: the idle loop rendered through the exported functions and
# encoded into out/idle.mp4.
"$root/build/tools/zo_idle_demo" "$out/demo-avatar.imx" "$out/idle.mp4" render 4

# The tamberline-2 edition: a packed tamberline-2 avatar served by the render
# host process, speaking an espeak-ng sentence into out/tfl.mp4.
"$root/.venv/bin/python" -P "$root/tools/tfl_demo.py" "$out"

# The unified edition: a generated unified avatar speaking an espeak-ng
# sentence through host's generators and renderer into out/m2u.mp4.
"$root/.venv/bin/python" -P "$root/tools/m2u_demo.py" "$out"

# Speech: a sentence made with espeak-ng, resampled to 16 kHz mono, spoken
# through the audio-to-expression model and rendered frame by frame into
# out/speech.mp4 with the audio muxed.
# The shared audio encoders (generated stand-ins) go into out/models, under
# the names the package's encoder search looks for (VANTORIX_MODELS_ROOT).
(cd "$root/tools" && "$root/.venv/bin/python" -m avatargen.audio_encoders "$out/models" \
    --w8-name audio_encoder_fp32.onnx >/dev/null)
espeak-ng -w "$out/speech-voice.wav" "Hello! I am a synthetic avatar, and every word I say moves my mouth."
ffmpeg -v error -y -i "$out/speech-voice.wav" -ar 16000 -ac 1 -f f32le "$out/speech.f32"
ffmpeg -v error -y -i "$out/speech-voice.wav" -ar 16000 -ac 1 "$out/speech-16k.wav"
size=$(W2V_ONNX="$out/models/audio_encoder_fp32.onnx" "$root/build/tools/zo_speech_demo" "$out/demo-avatar.imx" \
    "$out/speech.f32" "$out/speech.rgba" | sed -n 's/^frames [0-9]* size //p')
ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s "$size" -r 25 -i "$out/speech.rgba" -i "$out/speech-16k.wav" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$out/speech.mp4"
echo "$out/speech.mp4"

# The same clip rendered at once through the offline stream renderer (whole-
# clip keypoint deltas, crops rendered on a thread of its own while the frames
# are pasted) into out/stream.mp4 with the audio muxed; it prints its frames
# per second. The generated delta estimator's deltas reach 1 in keypoint
# units; scaled by 0.03 they keep the lips inside the mouth's box.
size=$("$root/build/tools/zo_stream_demo" "$out/demo-avatar.imx" "$out/models/audio_encoder_fp32.onnx" \
    "$out/speech.f32" "$out/stream.rgb" 4 0.03 | sed -n 's/^frames [0-9]* size //p')
ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s "$size" -r 25 -i "$out/stream.rgb" -i "$out/speech-16k.wav" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$out/stream.mp4"
rm -f "$out/speech.rgba" "$out/stream.rgb" "$out/speech.f32"
echo "$out/stream.mp4"

# Live: our host program loads the engine back-end plug-in, which opens the
# packed demo avatar (finding the shared audio encoders through its search of
# VANTORIX_MODELS_ROOT) as a live utterance session of the engine (its own
# threads, the steady-chunk director b24_fp32), and speaks the same sentence
# pushed in 40 ms pieces; the frames it pulls and the speech go into
# out/live.mp4.
ffmpeg -v error -y -i "$out/speech-voice.wav" -ar 16000 -ac 1 -c:a pcm_s16le "$out/live-16k.wav"
VANTORIX_MORVANE2_PRODUCER=utterance VANTORIX_MODELS_ROOT="$out/models" VANTORIX_ENGINE_QUIET=1 \
    "$root/build/tools/plughost" \
    "$root/build/plugin/libengine-backend-morvane2-light.so" "$out/demo-avatar.imx" "$out/live-16k.wav" "$out/live.mp4"
echo "$out/live.mp4"

# Live with teeth: the same sentence through an utterance session of the
# engine driven directly, with the teeth borrow armed from the demo avatar's
# teeth members (the bank track decoded in track order by the ffmpeg tool,
# put into donor order by the engine); prints the teeth statistics and the
# corpus pi geometry the bank was identified with, into out/live-teeth.mp4.
ffmpeg -v error -y -i "$out/demo-avatar/tessera_bank.v1.mp4" -f rawvideo -pix_fmt rgb24 "$out/bank-track.rgb"
ffmpeg -v error -y -i "$out/speech-voice.wav" -ar 16000 -ac 1 -f s16le "$out/live-teeth.s16"
W2V_ONNX="$out/models/audio_encoder_fp32.onnx" VANTORIX_ENGINE_QUIET=1 "$root/build/tools/zo_live_teeth" \
    "$out/demo-avatar.imx" "$out/bank-track.rgb" "$out/live-teeth.s16" "$out/live-teeth.rgb" | tee "$out/live-teeth.txt"
size=$(sed -n 's/^frames [0-9]* size \([0-9]*x[0-9]*\) .*/\1/p' "$out/live-teeth.txt")
ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s "$size" -r 25 -i "$out/live-teeth.rgb" -i "$out/speech-16k.wav" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$out/live-teeth.mp4"
rm -f "$out/bank-track.rgb" "$out/live-teeth.s16" "$out/live-teeth.rgb"
echo "$out/live-teeth.mp4"

# The same sentence through the package's command line (vantorix.open on the
# packed demo avatar, unfolded into an avatar cache under out/, and
# Avatar.render), the frames written with the speech into out/open.mp4; it
# prints the frames and the frames per second of the render's statistics.
# The shared audio encoders go into this installation's data folder
# (.venv/share/vantorix), where the package's encoder search finds them, so
# `vantorix render` works on the demo avatar with nothing set.
(cd "$root/tools" && "$root/.venv/bin/python" -m avatargen.audio_encoders "$root/.venv/share/vantorix" \
    --w8-name audio_encoder_fp32.onnx >/dev/null)
rm -rf "$out/cache"
VANTORIX_CACHE_DIR="$out/cache" "$root/.venv/bin/vantorix" render "$out/demo-avatar.imx" "$out/speech-voice.wav" \
    "$out/open.mp4"
# The packed tamberline-2 avatar through the same command line: 416 x 720 at
# 20 frames per second, with the speech, into out/tfl-open.mp4.
"$root/.venv/bin/vantorix" render "$out/tfl-avatar.imx" "$out/speech-voice.wav" "$out/tfl-open.mp4"
