"""Audio-to-expression members of a generated avatar.

Written into the bundle directory: "a2x_meta.json" (h, window, left, layers,
width, silence_prime), "a2x_pos.f32" (position rows of h floats),
"a2x_norm.f32" (63 offsets, 63 scales), "xs_target.bin" (the source
keypoints of every identity frame), the streaming encoder
"a2x_enc_stream.onnx" and the decoder "a2x_dec.onnx".

Both networks are tiny and hand-set:

- encoder: inputs "feat" [1, n, 12, 768], "pos_window" [1, n, h], "attn"
  [1, 1, n, n]. A frame's value is the mean of its feature row (the frame's
  energy with the generator's audio encoders); one attention head, whose
  queries and keys come from the position rows and whose scores get "attn"
  added, averages e x WV over the frames the band mask lets through. Outputs
  "enc" [1, n, h] and, unless width is off, "wn" [1, n] (mean of each row).
- decoder: inputs "ctx_t" [1, h], "prev" [1, 63], "h" [1, 1, h]; outputs
  "m" = tanh((ctx_t + 0.2 h) @ WM) + 0.3 prev, where WM reads 0.35 x the energy
  back out of the row into the y values of the lip keypoints (upper lip up, lower
  lip down), and "h_out" = (h + ctx_t) / 2.

So louder audio opens the mouth. `spec.extra["a2x"]` holds the variants:
"width" (False: no "wn" output), "meta" (keys to add or override; None
removes one), "pos_rows", "silence_prime", "decoder_trap" (a decoder whose
run fails when the first value of "ctx_t" exceeds 1e30).
"""
from __future__ import annotations

import argparse
import dataclasses
import json
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from . import identity
from .graphs import model, node, value_info

KP = 63
UPPER_LIP = (15, 16, 17)     # keypoint rows whose y goes up as the mouth opens
LOWER_LIP = (18, 19, 20)     # ... and down
LIP_SCALE = 0.04             # de-normalisation of the lip y values


def _opts(spec) -> dict:
    return spec.extra.get("a2x", {})


def meta_dict(spec) -> dict:
    o = _opts(spec)
    m = {"h": 8, "window": 2, "left": 4, "layers": 2, "width": bool(o.get("width", True)),
         "silence_prime": int(o.get("silence_prime", 0))}
    for k, v in o.get("meta", {}).items():
        if v is None:
            m.pop(k, None)
        else:
            m[k] = v
    return m


def _weights(h: int, seed: int):
    r = np.random.default_rng(seed + 401)
    wv = r.uniform(0.5, 1.5, h).astype(np.float32)
    wq = (0.5 * r.standard_normal((h, h))).astype(np.float32)
    wk = (0.5 * r.standard_normal((h, h))).astype(np.float32)
    gain = np.zeros(KP, np.float32)
    for row in UPPER_LIP:
        gain[3 * row + 1] = -0.5
    for row in LOWER_LIP:
        gain[3 * row + 1] = 1.0
    wm = (0.35 * np.outer(wv / np.dot(wv, wv), gain)).astype(np.float32)
    return wv, wq, wk, wm


def encoder_model(h: int, width: bool, seed: int = 0):
    wv, wq, wk, _ = _weights(h, seed)
    c = numpy_helper.from_array
    nodes = [
        node("ReduceMean", ["feat", "feat_axes"], ["energy"], "/enc/energy", attrs=[helper.make_attribute("keepdims", 0)]),
        node("Unsqueeze", ["energy", "axis2"], ["energy3"], "/enc/energy3"),
        node("Mul", ["energy3", "wv"], ["v"], "/enc/value"),
        node("MatMul", ["pos_window", "wq"], ["q"], "/enc/query"),
        node("MatMul", ["pos_window", "wk"], ["k"], "/enc/key"),
        node("Transpose", ["k"], ["kt"], "/enc/key_t", attrs=[helper.make_attribute("perm", [0, 2, 1])]),
        node("MatMul", ["q", "kt"], ["scores"], "/enc/scores"),
        node("Squeeze", ["attn", "axis1"], ["mask"], "/enc/mask"),
        node("Add", ["scores", "mask"], ["masked"], "/enc/masked"),
        node("Softmax", ["masked"], ["p"], "/enc/softmax", attrs=[helper.make_attribute("axis", -1)]),
        node("MatMul", ["p", "v"], ["enc"], "/enc/context"),
    ]
    inits = [c(np.int64([2, 3]), "feat_axes"), c(np.int64([2]), "axis2"), c(np.int64([1]), "axis1"),
             c(wv, "wv"), c(wq, "wq"), c(wk, "wk")]
    outputs = [value_info("enc", [1, "n", h])]
    if width:
        nodes.append(node("ReduceMean", ["enc", "axis2"], ["wn"], "/enc/width",
                          attrs=[helper.make_attribute("keepdims", 0)]))
        outputs.append(value_info("wn", [1, "n"]))
    inputs = [value_info("feat", [1, "n", 12, 768]), value_info("pos_window", [1, "n", h]),
              value_info("attn", [1, 1, "n", "n"])]
    return model(nodes, inputs, outputs, inits, opset=18)


def decoder_model(h: int, seed: int = 0, trap: bool = False):
    """trap: the run fails when ctx_t[0, 0] exceeds 1e30 ("m" is then gathered from a row that does not exist)."""
    _, _, _, wm = _weights(h, seed)
    c = numpy_helper.from_array
    nodes = [
        node("Reshape", ["h", "row_shape"], ["hs"], "/dec/state"),
        node("Mul", ["hs", "state_gain"], ["hg"], "/dec/state_gain"),
        node("Add", ["ctx_t", "hg"], ["mix"], "/dec/mix"),
        node("MatMul", ["mix", "wm"], ["lips"], "/dec/lips"),
        node("Tanh", ["lips"], ["open"], "/dec/saturate"),
        node("Mul", ["prev", "prev_gain"], ["carry"], "/dec/carry"),
        node("Add", ["open", "carry"], ["m_row" if trap else "m"], "/dec/m"),
        node("Add", ["hs", "ctx_t"], ["hsum"], "/dec/next"),
        node("Mul", ["hsum", "half"], ["hn"], "/dec/next_half"),
        node("Reshape", ["hn", "state_shape"], ["h_out"], "/dec/h_out"),
    ]
    inits = [c(np.int64([1, h]), "row_shape"), c(np.int64([1, 1, h]), "state_shape"),
             c(np.float32([0.2]), "state_gain"), c(np.float32([0.3]), "prev_gain"), c(np.float32([0.5]), "half"),
             c(wm, "wm")]
    if trap:
        nodes += [
            node("Slice", ["ctx_t", "zero", "one", "one"], ["c0"], "/trap/first"),
            node("Greater", ["c0", "huge"], ["over"], "/trap/over"),
            node("Cast", ["over"], ["over_i"], "/trap/as_int", attrs=[helper.make_attribute("to", TensorProto.INT64)]),
            node("Reshape", ["over_i", "one"], ["over_1"], "/trap/flat"),
            node("Mul", ["over_1", "five"], ["row"], "/trap/row"),
            node("Gather", ["m_row", "row"], ["m"], "/trap/m", attrs=[helper.make_attribute("axis", 0)]),
        ]
        inits += [c(np.int64([0]), "zero"), c(np.int64([1]), "one"), c(np.float32([1e30]), "huge"),
                  c(np.int64([5]), "five")]
    inputs = [value_info("ctx_t", [1, h]), value_info("prev", [1, KP]), value_info("h", [1, 1, h])]
    outputs = [value_info("m", [1, KP]), value_info("h_out", [1, 1, h])]
    return model(nodes, inputs, outputs, inits, opset=18)


def norm_table() -> np.ndarray:
    """126 floats: 63 offsets (a small z offset on every keypoint), then 63 scales."""
    offset = np.zeros(KP, np.float32)
    offset[2::3] = 0.001
    scale = np.full(KP, 0.01, np.float32)
    for row in UPPER_LIP + LOWER_LIP:
        scale[3 * row + 1] = LIP_SCALE
    return np.concatenate([offset, scale])


def pos_table(h: int, rows: int, seed: int) -> np.ndarray:
    return (0.7 * np.random.default_rng(seed + 402).standard_normal((rows, h))).astype(np.float32)


def xs_target(spec) -> np.ndarray:
    return np.stack([identity.base_keypoints(spec, k) for k in range(spec.frames)]).astype(np.float32)


def write(out: Path, spec) -> None:
    o = _opts(spec)
    meta = meta_dict(spec)
    h = 8
    (out / "a2x_meta.json").write_text(json.dumps(meta, indent=1) + "\n")
    (out / "a2x_pos.f32").write_bytes(pos_table(h, int(o.get("pos_rows", 300)), spec.seed).tobytes())
    (out / "a2x_norm.f32").write_bytes(norm_table().tobytes())
    (out / "xs_target.bin").write_bytes(xs_target(spec).tobytes())
    (out / "a2x_enc_stream.onnx").write_bytes(encoder_model(h, bool(o.get("width", True)), spec.seed)
                                              .SerializeToString())
    (out / "a2x_dec.onnx").write_bytes(decoder_model(h, spec.seed, bool(o.get("decoder_trap"))).SerializeToString())


def main(argv=None) -> int:

    from . import AvatarSpec
    p = argparse.ArgumentParser(prog="avatargen.a2x", description="Write only the audio-to-expression members.")
    p.add_argument("out", help="directory to write")
    p.add_argument("--frames", type=int, default=AvatarSpec.frames, help="identity frames (rows of xs_target.bin)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--extra", type=json.loads, default={}, metavar="JSON", help='e.g. {"width": false}')
    a = p.parse_args(argv)
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    write(out, dataclasses.replace(AvatarSpec(), frames=a.frames, seed=a.seed, extra={"a2x": a.extra}))
    print(out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
