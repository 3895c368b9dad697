"""The tamberline-2 demo: generate and pack a tamberline-2 avatar (its
manifest names the engine "tamberline2"), serve the container through the
render host process, speak a sentence into it in 40 ms steps and write the
frames with the speech as an MP4.

    python tools/tfl_demo.py OUT_DIR
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from avatargen import tamberline2 as t2  # noqa: E402
from avatargen.container import pack  # noqa: E402
from mp4 import Mp4Writer  # noqa: E402
from speech import read_wav, speak  # noqa: E402
from tflclient import HostClient  # noqa: E402


def write_mp4(path, frames, audio, fps=20, width=416, height=720):
    mp4 = Mp4Writer(path, width, height, fps)
    for _, data in frames:
        mp4.frame(np.frombuffer(data, np.uint8).reshape(height, width, 3))
    mp4.finish(audio)


def main(out_dir) -> int:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    # The manifest names the engine, so `vantorix.open` and the command line
    # serve the same avatar through the tamberline-2 engine.
    members = t2.bundle_members("combined", color={"gain": [1.05, 1.0, 0.97], "bias": [2, 0, -2]},
                                manifest={"engine": "tamberline2"})
    bundle = t2.write_bundle(out / "tfl-avatar", members)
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
