"""NumPy log-mel of one feature block (the formula of the engine's front end),
vectorised as a NumPy user would write it, timed with timeit.

usage: logmel_numpy.py WINDOW BINMAT [BLOCK OUT] -> prints microseconds per block
  With BLOCK (6480 float32 samples) the block is read from there and its
  log-mel (80 x 21 float32) written to OUT, for the caller to check.
"""
import sys
import timeit

import numpy as np

FRAMES = np.arange(21)[:, None] * 320 + np.arange(512)[None, :]


def log_mel(block, window, binmat):
    padded = np.pad(block, 256, mode="reflect")
    mag = np.abs(np.fft.rfft(padded[FRAMES] * window, axis=1))
    return np.log(mag @ binmat + np.float32(1e-8)).T


def main(window_path, binmat_path, block_path=None, out_path=None) -> None:
    window = np.fromfile(window_path, "<f4")
    binmat = np.fromfile(binmat_path, "<f4").reshape(257, 80)
    if block_path:
        block = np.fromfile(block_path, "<f4")
        np.ascontiguousarray(log_mel(block, window, binmat), "<f4").tofile(out_path)
    else:
        block = np.random.default_rng(0).standard_normal(6480).astype(np.float32)
    log_mel(block, window, binmat)
    n = 3000
    best = min(timeit.repeat(lambda: log_mel(block, window, binmat), number=n, repeat=5)) / n
    print(f"{best * 1e6:.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:5])
