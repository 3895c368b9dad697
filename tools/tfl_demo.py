"""The tamberline-2 demo: generate and pack a tamberline-2 avatar, serve the
container through the render host process, speak a sentence into it in
40 ms steps and write the frames with the speech as an MP4.

    python tools/tfl_demo.py OUT_DIR
"""
from __future__ import annotations

import sys
import time
from fractions import Fraction
from pathlib import Path

import av
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from avatargen import tamberline2 as t2  # noqa: E402
from avatargen.container import pack  # noqa: E402
from speech import read_wav, speak  # noqa: E402
from tflclient import HostClient  # noqa: E402


def write_mp4(path, frames, audio, fps=20, width=416, height=720):
    with av.open(str(path), "w") as out:
        v = out.add_stream("libx264", rate=fps)
        v.width, v.height, v.pix_fmt = width, height, "yuv420p"
        a = out.add_stream("aac", rate=16000)
        a.layout = "mono"
        for _, data in frames:
            img = np.frombuffer(data, np.uint8).reshape(height, width, 3)
            for p in v.encode(av.VideoFrame.from_ndarray(img, format="rgb24")):
                out.mux(p)
        for p in v.encode():
            out.mux(p)
        pcm = (np.clip(audio, -1, 1) * 32767).astype(np.int16)
        step = 1024
        for i in range(0, len(pcm), step):
            f = av.AudioFrame.from_ndarray(pcm[None, i:i + step], format="s16", layout="mono")
            f.sample_rate, f.pts, f.time_base = 16000, i, Fraction(1, 16000)
            for p in a.encode(f):
                out.mux(p)
        for p in a.encode():
            out.mux(p)


def main(out_dir) -> int:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    bundle = t2.write_bundle(out / "tfl-avatar", t2.bundle_members("combined", color={"gain": [1.05, 1.0, 0.97],
                                                                                      "bias": [2, 0, -2]}))
    container = pack(bundle, out / "tfl-avatar.imx")
    speech = read_wav(speak(out / "tfl-speech.wav"))
    t0 = time.perf_counter()
    with HostClient(container, "--threads", "4") as host:
        for i in range(0, len(speech), 640):  # 40 ms steps
            host.audio(speech[i:i + 640])
        frames = host.end()
        status = host.close()
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"render host ended with status {status}")
    print(f"[tfl] {len(frames)} frames for {len(speech) / 16000:.2f} s of speech, {len(frames) / wall:.1f} fps "
          f"(host start, model load and render)")
    write_mp4(out / "tfl.mp4", frames, speech)
    print(out / "tfl.mp4")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1] if len(sys.argv) > 1 else "out"))
