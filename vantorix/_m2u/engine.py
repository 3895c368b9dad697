"""The morvane-2 unified engine.

Stands in for the package's unified engine module, which lives outside this
repository, and does the least that speaks a clip. It opens a unified avatar
directory ("manifest.json" naming the engine "morvane2-unified", the model
package in "package/" and the identity archive "identity.npz") and joins the
rows of host's generators, one token of four frames at a time:

    Enc.block -> DetS.step (expression rows) -> HeadL.step (head rotation,
    degrees, into the rotation columns in radians) -> M3COpen.add / pop (eye
    columns and eye states, driven by each frame's speech energy) -> Retr on
    the RKEY columns -> compose -> Renderer.inputs / run

`frames(chunks)` takes 16 kHz mono PCM chunks (16-bit little-endian bytes,
or arrays of int16 or float samples in [-1, 1]) and yields 512 x 512 RGB
frames, 25 a second, each as soon as the speech after it (the encoder's
look-ahead) has arrived; the end of the chunks flushes the rest.
"""
from __future__ import annotations

import json
import os

import numpy as np

from vantorix._offline import _read_regular

FPS = 25
HOP = 640                    # samples a frame
PACKAGE = "package"          # the avatar's model package folder
IDENTITY = "identity.npz"    # and its identity archive
_VOICED = 0.01               # frame RMS (full scale 1) above which a frame counts as speech
_MANIFEST_MAX = 64 << 20     # bytes of manifest.json read at most


class M2UUnavailable(Exception):
    """The unified engine cannot run on this machine."""


class M2UInvalid(Exception):
    """The avatar is not a usable unified avatar."""


def _host():
    try:
        import cv2  # noqa: F401  (the renderer needs it)
        import onnxruntime  # noqa: F401

        from . import host
    except ImportError as e:
        raise M2UUnavailable("the morvane2-unified engine needs ONNX Runtime and OpenCV, which are missing: "
                             "pip install 'vantorix[unified]'") from e
    return host


def _pcm(chunk):
    """One chunk as int16 samples."""
    if isinstance(chunk, (bytes, bytearray, memoryview)):
        if len(chunk) % 2:
            raise ValueError("M2UEngine: a PCM chunk must hold whole 16-bit samples")
        return np.frombuffer(chunk, "<i2").astype(np.int16)
    a = np.asarray(chunk)
    if a.ndim != 1 or a.dtype.kind not in "iuf":
        raise ValueError("M2UEngine: a PCM chunk must be bytes or a one-dimensional array of samples")
    if a.dtype.kind == "f":
        return np.round(np.clip(a, -1.0, 1.0) * 32767.0).astype(np.int16)
    return a.astype(np.int16)


class _Audio:
    """The stream's speech so far; `window` reads it as the encoder does,
    with zeros outside what has arrived."""

    def __init__(self):
        self.data = np.zeros(0, np.int16)

    def push(self, pcm):
        self.data = np.concatenate([self.data, pcm])

    def window(self, start, end):
        out = np.zeros(end - start, np.int16)
        lo, hi = max(start, 0), min(end, len(self.data))
        if hi > lo:
            out[lo - start:hi - start] = self.data[lo:hi]
        return out


class _Stream:
    """The generators of one stream, each fed in frame order."""

    def __init__(self, eng, seed):
        host, pk, idn = eng.host, eng.pk, eng.idn
        self.eng, self.k = eng, 0
        self.enc = host.Enc(pk)
        self.det = host.DetS(pk, idn.idv[:126])
        self.head = host.HeadL(pk, idn.idv, host.NumpyNoise(seed))
        self.eyes = host.M3COpen(pk.m3, host.EyeMap(idn.e_img, pk.P), pk.P, pk.d, pk.c, seed, idn.shift,
                                 host.AR2Noise(pk.m3.res, seed))
        self.retr = host.Retr(idn)

    def token(self, audio):
        """The next four frames."""
        eng, host, pk = self.eng, self.eng.host, self.eng.pk
        b0 = 4 * self.k
        feat = self.enc.block(audio, b0, 4, pk.R)
        x, h = self.det.step(feat)
        rows = np.asarray(x, np.float64).copy()
        rows[:, 63:66] += self.head.step(feat, h) / host.RAD2DEG
        pcm = audio.window(b0 * HOP, (b0 + 4) * HOP).astype(np.float64).reshape(4, HOP) / 32768.0
        energy = np.sqrt((pcm * pcm).mean(axis=1))
        self.eyes.add(rows, energy[:, None], (energy > _VOICED).astype(np.float64))
        out, sL, sR = self.eyes.pop(pk.EYE4)
        sel = self.retr(out[:, pk.RKEY])
        xd = host.compose(pk, eng.idn.src, out)
        self.k += 1
        return eng.renderer.run(eng.renderer.inputs(xd, sel, sL, sR))


class M2UEngine:
    """The unified engine over an avatar directory (the engine adapter that
    the package's Avatar drives: frames, interrupt, close)."""

    frames_per_second = FPS

    def __init__(self, bundle, threads=2, seed=0):
        self.host = _host()
        root = os.fspath(bundle)
        try:
            manifest = json.loads(_read_regular(os.path.join(root, "manifest.json"), _MANIFEST_MAX).decode("utf-8"))
        except (OSError, ValueError) as e:
            raise M2UInvalid("that avatar has no readable manifest") from e
        if not isinstance(manifest, dict) or manifest.get("engine") != "morvane2-unified":
            raise M2UInvalid("that avatar is not a morvane2-unified avatar")
        try:
            self.pk = self.host.Pack(os.path.join(root, PACKAGE), threads)
            self.idn = self.host.Identity(os.path.join(root, IDENTITY), manifest)
            self.renderer = self.host.Renderer(self.pk, self.idn, threads)
        except Exception as e:
            raise M2UInvalid("that avatar's unified model files are missing or damaged") from e
        self.seed = seed
        self.stop_reason = None
        self._interrupted = False

    def frames(self, chunks):
        """Frames for the speech in `chunks`, as (512, 512, 3) uint8 arrays."""
        self._interrupted = False
        self.stop_reason = None
        stream, audio = _Stream(self, self.seed), _Audio()
        ahead = 4 + self.pk.R  # frames of speech a token needs, beyond its first frame
        for chunk in chunks:
            audio.push(_pcm(chunk))
            while len(audio.data) >= (4 * stream.k + ahead) * HOP:
                yield from stream.token(audio)
                if self._interrupted:
                    self.stop_reason = "interrupted"
                    return
        total = -(-len(audio.data) // HOP)  # frames the speech covers
        while 4 * stream.k < total:
            first = 4 * stream.k
            yield from stream.token(audio)[:total - first]
        self.stop_reason = "end of speech"

    def interrupt(self):
        self._interrupted = True

    def close(self):
        self.pk = self.idn = self.renderer = None
