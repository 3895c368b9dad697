"""Driver frames and warp prior of a generated avatar.

The driver (the idle motion the face is pasted onto) is written twice: as a
JPEG frame directory ("target_frames/frame_%06d.jpg") and as a lossless H.264
video ("target_frames.mp4"); the warp prior as a lossless yuv444p HEVC video
("P_hevc.mov") of the identity's drawn face, the pictures of the raw prior
(identity.prior_frames; its decode is within one level of them). Driver
pixels are generated as 8-bit YUV planes, so the videos decode to exactly the
samples written here.

By default the driver is a coloured test pattern (yuv_frames). With
`spec.drive_face` driver frame k is instead the person at rest: identity frame
k's drawing (the warp prior's picture of source frame k, with the neck and
shoulders below the crop) placed on the canvas by source frame k's paste
matrix, the place and pose the engine pastes that frame's crops at; so a frame
shown unchanged and one with a rendered crop pasted show the same face.

`python -m avatargen.driver KIND OUT ...` writes single members and the bad
variants tests need (another size, frame count or pixel format, a video that
states no frame count) together with the raw planes it encoded.
"""
from __future__ import annotations

import argparse
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np


def _ffmpeg() -> str:
    exe = shutil.which("ffmpeg")
    if not exe:
        raise RuntimeError("the ffmpeg command-line tool is needed to write the avatar's videos")
    return exe


def yuv_frames(width: int, height: int, frames: int, seed: int, chroma: str = "420") -> np.ndarray:
    """Frames of planar 8-bit YUV, one flat uint8 row per frame (Y, then U, then V).

    Smooth moving gradients plus a little seeded noise: every frame differs
    from every other, and the whole 0..255 range of each plane is touched.
    """
    rng = np.random.default_rng(seed)
    cw, ch = (width, height) if chroma == "444" else ((width + 1) // 2, (height + 1) // 2)
    out = []
    for k in range(frames):
        yy, xx = np.mgrid[0:height, 0:width]
        y = (xx * 3 + yy * 2 + k * 23 + seed * 5) % 256
        cy, cx = np.mgrid[0:ch, 0:cw]
        u = (cx * 5 + k * 37 + seed) % 256
        v = (cy * 7 + cx + k * 11) % 256
        planes = [p + rng.integers(0, 3, p.shape) for p in (y, u, v)]
        out.append(np.concatenate([np.clip(p, 0, 255).astype(np.uint8).ravel() for p in planes]))
    return np.stack(out) if out else np.zeros((0, 0), np.uint8)


def sharpened(planes: np.ndarray, amount: float, sigma: float, ksize: int) -> np.ndarray:
    """The paste's unsharp mask of (3, side, side) planes in 0..255: plane x (1 + amount) - Gaussian blur x
    amount (ksize taps, border mirrored about the edge pixel), clamped to 0..255."""
    c = (ksize - 1) / 2
    g = np.exp(-((np.arange(ksize) - c) ** 2) / (2 * sigma * sigma))
    g /= g.sum()
    h = ksize // 2
    pad = np.pad(planes, ((0, 0), (h, h), (h, h)), mode="reflect")
    side = planes.shape[1]
    rows = sum(g[i] * pad[:, :, i:i + side] for i in range(ksize))
    blur = sum(g[i] * rows[:, i:i + side, :] for i in range(ksize))
    return np.clip(planes * (1 + amount) - blur * amount, 0, 255)


def _bilinear(img: np.ndarray, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """img (side, side, ...) sampled at crop pixel coordinates (u, v) (1-D), edge pixels repeated beyond
    the crop: (len(u), ...)."""
    side = img.shape[0]
    u, v = np.clip(u, 0, side - 1), np.clip(v, 0, side - 1)
    x0, y0 = np.minimum(u.astype(int), side - 2), np.minimum(v.astype(int), side - 2)
    fx, fy = u - x0, v - y0
    if img.ndim == 3:
        fx, fy = fx[:, None], fy[:, None]
    top = img[y0, x0] * (1 - fx) + img[y0, x0 + 1] * fx
    bottom = img[y0 + 1, x0] * (1 - fx) + img[y0 + 1, x0 + 1] * fx
    return top * (1 - fy) + bottom * fy


def face_frames(spec) -> np.ndarray:
    """(frames, height, width, 3) uint8: driver frame k is the person at rest as the engine shows source frame
    k with its own crop pasted: identity frame k's drawing seen through source frame k's paste matrix
    (canvas pixel (X, Y) shows crop pixel M^-1 (X, Y)), and over it, through the paste mask, the warp prior
    of frame k sharpened as the paste sharpens a rendered crop. Sampled 2 x 2 per pixel."""
    from .identity import draw_face, paste_matrices, prior_frames
    from .pastemask import mask
    w, h, c = spec.width, spec.height, spec.crop
    mats = paste_matrices(spec, w, h).astype(np.float64)
    alpha_full = mask(c).astype(np.float64) / 255.0
    prior = prior_frames(spec)
    sub = np.array([-0.25, 0.25])
    ys = (np.arange(h)[:, None] + sub[None, :]).reshape(-1)
    xs = (np.arange(w)[:, None] + sub[None, :]).reshape(-1)
    Y, X = np.meshgrid(ys, xs, indexing="ij")
    out = np.empty((spec.frames, h, w, 3), np.uint8)
    for k, (m0, m1, m2, m3, m4, m5) in enumerate(mats):
        det = m0 * m4 - m1 * m3
        u = (m4 * (X - m2) - m1 * (Y - m5)) / det   # crop pixel coordinates
        v = (m0 * (Y - m5) - m3 * (X - m2)) / det
        img = draw_face(spec, k, (u + 0.5) / c, (v + 0.5) / c)
        inside = (u >= 0) & (v >= 0) & (u <= c - 1) & (v <= c - 1)
        alpha = _bilinear(alpha_full, u[inside], v[inside])
        show = alpha > 0
        pu, pv, alpha = u[inside][show], v[inside][show], alpha[show][:, None]
        face = sharpened(prior[k].astype(np.float64), spec.amount, spec.sigma, spec.ksize).transpose(1, 2, 0)
        where = np.flatnonzero(inside)[show]
        flat = img.reshape(-1, 3)
        flat[where] = alpha * _bilinear(face, pu, pv) + (1 - alpha) * flat[where]
        img = img.reshape(h, 2, w, 2, 3).mean(axis=(1, 3))
        out[k] = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    return out


def rgb_to_yuv420(rgb: np.ndarray) -> np.ndarray:
    """(n, h, w, 3) uint8 RGB as flat yuv420p rows (BT.601 limited range, chroma averaged over 2 x 2)."""
    n, h, w, _ = rgb.shape
    planes = rgb_to_yuv444(rgb.transpose(0, 3, 1, 2)).reshape(n, 3, h, w).astype(np.float64)
    padded = np.pad(planes[:, 1:], ((0, 0), (0, 0), (0, h % 2), (0, w % 2)), mode="edge")
    chroma = padded.reshape(n, 2, (h + 1) // 2, 2, (w + 1) // 2, 2).mean(axis=(3, 5))
    chroma = np.clip(np.rint(chroma), 0, 255).astype(np.uint8)
    return np.concatenate([planes[:, 0].astype(np.uint8).reshape(n, -1), chroma.reshape(n, -1)], axis=1)


def driver_frames(spec) -> np.ndarray:
    """The driver's yuv420p planes, one flat row per frame: the face at rest or the test pattern."""
    if spec.drive_face and spec.frames:
        return rgb_to_yuv420(face_frames(spec))
    return yuv_frames(spec.width, spec.height, spec.frames, spec.seed)


def yuv420_to_rgb(frame: np.ndarray, width: int, height: int) -> np.ndarray:
    """BT.601 limited-range integer matrix, the engine's own conversion."""
    cw, ch = (width + 1) // 2, (height + 1) // 2
    y = frame[: width * height].reshape(height, width).astype(np.int32)
    u = frame[width * height: width * height + cw * ch].reshape(ch, cw).astype(np.int32)
    v = frame[width * height + cw * ch:].reshape(ch, cw).astype(np.int32)
    u = np.repeat(np.repeat(u, 2, 0), 2, 1)[:height, :width] - 128
    v = np.repeat(np.repeat(v, 2, 0), 2, 1)[:height, :width] - 128
    c = 298 * (y - 16) + 128
    rgb = np.stack([(c + 409 * v) >> 8, (c - 208 * v - 100 * u) >> 8, (c + 516 * u) >> 8], axis=-1)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def _encode(raw: np.ndarray, width: int, height: int, pix_fmt: str, out: Path, codec_args: list[str]) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    cmd = [_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix_fmt,
           "-s", f"{width}x{height}", "-r", "25", "-i", "-", *codec_args, str(out)]
    subprocess.run(cmd, input=raw.tobytes(), check=True)


def _hevc_lossless(pix_fmt: str) -> list[str]:
    return ["-c:v", "libx265", "-pix_fmt", pix_fmt, "-x265-params", "lossless=1:log-level=error"]


def write_h264(out: Path, width: int, height: int, frames: int, seed: int, pix_fmt: str = "yuv420p",
               stated_count: bool = True, raw: np.ndarray | None = None) -> np.ndarray:
    """Lossless H.264 (-qp 0) in an mp4 of `raw` (default: the test pattern); returns the planes it encoded.

    Without a stated count the mp4 is fragmented: its header carries no
    sample table, so the stream states no frame count.
    """
    if raw is None:
        raw = yuv_frames(width, height, frames, seed, "444" if pix_fmt == "yuv444p" else "420")
    args = ["-c:v", "libx264", "-qp", "0", "-preset", "veryfast", "-pix_fmt", pix_fmt,
            "-x264-params", "log-level=error"]
    if not stated_count:
        args += ["-movflags", "frag_keyframe+empty_moov"]
    _encode(raw, width, height, pix_fmt, out, args)
    return raw


def write_hevc444(out: Path, side: int, frames: int, seed: int, pix_fmt: str = "yuv444p") -> np.ndarray:
    """Lossless HEVC in a mov (the warp prior); returns the planes it encoded."""
    raw = yuv_frames(side, side, frames, seed + 1000, "444" if pix_fmt == "yuv444p" else "420")
    _encode(raw, side, side, pix_fmt, out, _hevc_lossless(pix_fmt))
    return raw


def rgb_to_yuv444(rgb: np.ndarray) -> np.ndarray:
    """(n, 3, h, w) uint8 RGB planes as flat yuv444p rows: BT.601 limited range,
    the inverse of the engine's prior decode (within a level or two)."""
    r, g, b = (rgb[:, k].astype(np.float64) for k in range(3))
    y = 16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256
    u = 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256
    v = 128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256
    planes = np.stack([y, u, v], axis=1)
    return np.clip(np.rint(planes), 0, 255).astype(np.uint8).reshape(len(rgb), -1)


def write_face_prior(out: Path, spec) -> None:
    """The identity's drawn face (the raw prior's pictures) as the lossless HEVC warp prior."""
    from .identity import prior_frames
    _encode(rgb_to_yuv444(prior_frames(spec)), spec.crop, spec.crop, "yuv444p", out, _hevc_lossless("yuv444p"))


def write_gray_jpeg(path: Path, width: int, height: int, seed: int) -> None:
    """A single-component baseline JPEG (the encoder here makes only three-channel files).

    Every 8x8 block is flat, so each block is its DC term and an end-of-block
    code: quantiser 1, a DC table of twelve 4-bit codes and a one-symbol AC table.
    """
    bw, bh = (width + 7) // 8, (height + 7) // 8
    levels = (np.arange(bw * bh) * 37 + seed * 11) % 256
    bits: list[int] = []
    prev = 0
    for p in levels:
        dc = 8 * (int(p) - 128)
        diff, prev = dc - prev, dc
        size = abs(diff).bit_length()
        bits += [(size >> i) & 1 for i in (3, 2, 1, 0)]
        value = diff if diff >= 0 else diff + (1 << size) - 1
        bits += [(value >> i) & 1 for i in range(size - 1, -1, -1)]
        bits.append(0)  # end of block
    bits += [1] * (-len(bits) % 8)
    scan = bytearray()
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        scan.append(byte)
        if byte == 0xFF:
            scan.append(0)

    def segment(marker: int, body: bytes) -> bytes:
        return bytes([0xFF, marker]) + (len(body) + 2).to_bytes(2, "big") + body

    dc_counts = [0, 0, 0, 12] + [0] * 12
    ac_counts = [1] + [0] * 15
    data = (b"\xff\xd8"
            + segment(0xDB, bytes([0]) + bytes([1] * 64))
            + segment(0xC0, bytes([8]) + height.to_bytes(2, "big") + width.to_bytes(2, "big") + bytes([1, 1, 0x11, 0]))
            + segment(0xC4, bytes([0x00] + dc_counts + list(range(12))))
            + segment(0xC4, bytes([0x10] + ac_counts + [0]))
            + segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
            + bytes(scan) + b"\xff\xd9")
    path.write_bytes(data)


def write_jpg_dir(directory: Path, width: int, height: int, frames: int, seed: int, gray: bool = False,
                  raw: np.ndarray | None = None) -> None:
    """frame_%06d.jpg from frame 0, encoded from the RGB of the driver's planes `raw` (default: the test
    pattern), or single-channel files."""
    directory.mkdir(parents=True, exist_ok=True)
    if gray:
        for k in range(frames):
            write_gray_jpeg(directory / f"frame_{k:06d}.jpg", width, height, seed + k)
        return
    if frames == 0:
        return
    if raw is None:
        raw = yuv_frames(width, height, frames, seed)
    rgb = np.stack([yuv420_to_rgb(f, width, height) for f in raw])
    _encode(rgb, width, height, "rgb24", directory / "frame_%06d.jpg", ["-start_number", "0", "-q:v", "2"])


def write(out: Path, spec) -> None:
    raw = driver_frames(spec)
    write_jpg_dir(out / "target_frames", spec.width, spec.height, spec.frames, spec.seed, raw=raw)
    write_h264(out / "target_frames.mp4", spec.width, spec.height, spec.frames, spec.seed, raw=raw)
    write_face_prior(out / "P_hevc.mov", spec)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen.driver", description="Write one driver or prior member.")
    p.add_argument("kind", choices=["h264", "hevc444", "jpgdir"])
    p.add_argument("out", help="file (videos) or directory (jpgdir) to write")
    p.add_argument("--width", type=int, default=64)
    p.add_argument("--height", type=int, default=64)
    p.add_argument("--frames", type=int, default=8)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--pix-fmt", default=None, help="pixel format encoded (default yuv420p / yuv444p)")
    p.add_argument("--no-count", action="store_true", help="h264: a video whose header states no frame count")
    p.add_argument("--gray", action="store_true", help="jpgdir: single-channel JPEG files")
    p.add_argument("--raw", help="also write the encoded YUV planes, frame after frame, to this file")
    a = p.parse_args(argv)
    out = Path(a.out)
    raw = None
    if a.kind == "h264":
        raw = write_h264(out, a.width, a.height, a.frames, a.seed, a.pix_fmt or "yuv420p", not a.no_count)
    elif a.kind == "hevc444":
        raw = write_hevc444(out, a.width, a.frames, a.seed, a.pix_fmt or "yuv444p")
    else:
        write_jpg_dir(out, a.width, a.height, a.frames, a.seed, a.gray)
    if a.raw and raw is not None:
        Path(a.raw).write_bytes(raw.tobytes())
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
