"""NumPy log-mel of feature blocks, the reference for the engine's front end.

usage: logmel_ref.py BLOCKS WINDOW BINMAT OUT
BLOCKS: k x 6,480 float32 audio windows; WINDOW: 512 float32; BINMAT: 257 x 80
float32, bin-major. Writes k x (80 x 21) float32, band-major per block:
reflect padding by 256, 21 frames of hop 320, window, |rfft| in float64,
mel weights, ln(sum + 1e-8).
"""
import sys

import numpy as np


def log_mel(block: np.ndarray, window: np.ndarray, binmat: np.ndarray) -> np.ndarray:
    padded = np.pad(block.astype(np.float64), 256, mode="reflect")
    frames = np.stack([padded[320 * t:320 * t + 512] for t in range(21)]) * window
    mag = np.abs(np.fft.rfft(frames, axis=1))
    return np.log(mag @ binmat + 1e-8).T  # (80, 21)


def main(blocks_path, window_path, binmat_path, out_path) -> None:
    blocks = np.fromfile(blocks_path, "<f4").reshape(-1, 6480)
    window = np.fromfile(window_path, "<f4").astype(np.float64)
    binmat = np.fromfile(binmat_path, "<f4").astype(np.float64).reshape(257, 80)
    out = np.stack([log_mel(b, window, binmat) for b in blocks]).astype("<f4")
    out.tofile(out_path)


if __name__ == "__main__":
    main(*sys.argv[1:5])
