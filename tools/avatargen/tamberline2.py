"""Tamberline-2 fixtures: the five model signatures as tiny LiteRT models,
the canon latent of a drawn face, and bundles in the three on-disk forms.

The models are hand-set so that speech is visible and the frames tell which
model served and in what order:
- "enc" takes (1, 35200) samples and returns (1, 100) block energies (mean
  absolute value of 352-sample blocks);
- "tok14" averages them into 14 token energies and spreads each over a
  (16, 384) token row: output (14, 16, 384);
- "step" takes the history (1, 16, 16, 90, 52) and one token row (1, 16, 384)
  and returns (16, 90, 52): half the newest latent plus half the canon
  latent with the token's energy darkening a mouth mask;
- "dec16"/"dec8" take (n, 36, 90, 52) decoder rows and return frames
  (n, 3, 720, 416): red is latent channel 0, green a model marker, blue
  0.2 plus a tenth of the row's phase (0 to 3), upsampled 8x.
"""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np
from ai_edge_litert import schema_py_generated as S

from .container import Entry, write_container
from .tflite_writer import Model

LC, LH, LW, CTX, NA, CA, FH, FW = 16, 90, 52, 16, 16, 384, 720, 416
TEMPO_SAMPLES = 35200
OP = S.BuiltinOperator
MARKERS = {"combined": 0.25, "q8gd": 0.75, "split": 0.5}


def _ellipse(cy, cx, ry, rx):
    y, x = np.mgrid[0:LH, 0:LW]
    return ((y - cy) / ry) ** 2 + ((x - cx) / rx) ** 2 <= 1.0


def canon() -> np.ndarray:
    """(16, 90, 52) float32: channel 0 a light face with darker eyes and a
    closed mouth line on a dark ground; the other channels faint ramps."""
    c = np.zeros((LC, LH, LW), np.float32)
    face = _ellipse(40, 26, 30, 20)
    c[0] = np.where(face, 0.8, 0.1)
    for cx in (18, 34):
        c[0][_ellipse(32, cx, 2.5, 3.5)] = 0.2
    c[0][_ellipse(56, 26, 0.8, 7)] = 0.45
    for ch in range(1, LC):
        c[ch] = np.linspace(0, ch / LC, LW, dtype=np.float32)[None, :]
    return c


def mouth_mask() -> np.ndarray:
    m = np.zeros((LC, LH, LW), np.float32)
    m[0][_ellipse(57, 26, 5, 8)] = -6.0
    return m


def _encoder_signatures(model: Model):
    enc = model.signature("enc")
    x = enc.input("args_0", (1, TEMPO_SAMPLES))
    r = enc.reshape(x, (1, 100, 352))
    a = enc.unary(OP.ABS, r, (1, 100, 352))
    enc.output("output_0", enc.mean(a, [2], (1, 100)))

    tok = model.signature("tok14")
    f = tok.input("args_0", (1, 100))
    w = np.zeros((14, 100), np.float32)
    for i in range(14):
        lo, hi = i * 100 // 14, (i + 1) * 100 // 14
        w[i, lo:hi] = 1.0 / (hi - lo)
    e = tok.fully_connected(f, w, (1, 14))
    e = tok.reshape(e, (14, 1, 1))
    tok.output("output_0", tok.binary(OP.MUL, e, tok.const(np.ones((1, NA, CA), np.float32)), (14, NA, CA)))


def _identity_signatures(model: Model, marker: float, canon_latent: np.ndarray, step_names=("args_0", "args_1")):
    step = model.signature("step")
    h = step.input(step_names[0], (1, LC, CTX, LH, LW))
    t = step.input(step_names[1], (1, NA, CA))
    newest = step.reshape(step.slice(h, [0, 0, CTX - 1, 0, 0], [1, LC, 1, LH, LW]), (LC, LH, LW))
    energy = step.mean(t, [0, 1, 2], ())
    mouth = step.binary(OP.MUL, step.const(mouth_mask()), energy, (LC, LH, LW))
    target = step.binary(OP.ADD, step.const(canon_latent), mouth, (LC, LH, LW))
    half = step.const(np.float32(0.5))
    mixed = step.binary(OP.ADD, step.binary(OP.MUL, newest, half, (LC, LH, LW)),
                        step.binary(OP.MUL, target, half, (LC, LH, LW)), (LC, LH, LW))
    step.output("output_0", mixed)

    w = np.zeros((3, 36), np.float32)
    w[0, 0] = 1.0                                   # red: current latent, channel 0
    w[2, 32:36] = [0.0, 0.1, 0.2, 0.3]              # blue: 0.2 + a tenth of the row's phase
    bias = np.array([0.0, marker, 0.2], np.float32)  # green: which model served
    for key, n in (("dec16", 16), ("dec8", 8)):
        d = model.signature(key)
        x = d.input("args_0", (n, 36, LH, LW))
        y = d.transpose(x, [0, 2, 3, 1], (n, LH, LW, 36))
        y = d.conv1x1(y, w, bias, (n, LH, LW, 3))
        y = d.resize_nearest(y, [FH, FW], (n, FH, FW, 3))
        d.output("output_0", d.transpose(y, [0, 3, 1, 2], (n, 3, FH, FW)))


def combined_model(marker: float = MARKERS["combined"], canon_latent=None, step_names=("args_0", "args_1")) -> bytes:
    """`step_names`: the names of the step's history and token inputs."""
    m = Model()
    _encoder_signatures(m)
    _identity_signatures(m, marker, canon() if canon_latent is None else canon_latent, step_names)
    return m.to_bytes()


def shared_encoder_model() -> bytes:
    m = Model()
    _encoder_signatures(m)
    return m.to_bytes()


def identity_model(marker: float = MARKERS["split"], canon_latent=None) -> bytes:
    m = Model()
    _identity_signatures(m, marker, canon() if canon_latent is None else canon_latent)
    return m.to_bytes()


def bundle_members(shape: str = "combined", *, canon_name="canon.f32", color=None, manifest=None,
                   q8gd: bool = False) -> dict[str, bytes]:
    """The members of a tamberline-2 bundle: "combined" (one model) or
    "split" (shared encoder + identity model); optionally the int8 variant
    stand-in, a color.json (dict or raw bytes) and a manifest.json."""
    members = {canon_name: canon().tobytes()}
    if shape == "combined":
        members["combined_litert.tflite"] = combined_model()
    else:
        members["shared-enc.tflite"] = shared_encoder_model()
        members["identity.tflite"] = identity_model()
    if q8gd:
        members["combined_litert_q8gd.tflite"] = combined_model(MARKERS["q8gd"])
    if color is not None:
        members["color.json"] = color if isinstance(color, bytes) else json.dumps(color).encode()
    if manifest is not None:
        members["manifest.json"] = json.dumps(manifest).encode()
    return members


def write_bundle(out, members: dict[str, bytes], form: str = "dir") -> Path:
    """Writes the members as a directory, a ZIP archive or a packed container."""
    out = Path(out)
    if form == "dir":
        out.mkdir(parents=True, exist_ok=True)
        for name, data in members.items():
            (out / name).write_bytes(data)
    elif form == "zip":
        import zipfile
        with zipfile.ZipFile(out, "w") as z:
            for name, data in members.items():
                z.writestr(name, data)
    else:
        write_container(out, [Entry(name, data) for name, data in members.items()])
    return out
