"""Shared audio encoders of the audio-to-expression model.

They live outside any avatar bundle, in a folder of their own:

- the 8 s encoder (`w2v8_model`): "input_values" [1, 128000] float32 (8 s of
  normalised 16 kHz audio) -> "audio_emb" [12, 200, 768] float32, layer-major;
- the short-window pair derived from it: the trunk (`trunk_model`),
  "input_values" [1, 32000] -> float16 [1, 640, 400] (one position per 80
  samples), and the head (`head_model`), "x" [8, 640] -> "emb" [8, 9216].

All three are tiny, hand-set graphs in which the energy of the audio becomes
the features: the 8 s encoder's frame t (samples 640t .. 640t+639) gives
energy(t) x PATTERN, the trunk's position p the energy of samples 80p ..
80p+639 times a per-channel gain, and the head turns the mean over channels
back into energy x PATTERN. PATTERN averages to 1, so the mean of a feature
row is the frame's energy (mean square of the normalised samples).

`write_encoders(out_dir, pair=...)` writes the folder; the pair is written
under the searched names beside the 8 s encoder ("new" or "legacy" names) or
left out ("none").

    python -m avatargen.audio_encoders OUT_DIR [--pair new|legacy|none] [--gelu-trunk] [--w8-frames N]
                                       [--trunk-layout half|float32|transposed] [--weight N]
"""
from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .graphs import model, node, value_info

LAYERS = 12
CHANNELS = 768
FEAT = LAYERS * CHANNELS          # 9216 features a frame
FRAME = 640                       # samples a frame
W8_SAMPLES = 128000               # 8 s window
W8_FRAMES = 200
WIN_SAMPLES = 32000               # short window (2 s)
TRUNK_HOP = 80                    # samples a trunk position
TRUNK_CHANNELS = 640
TRUNK_POSITIONS = WIN_SAMPLES // TRUNK_HOP  # 400
HEAD_FRAMES = 8

W8_NAME = "audio_encoder.onnx"
PAIR_NAMES = {
    "new": ("audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"),
    "legacy": ("w2v_trunk32.onnx", "w2v_head32.onnx"),
}
TRUNK_OUTPUT = "hidden"


def pattern() -> np.ndarray:
    """(12, 768) float32 feature pattern, mean 1: layer l, channel c."""
    l = np.arange(LAYERS, dtype=np.float64)[:, None]
    c = np.arange(CHANNELS, dtype=np.float64)[None, :]
    p = 1.0 + 0.5 * np.sin(2.0 * np.pi * (c * (l + 1) / CHANNELS + l / LAYERS))
    return (p / p.mean()).astype(np.float32)


def trunk_gain() -> np.ndarray:
    """(640,) float32 per-channel gain of the trunk, mean 1."""
    k = 0.5 + np.arange(TRUNK_CHANNELS, dtype=np.float64) / TRUNK_CHANNELS
    return (k / k.mean()).astype(np.float32)


def _const(name, array) -> onnx.TensorProto:
    return numpy_helper.from_array(np.asarray(array), name)


def _weight(nodes, inits, source: str, width: int, layers: int, tag: str) -> str:
    """`layers` dense layers (width x width MatMul and Tanh) over `source` [rows, width], summed and multiplied by
    zero: the name of a scalar 0 that costs what an encoder of that depth costs (benchmarks)."""
    r = np.random.default_rng(7)
    cur = source
    for i in range(layers):
        w = f"{tag}_w{i}"
        inits.append(_const(w, (r.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32)))
        nodes.append(node("MatMul", [cur, w], [f"{tag}_mm{i}"], f"/{tag}/mm{i}"))
        nodes.append(node("Tanh", [f"{tag}_mm{i}"], [f"{tag}_t{i}"], f"/{tag}/tanh{i}"))
        cur = f"{tag}_t{i}"
    inits.append(_const(f"{tag}_zero", np.float32(0.0)))
    nodes.append(node("ReduceSum", [cur], [f"{tag}_sum"], f"/{tag}/sum", attrs=[helper.make_attribute("keepdims", 0)]))
    nodes.append(node("Mul", [f"{tag}_sum", f"{tag}_zero"], [f"{tag}_nothing"], f"/{tag}/nothing"))
    return f"{tag}_nothing"


def w2v8_model(frames: int = W8_FRAMES, weight: int = 0) -> onnx.ModelProto:
    """The 8 s encoder: audio_emb[l, t, c] = mean(x[640t:640t+640]^2) * PATTERN[l, c]. frames: positions of the
    output (another count than 200 gives an encoder of another layout, each position 128000 / frames samples).
    weight: dense 768-wide layers over the frames that change nothing but the cost."""
    nodes = [
        node("Reshape", ["input_values", "frames_shape"], ["frames"], "/w8/frames"),
        node("Mul", ["frames", "frames"], ["sq"], "/w8/square"),
        node("ReduceMean", ["sq", "axis1"], ["energy"], "/w8/energy", attrs=[helper.make_attribute("keepdims", 1)]),
        node("Mul", ["energy", "pattern"], ["audio_emb" if not weight else "features"], "/w8/features"),
    ]
    inits = [_const("frames_shape", np.int64([frames, W8_SAMPLES // frames])), _const("axis1", np.int64([1])),
             _const("pattern", pattern().reshape(LAYERS, 1, CHANNELS))]
    if weight:
        inits.append(_const("wide", np.ones((1, CHANNELS), np.float32)))
        nodes.append(node("Mul", ["energy", "wide"], ["rows"], "/w8/rows"))
        nothing = _weight(nodes, inits, "rows", CHANNELS, weight, "w8cost")
        nodes.append(node("Add", ["features", nothing], ["audio_emb"], "/w8/out"))
    return model(nodes, [value_info("input_values", [1, W8_SAMPLES])],
                 [value_info("audio_emb", [LAYERS, frames, CHANNELS])], inits, opset=18)


def trunk_model(gelu: bool = False, layout: str = "half", weight: int = 0) -> onnx.ModelProto:
    """The short-window trunk: position p, channel k = mean of x^2 over samples 80p .. 80p+639 (zeros past the
    window) * gain[k], as float16 [1, 640, 400]. layout "float32" leaves out the cast to float16, "transposed"
    writes [1, 400, 640]. weight: dense 640-wide layers over the positions that change nothing but the cost. gelu: add a node that no session accepts, at any optimisation
    level, with a refusal that names Gelu and float16 (the failing case of the reopen path)."""
    nodes = [
        node("Mul", ["input_values", "input_values"], ["sq"], "/trunk/square"),
        node("Reshape", ["sq", "conv_shape"], ["sq3"], "/trunk/as_channels"),
        node("Conv", ["sq3", "box"], ["energy"], "/trunk/box",
             attrs=[helper.make_attribute("strides", [TRUNK_HOP]), helper.make_attribute("pads", [0, FRAME - TRUNK_HOP]),
                    helper.make_attribute("kernel_shape", [FRAME])]),
        node("Mul", ["energy", "gain"], ["hidden32"], "/trunk/gain"),
        node("Cast", ["hidden32"], [TRUNK_OUTPUT], "/trunk/half", attrs=[helper.make_attribute("to", TensorProto.FLOAT16)]),
    ]
    inits = [_const("conv_shape", np.int64([1, 1, WIN_SAMPLES])),
             _const("box", np.full((1, 1, FRAME), 1.0 / FRAME, np.float32)),
             _const("gain", trunk_gain().reshape(1, TRUNK_CHANNELS, 1))]
    if weight:
        nodes[-2].output[0] = "hidden_light"
        inits.append(_const("pos_major", np.int64([TRUNK_POSITIONS, TRUNK_CHANNELS])))
        nodes.insert(-1, node("Reshape", ["hidden_light", "pos_major"], ["rows"], "/trunk/rows"))
        nothing = _weight(nodes, inits, "rows", TRUNK_CHANNELS, weight, "trunkcost")
        # Placed before the cast, which reads hidden32.
        cost = nodes[-(2 * weight + 2):]
        del nodes[-(2 * weight + 2):]
        for n in cost:
            nodes.insert(len(nodes) - 1, n)
        nodes.insert(len(nodes) - 1, node("Add", ["hidden_light", nothing], ["hidden32"], "/trunk/out"))
    elem, shape = TensorProto.FLOAT16, [1, TRUNK_CHANNELS, TRUNK_POSITIONS]
    if layout == "float32":
        nodes[-1] = node("Identity", ["hidden32"], [TRUNK_OUTPUT], "/trunk/out")
        elem = TensorProto.FLOAT
    elif layout == "transposed":
        nodes[-1].output[0] = "hidden_cp"
        nodes.append(node("Transpose", ["hidden_cp"], [TRUNK_OUTPUT], "/trunk/transpose",
                          attrs=[helper.make_attribute("perm", [0, 2, 1])]))
        shape = [1, TRUNK_POSITIONS, TRUNK_CHANNELS]
    outputs = [value_info(TRUNK_OUTPUT, shape, elem)]
    if gelu:
        # A node no session accepts at any optimisation level, named so that the refusal names Gelu and float16.
        nodes.append(node("MatMulInteger", [TRUNK_OUTPUT, TRUNK_OUTPUT], ["refused"], "Gelu_float16"))
        outputs.append(value_info("refused", None, TensorProto.INT32))
    return model(nodes, [value_info("input_values", [1, WIN_SAMPLES])], outputs, inits, opset=18)


def head_model() -> onnx.ModelProto:
    """The short-window head: emb[i] = mean over channels of x[i] * PATTERN / mean(gain) (flattened, layer-major)."""
    nodes = [
        node("ReduceMean", ["x", "axis1"], ["energy"], "/head/energy", attrs=[helper.make_attribute("keepdims", 1)]),
        node("Mul", ["energy", "pattern"], ["emb"], "/head/features"),
    ]
    flat = (pattern().reshape(1, FEAT) / np.float32(trunk_gain().mean())).astype(np.float32)
    inits = [_const("axis1", np.int64([1])), _const("pattern", flat)]
    return model(nodes, [value_info("x", [HEAD_FRAMES, TRUNK_CHANNELS])], [value_info("emb", [HEAD_FRAMES, FEAT])],
                 inits, opset=18)


def write_encoders(out_dir, pair: str = "new", gelu_trunk: bool = False, w8_frames: int = W8_FRAMES,
                   trunk_layout: str = "half", weight: int = 0, w8_name: str = W8_NAME) -> Path:
    """Writes the 8 s encoder as w8_name (and, unless pair is "none", the trunk/head pair beside it); returns
    the 8 s encoder's path. The other arguments ask for the variants of `w2v8_model` and `trunk_model`."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    w8 = out / w8_name
    onnx.save(w2v8_model(w8_frames, weight), w8)
    if pair != "none":
        trunk, head = PAIR_NAMES[pair]
        onnx.save(trunk_model(gelu_trunk, trunk_layout, weight), out / trunk)
        onnx.save(head_model(), out / head)
    return w8


# --- numpy references (tests compare the engine with these) -----------------------------------------------------

def normalise(window: np.ndarray) -> np.ndarray:
    """The engine's window normalisation: mean and variance in double precision, scale in single."""
    x = window.astype(np.float64)
    mean = x.sum() / x.size
    var = ((x - mean) ** 2).sum() / x.size
    s = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    return ((x - mean) * np.float64(s)).astype(np.float32)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen.audio_encoders", description="Write the shared audio encoders.")
    p.add_argument("out", help="folder to write")
    p.add_argument("--pair", choices=["new", "legacy", "none"], default="new")
    p.add_argument("--gelu-trunk", action="store_true", help="a trunk whose session cannot be created")
    p.add_argument("--w8-frames", type=int, default=W8_FRAMES, help="positions of the 8 s encoder's output")
    p.add_argument("--trunk-layout", choices=["half", "float32", "transposed"], default="half")
    p.add_argument("--weight", type=int, default=0, help="dense layers that only add cost (benchmarks)")
    p.add_argument("--w8-name", default=W8_NAME,
                   help="file name of the 8 s encoder (audio_encoder_fp32.onnx: a name an encoder search knows)")
    a = p.parse_args(argv)
    print(write_encoders(a.out, a.pair, a.gelu_trunk, a.w8_frames, a.trunk_layout, a.weight, a.w8_name))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
