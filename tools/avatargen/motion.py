"""Audio-to-motion model directory and the frame-delta decoder of a generated avatar.

`write_motion_dir(out, opts)` writes a motion directory: "meta.json", the
twelve raw float32 tables at their exact counts and three tiny networks with
hand-set weights:

  hubert_student.onnx  "log_mel" [1, 80, 21] -> "feat" [1, 20, 1024]: the mean
                       log-mel of each of frames 1..20 times a weight per
                       feature, plus a bias (so speech energy raises it)
  lmdm.onnx            "kp_cond" [1, 265], "aud_cond" [1, 80, 1103] ->
                       "pred" [1, 80, 265]: the context row plus the first 8
                       audio features of each frame through a fixed 8 x 265
                       matrix that reaches the mouth's expression values
                       (and a little of the head pose)
  stitch.onnx          "kp_source", "kp_driving" [1, 21, 3] ->
                       "kp_stitched" [1, 21, 3] = driving + 0.1 (driving - source)

`write(out, spec)` (a bundle writer) adds "fca_stream.onnx" (the delta
estimator's frame decoder) and, unless `spec.extra["motion"]["dir"]` is None,
a motion directory "motion/" built over the identity's keypoints.

Options (`opts`, also `spec.extra["motion"]`):
  nt          source frames (default 4; the bundle writer uses NT)
  n_emo       emotion entries (default 3)
  seed        table seed (default 0)
  meta        keys to set in meta.json; None removes a key
  meta_text   the whole meta.json text instead
  missing     member names to leave out
  resize      {member name: bytes added (negative: cut)}
  src_scale   scale of source record 0 (default 1.0)
  rms_gain    gain of the lmdm matrix on the mouth values (default 4.0)

Run as `python -m avatargen.motion OUT_DIR [--opts JSON] [--fca-stream PATH]`.
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper

from . import graphs

KP = 63
ROW = 265
COND = 1103
FEAT = 1024
INFO = 328
MEL_BANDS = 80
FFT_BINS = 257
SAMPLE_RATE = 16000
DRIVEN_KEYPOINTS = (6, 12, 14, 17, 19, 20)  # the mouth keypoints the motion rows move
DRIVEN = [3 * k + a for k in DRIVEN_KEYPOINTS for a in range(3)]


def mel_weights() -> np.ndarray:
    """Triangular mel filters, (257 bins, 80 bands), bin-major, 0 Hz to 8 kHz."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    edges = hz(np.linspace(mel(0.0), mel(SAMPLE_RATE / 2), MEL_BANDS + 2))
    freqs = np.arange(FFT_BINS) * SAMPLE_RATE / 512.0
    w = np.zeros((FFT_BINS, MEL_BANDS))
    for m in range(MEL_BANDS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        w[:, m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo)
    return w.astype(np.float32)


def hann512() -> np.ndarray:
    n = np.arange(512)
    return (0.5 - 0.5 * np.cos(2 * np.pi * n / 512)).astype(np.float32)


def angle_bins(deg: float) -> np.ndarray:
    """66 bin logits whose softmax expectation gives `deg` (3 E - 97.5) closely."""
    centre = (deg + 97.5) / 3.0
    i = np.arange(66)
    return (-0.5 * (i - centre) ** 2).astype(np.float32)


def xs_info(rng, canon: np.ndarray, pitch: float, yaw: float, roll: float, scale: float, tx: float, ty: float):
    r = np.zeros(INFO, np.float32)
    r[0:63] = rng.normal(0.0, 0.01, 63)
    r[63:126] = canon.reshape(-1)
    r[126:192] = angle_bins(pitch)
    r[192:258] = angle_bins(roll)
    r[258] = scale
    r[259:262] = (tx, ty, 0.0)
    r[262:328] = angle_bins(yaw)
    return r


def default_keypoints(k: int, nt: int) -> np.ndarray:
    """21 x 3 keypoints on a small face-like layout that sways with k."""
    a = 2 * np.pi * np.arange(21) / 21
    kp = np.stack([0.5 * np.cos(a), 0.6 * np.sin(a), -0.05 * np.cos(2 * a)], axis=1)
    return kp + np.array([0.02 * np.sin(2 * np.pi * k / max(nt, 1)), 0.0, 0.0])


def student_model(seed: int) -> onnx.ModelProto:
    rng = graphs.rng(seed)
    w = rng.uniform(0.02, 0.08, FEAT).astype(np.float32)
    b = rng.normal(0.0, 0.1, FEAT).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b"),
             numpy_helper.from_array(np.array([1], np.int64), "s0"),
             numpy_helper.from_array(np.array([21], np.int64), "s1"),
             numpy_helper.from_array(np.array([1], np.int64), "ax1"),
             numpy_helper.from_array(np.array([2], np.int64), "ax2")]
    nodes = [
        graphs.node("ReduceMean", ["log_mel"], ["energy"], attrs=[graphs.attribute("axes", [1]),
                                                                  graphs.attribute("keepdims", 0)]),
        graphs.node("Slice", ["energy", "s0", "s1", "ax1"], ["energy20"]),
        graphs.node("Unsqueeze", ["energy20", "ax2"], ["energy3"]),
        graphs.node("Mul", ["energy3", "w"], ["scaled"]),
        graphs.node("Add", ["scaled", "b"], ["feat"]),
    ]
    return graphs.model(nodes, [graphs.value_info("log_mel", [1, MEL_BANDS, 21])],
                        [graphs.value_info("feat", [1, 20, FEAT])], inits, name="student")


def lmdm_model(seed: int, gain: float) -> onnx.ModelProto:
    rng = graphs.rng(seed + 1)
    w = np.zeros((8, ROW), np.float32)
    for j in DRIVEN:
        w[:, 202 + j] = gain * rng.uniform(0.02, 0.05, 8) * rng.choice([-1.0, 1.0])
    w[:, 0] = 0.01           # scale
    w[:, 1:67] = rng.normal(0.0, 0.01, (8, 66))  # pitch bins
    inits = [numpy_helper.from_array(w, "w"),
             numpy_helper.from_array(np.array([0], np.int64), "f0"),
             numpy_helper.from_array(np.array([8], np.int64), "f1"),
             numpy_helper.from_array(np.array([2], np.int64), "ax")]
    nodes = [
        graphs.node("Slice", ["aud_cond", "f0", "f1", "ax"], ["aud8"]),
        graphs.node("MatMul", ["aud8", "w"], ["moved"]),
        graphs.node("Add", ["moved", "kp_cond"], ["pred"]),
    ]
    return graphs.model(nodes, [graphs.value_info("kp_cond", [1, ROW]), graphs.value_info("aud_cond", [1, 80, COND])],
                        [graphs.value_info("pred", [1, 80, ROW])], inits, name="lmdm")


def stitch_model() -> onnx.ModelProto:
    inits = [numpy_helper.from_array(np.array(0.1, np.float32), "k")]
    nodes = [
        graphs.node("Sub", ["kp_driving", "kp_source"], ["d"]),
        graphs.node("Mul", ["d", "k"], ["dk"]),
        graphs.node("Add", ["kp_driving", "dk"], ["kp_stitched"]),
    ]
    shape = [1, 21, 3]
    return graphs.model(nodes, [graphs.value_info("kp_source", shape), graphs.value_info("kp_driving", shape)],
                        [graphs.value_info("kp_stitched", shape)], inits, name="stitch")


def fca_stream_model() -> onnx.ModelProto:
    """The frame decoder: "cond" [1, 5376] (7 frames x 768), "prev" [1, 63], "h" [1, 1, 384] ->
    "m" [1, 63], "hn" [1, 1, 384]. m = tanh(2 a) on the mouth values + 0.5 prev, where a is the mean
    absolute feature of the centre frame; hn = 0.9 h + 0.1 a."""
    mask = np.zeros((1, KP), np.float32)
    mask[0, DRIVEN] = 1.0
    inits = [numpy_helper.from_array(mask, "mask"),
             numpy_helper.from_array(np.array(2.0, np.float32), "g"),
             numpy_helper.from_array(np.array(0.5, np.float32), "half"),
             numpy_helper.from_array(np.array(0.9, np.float32), "decay"),
             numpy_helper.from_array(np.array(0.1, np.float32), "tenth"),
             numpy_helper.from_array(np.array([768], np.int64), "c0"),
             numpy_helper.from_array(np.array([1536], np.int64), "c1"),
             numpy_helper.from_array(np.array([1], np.int64), "ax")]
    nodes = [
        graphs.node("Slice", ["cond", "c0", "c1", "ax"], ["centre"]),
        graphs.node("Abs", ["centre"], ["mag"]),
        graphs.node("ReduceMean", ["mag"], ["a"], attrs=[graphs.attribute("axes", [1]),
                                                         graphs.attribute("keepdims", 1)]),
        graphs.node("Mul", ["a", "g"], ["ag"]),
        graphs.node("Tanh", ["ag"], ["t"]),
        graphs.node("Mul", ["t", "mask"], ["tm"]),
        graphs.node("Mul", ["prev", "half"], ["ph"]),
        graphs.node("Mul", ["ph", "mask"], ["phm"]),
        graphs.node("Add", ["tm", "phm"], ["m"]),
        graphs.node("Mul", ["h", "decay"], ["hd"]),
        graphs.node("Mul", ["a", "tenth"], ["at"]),
        graphs.node("Add", ["hd", "at"], ["hn"]),
    ]
    return graphs.model(nodes, [graphs.value_info("cond", [1, 7 * 768]), graphs.value_info("prev", [1, KP]),
                                graphs.value_info("h", [1, 1, 384])],
                        [graphs.value_info("m", [1, KP]), graphs.value_info("hn", [1, 1, 384])], inits, name="fca")


def tables(opts: dict, keypoints=None) -> dict[str, np.ndarray]:
    nt = int(opts.get("nt", 4))
    n_emo = int(opts.get("n_emo", 3))
    rng = graphs.rng(int(opts.get("seed", 0)))
    kp = keypoints or (lambda k: default_keypoints(k, nt))
    canon = default_keypoints(0, 1)
    src = [xs_info(rng, canon, pitch=2.0 * np.sin(k), yaw=-3.0 + k, roll=0.5 * k,
                   scale=1.0 + 0.01 * k, tx=0.01 * k, ty=-0.01 * k) for k in range(max(nt, 0))]
    if src:
        src[0][258] = float(opts.get("src_scale", 1.0))
    bounds = np.concatenate([np.full(ROW, -5.0, np.float32), np.full(ROW, 5.0, np.float32)])
    bounds[202:ROW] = -0.3
    bounds[ROW + 202:] = 0.3
    return {
        "hubert_stft_window.bin": hann512(),
        "hubert_stft_binmat.bin": mel_weights(),
        "hubert_fmean.bin": rng.normal(0.0, 0.05, FEAT),
        "hubert_fstd.bin": rng.uniform(0.8, 1.2, FEAT),
        "emo.bin": rng.normal(0.0, 0.1, (max(n_emo, 0), 8)),
        "ch_xs_info.bin": xs_info(rng, canon, pitch=0.0, yaw=0.0, roll=0.0, scale=1.2, tx=0.0, ty=0.0),
        "ch_sc.bin": rng.normal(0.0, 0.1, KP),
        "ch_eye_open.bin": np.array([0.3, 0.3]),
        "ch_eye_ball.bin": rng.normal(0.0, 0.05, 6),
        "v_min_max.bin": bounds,
        "src_xs_info.bin": np.stack(src) if src else np.zeros((0, INFO)),
        "xs_target.bin": np.stack([kp(k).reshape(-1) for k in range(max(nt, 0))]) if nt > 0 else np.zeros((0, KP)),
    }


def write_motion_dir(out, opts: dict | None = None, keypoints=None) -> Path:
    opts = dict(opts or {})
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    nt = int(opts.get("nt", 4))
    meta = {"nt": nt, "n_src": nt, "n_emo": int(opts.get("n_emo", 3)), "s_bridge": 1.0, "delta_pitch": 0.0}
    for key, value in opts.get("meta", {}).items():
        if value is None:
            meta.pop(key, None)
        else:
            meta[key] = value
    missing = set(opts.get("missing", ()))
    resize = opts.get("resize", {})

    def put(name: str, data: bytes) -> None:
        if name in missing:
            return
        extra = int(resize.get(name, 0))
        data = data + bytes(extra) if extra >= 0 else data[:extra]
        (out / name).write_bytes(data)

    put("meta.json", (opts["meta_text"] if "meta_text" in opts else json.dumps(meta, indent=2) + "\n").encode())
    for name, values in tables(opts, keypoints).items():
        put(name, np.asarray(values, np.float32).astype("<f4").tobytes())
    seed = int(opts.get("seed", 0))
    for name, m in (("hubert_student.onnx", student_model(seed)),
                    ("lmdm.onnx", lmdm_model(seed, float(opts.get("rms_gain", 4.0)))),
                    ("stitch.onnx", stitch_model())):
        put(name, m.SerializeToString())
    return out


def write(out: Path, spec) -> None:
    opts = dict(spec.extra.get("motion", {}))
    (out / "fca_stream.onnx").write_bytes(fca_stream_model().SerializeToString())
    if "dir" in opts and opts["dir"] is None:
        return
    from . import identity
    opts.setdefault("nt", spec.frames)
    opts.setdefault("seed", spec.seed)
    write_motion_dir(out / opts.pop("dir", "motion"), opts,
                     keypoints=lambda k: identity.base_keypoints(spec, k))


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen.motion", description="Write an audio-to-motion model directory.")
    p.add_argument("out", help="motion directory to write")
    p.add_argument("--opts", type=json.loads, default={}, metavar="JSON", help="options (see the module text)")
    p.add_argument("--fca-stream", metavar="PATH", help="also write the frame-delta decoder here")
    a = p.parse_args(argv)
    print(write_motion_dir(a.out, a.opts))
    if a.fca_stream:
        Path(a.fca_stream).write_bytes(fca_stream_model().SerializeToString())
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
