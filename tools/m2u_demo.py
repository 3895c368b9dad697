"""The unified-edition demo: generate a unified avatar, speak a sentence into
the unified engine in 40 ms chunks and write the frames with the speech as
an MP4, printing progress and frames per second.

    python tools/m2u_demo.py OUT_DIR [--threads N]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from avatargen import m2u as gen  # noqa: E402
from mp4 import Mp4Writer  # noqa: E402
from speech import read_wav, speak  # noqa: E402

from vantorix._m2u.engine import FPS, HOP, M2UEngine  # noqa: E402


def render(avatar, speech, mp4_path, threads=2, log=print):
    """Speaks `speech` (float samples, 16 kHz) through the unified engine over
    `avatar` into `mp4_path`; returns (frames, seconds spent rendering)."""
    eng = M2UEngine(avatar, threads=threads)
    mp4 = Mp4Writer(mp4_path, 512, 512, FPS)
    chunks = (speech[i:i + HOP] for i in range(0, len(speech), HOP))  # 40 ms steps
    expected = -(-len(speech) // HOP)
    n, t0 = 0, time.perf_counter()
    try:
        for frame in eng.frames(chunks):
            mp4.frame(frame)
            n += 1
            if n % FPS == 0 or n == expected:
                log(f"[m2u] frame {n}/{expected}, {n / (time.perf_counter() - t0):.1f} fps")
        spent = time.perf_counter() - t0
    finally:
        mp4.finish(speech)
        eng.close()
    return n, spent


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out", nargs="?", default="out")
    p.add_argument("--threads", type=int, default=2)
    a = p.parse_args(argv)
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    avatar = gen.write_avatar(out / "m2u-avatar")
    speech = read_wav(speak(out / "m2u-speech.wav"))
    n, spent = render(avatar, speech, out / "m2u.mp4", a.threads)
    print(f"[m2u] {n} frames for {len(speech) / 16000:.2f} s of speech in {spent:.2f} s = {n / spent:.1f} fps "
          f"(model load excluded)")
    print(out / "m2u.mp4")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
