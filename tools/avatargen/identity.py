"""Identity members of a generated avatar.

Per source frame (NT of them): the warp prior "P.f16" (a drawn face, three
planes R, G, B of crop x crop fp16 values v / 255), the pooled feature row
"pooled64.f16" (64 x 32 x 32 fp16), optionally "fs_red.f16" (64 x 64 x 64
fp16) and the paste matrix "M.f32" (2x3 floats taking crop pixels to the
canvas, stored in the manifest's paste space). The idle loop, per drive
frame: "drive/xs.f32" and "drive/xd.f32" (21 keypoints x, y, z) and
"drive/si.i32" (the source frame the drive frame is built on).

The face sways a little from frame to frame and its mouth opens and closes
(with `spec.drive_face`, a person at rest, the lips stay slightly parted and
the drawing has a neck and shoulders); `MOUTH` is the mouth's box in crop
coordinates (fractions of the side).

Options in `spec.extra["identity"]`:
  prior      "raw" (default: P.f16), "fs_red" (fs_red.f16 and no P.f16) or
             "video" (neither: the manifest's "P_hevc" key names the prior
             video that the driver writer makes, "P_hevc.mov" unless
             `prior_name` says otherwise; a `prior_name` of None writes no key)
  fs_red     True: fs_red.f16 as well as P.f16
  missing    member names (as the engine asks for them) to leave out
  resize     {member name: byte count added (negative: cut)}
  drive_si   the values of drive/si.i32 (default: drive frame k -> k mod NT)
  alt_names  True: members under their descriptive names (source_frames.f16 ...)
"""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np

from . import manifest

KP_ROWS = 21
POOLED_SHAPE = (64, 32, 32)   # 65,536 values per frame
FS_RED_SHAPE = (64, 64, 64)   # 262,144 values per frame
MOUTH = (0.36, 0.62, 0.64, 0.82)  # x0, y0, x1, y1 of the mouth region, fractions of the crop
REST_OPENING = 0.5  # the lips' parting in every frame of a person at rest (spec.drive_face)

ALT_NAMES = {
    "P.f16": "source_frames.f16",
    "M.f32": "paste_transform.f32",
    "pooled64.f16": "pooled_features.f16",
    "fs_red.f16": "feature_synth.f16",
    "drive/xs.f32": "idle_loop/source_keypoints.f32",
    "drive/xd.f32": "idle_loop/driven_keypoints.f32",
    "drive/si.i32": "idle_loop/source_index.i32",
}


def _opts(spec) -> dict:
    return spec.extra.get("identity", {})


def mouth_open(k: int, n: int) -> float:
    """How far the mouth of frame k of n is open, 0 (closed) .. 1."""
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * k / max(n, 1))


def _sway(k: int, n: int) -> tuple[float, float]:
    """Head offset of frame k in crop fractions (x, y)."""
    t = 2.0 * np.pi * k / max(n, 1)
    return 0.02 * np.sin(t), 0.01 * np.sin(2 * t)


def _ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def draw_face(spec, k: int, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Frame k's drawing sampled at crop positions (x, y) (fractions of the crop's side, any shape and
    extent): float RGB (..., 3). With `spec.drive_face` the person has a neck and shoulders (below the
    crop) too, so a driver frame drawn from the same picture shows the whole bust."""
    rng = np.random.default_rng(spec.seed + 7)
    skin = np.array([224, 172, 138]) + rng.integers(-20, 21, 3)
    dx, dy = _sway(k, spec.frames)
    x, y = x - dx, y - dy
    img = np.empty(x.shape + (3,), np.float64)
    img[...] = np.stack([40 + 60 * y, 70 + 50 * y, 120 + 80 * (1 - y)], axis=-1)  # backdrop
    if spec.drive_face:
        img[_ellipse(x, y, 0.5, 1.36, 0.68, 0.4)] = (40, 110, 100)                # shoulders
        img[(np.abs(x - 0.5) < 0.1) & (y > 0.7) & (y < 1.1)] = skin * 0.9         # neck
    img[_ellipse(x, y, 0.5, 0.36, 0.36, 0.3)] = (52, 36, 28)                      # hair
    img[_ellipse(x, y, 0.5, 0.52, 0.3, 0.38)] = skin                              # face
    for ex in (0.38, 0.62):
        img[_ellipse(x, y, ex, 0.44, 0.065, 0.035)] = (245, 245, 240)             # eye
        img[_ellipse(x, y, ex, 0.44, 0.025, 0.025)] = (40, 60, 90)                # iris
    img[_ellipse(x, y, 0.5, 0.56, 0.035, 0.06)] = skin * 0.85                      # nose
    x0, y0, x1, y1 = MOUTH
    mcx, mcy, mrx = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2
    opening = REST_OPENING if spec.drive_face else mouth_open(k, spec.frames)
    img[_ellipse(x, y, mcx, mcy, mrx, 0.035 + 0.05 * opening)] = (170, 60, 70)     # lips
    if opening > 0.05:
        inner_ry = 0.045 * opening
        img[_ellipse(x, y, mcx, mcy, mrx * 0.8, inner_ry)] = (60, 20, 25)          # mouth interior
        teeth = _ellipse(x, y, mcx, mcy, mrx * 0.7, inner_ry) & (y < mcy - inner_ry * 0.4)
        img[teeth] = (235, 232, 220)
    return img


def face_rgb(spec, k: int) -> np.ndarray:
    """Frame k of the warp prior as uint8 planes (3, crop, crop)."""
    c = spec.crop
    y, x = (np.mgrid[0:c, 0:c] + 0.5) / c
    return np.clip(np.rint(draw_face(spec, k, x, y)), 0, 255).astype(np.uint8).transpose(2, 0, 1)


def prior_frames(spec) -> np.ndarray:
    """The warp prior of every source frame, uint8 (NT, 3, crop, crop)."""
    return np.stack([face_rgb(spec, k) for k in range(spec.frames)]) if spec.frames else \
        np.zeros((0, 3, spec.crop, spec.crop), np.uint8)


def _features(frames: np.ndarray, shape: tuple[int, int, int], seed: int) -> np.ndarray:
    """Per frame, `shape` channels of the face averaged down to shape[1:] with seeded mixing weights."""
    n, _, c, _ = frames.shape
    ch, fh, fw = shape
    rgb = frames.astype(np.float32) / 255.0
    if c % fh == 0 and c % fw == 0:   # area average
        small = rgb.reshape(n, 3, fh, c // fh, fw, c // fw).mean(axis=(3, 5))
    else:                             # nearest sample
        small = rgb[:, :, (np.arange(fh) * c) // fh][:, :, :, (np.arange(fw) * c) // fw]
    w = np.random.default_rng(seed).normal(0.0, 1.0, (ch, 3)).astype(np.float32)
    b = np.random.default_rng(seed + 1).normal(0.0, 0.1, (ch, 1, 1)).astype(np.float32)
    return (np.einsum("kc,ncyx->nkyx", w, small) + b).astype(np.float16)


def paste_matrices(spec, paste_w: int, paste_h: int) -> np.ndarray:
    """(NT, 6) float32: the crop placed on the canvas, expressed in the paste space paste_w x paste_h."""
    out = np.zeros((spec.frames, 6), np.float64)
    side = 0.6 * min(spec.width, spec.height)
    s = side / spec.crop
    for k in range(spec.frames):
        t = 2.0 * np.pi * k / max(spec.frames, 1)
        a = 0.03 * np.sin(t)
        cx = spec.width / 2 + 0.02 * spec.width * np.sin(t)
        cy = spec.height * 0.45
        m0, m1, m3, m4 = s * np.cos(a), -s * np.sin(a), s * np.sin(a), s * np.cos(a)
        # The crop's centre lands on (cx, cy).
        h = spec.crop / 2
        m2 = cx - (m0 * h + m1 * h)
        m5 = cy - (m3 * h + m4 * h)
        out[k] = (m0, m1, m2, m3, m4, m5)
    out[:, :3] *= paste_w / spec.width
    out[:, 3:] *= paste_h / spec.height
    return (out + 0.0).astype(np.float32)  # no negative zeros


def base_keypoints(spec, k: int) -> np.ndarray:
    """The 21 keypoints (x, y, z) of source frame k, x and y in [-1, 1] across the crop."""
    dx, dy = _sway(k, spec.frames)
    x0, y0, x1, y1 = MOUTH
    mcy = (y0 + y1) / 2
    pts = [(0.22, 0.45), (0.26, 0.68), (0.36, 0.85), (0.5, 0.9), (0.64, 0.85), (0.74, 0.68), (0.78, 0.45),  # jaw
           (0.34, 0.44), (0.42, 0.44), (0.58, 0.44), (0.66, 0.44),                                      # eyes
           (0.5, 0.5), (0.5, 0.6),                                                                    # nose
           (x0, mcy), (x1, mcy), (0.45, mcy - 0.03), (0.5, mcy - 0.035), (0.55, mcy - 0.03),          # mouth
           (0.45, mcy + 0.03), (0.5, mcy + 0.035), (0.55, mcy + 0.03)]
    kp = np.array([[2 * (px + dx) - 1, 2 * (py + dy) - 1, 0.0] for px, py in pts], np.float64)
    kp[:, 2] = -0.1 * (1 - np.abs(kp[:, 0]))  # the face bulges toward the camera
    return kp


def drive_arrays(spec, si: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """xs and xd, (frames, 63) float32: source keypoints and the same with the mouth moved."""
    frames = len(si)
    xs = np.stack([base_keypoints(spec, int(s) % max(spec.frames, 1)) for s in si]) if frames else \
        np.zeros((0, KP_ROWS, 3))
    xd = xs.copy()
    for k in range(frames):
        open_by = 0.06 * mouth_open(k + 3, max(frames, 1))
        xd[k, 15:18, 1] -= open_by / 2   # upper lip up
        xd[k, 18:21, 1] += open_by       # lower lip down
    return xs.reshape(frames, -1).astype(np.float32), xd.reshape(frames, -1).astype(np.float32)


def _paste_space(out: Path, spec) -> tuple[int, int]:
    m = json.loads((out / "manifest.json").read_text())
    w = m.get("M_src_w", m.get("paste_source_width", spec.width))
    h = m.get("M_src_h", m.get("paste_source_height", spec.height))
    return int(w), int(h)


def write(out: Path, spec) -> None:
    opts = _opts(spec)
    prior = opts.get("prior", "raw")
    if prior not in ("raw", "fs_red", "video"):
        raise ValueError(f"identity prior must be raw, fs_red or video, not {prior!r}")
    frames = prior_frames(spec)
    drive_n = spec.drive_frames or spec.frames
    si = np.asarray(opts.get("drive_si", [k % max(spec.frames, 1) for k in range(drive_n)]), np.int32)
    xs, xd = drive_arrays(spec, si)

    members = {
        "pooled64.f16": _features(frames, POOLED_SHAPE, spec.seed + 201).tobytes(),
        "M.f32": paste_matrices(spec, *_paste_space(out, spec)).tobytes(),
        "drive/xs.f32": xs.tobytes(),
        "drive/xd.f32": xd.tobytes(),
        "drive/si.i32": si.tobytes(),
    }
    if prior == "raw":
        members["P.f16"] = (frames.astype(np.float32) / 255.0).astype(np.float16).tobytes()
    if prior == "fs_red" or opts.get("fs_red"):
        members["fs_red.f16"] = _features(frames, FS_RED_SHAPE, spec.seed + 301).tobytes()
    if prior == "video" and opts.get("prior_name", "P_hevc.mov") is not None:
        manifest.update(out, {"P_hevc": opts.get("prior_name", "P_hevc.mov")})

    for name in opts.get("missing", []):
        members.pop(name, None)
    for name, delta in opts.get("resize", {}).items():
        data = members[name]
        members[name] = data[:max(len(data) + delta, 0)] if delta < 0 else data + bytes(delta)
    for name, data in members.items():
        path = out / (ALT_NAMES.get(name, name) if opts.get("alt_names") else name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
