"""MP4 files of the demos: H.264 video, frames encoded as they come, and the
speech muxed as AAC, through PyAV."""
from __future__ import annotations

from fractions import Fraction

import av
import numpy as np


class Mp4Writer:
    """Mp4Writer(path, width, height, fps, rate=16000): `frame(rgb)` for each
    (height, width, 3) uint8 frame, then `finish(speech)` with the speech as
    float samples in [-1, 1] at `rate`."""

    def __init__(self, path, width, height, fps, rate=16000):
        self.out = av.open(str(path), "w")
        self.v = self.out.add_stream("libx264", rate=fps)
        self.v.width, self.v.height, self.v.pix_fmt = width, height, "yuv420p"
        self.a = self.out.add_stream("aac", rate=rate)
        self.a.layout = "mono"
        self.rate = rate

    def frame(self, rgb):
        for p in self.v.encode(av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")):
            self.out.mux(p)

    def finish(self, speech):
        for p in self.v.encode():
            self.out.mux(p)
        pcm = (np.clip(speech, -1, 1) * 32767).astype(np.int16)
        step = 1024
        for i in range(0, len(pcm), step):
            f = av.AudioFrame.from_ndarray(pcm[None, i:i + step], format="s16", layout="mono")
            f.sample_rate, f.pts, f.time_base = self.rate, i, Fraction(1, self.rate)
            for p in self.a.encode(f):
                self.out.mux(p)
        for p in self.a.encode():
            self.out.mux(p)
        self.out.close()
