"""NumPy log-mel of one feature block (the formula of the engine's front end),
vectorised as a NumPy user would write it, timed with timeit.

usage: logmel_numpy.py WINDOW BINMAT -> prints microseconds per block
"""
import sys
import timeit

import numpy as np

FRAMES = np.arange(21)[:, None] * 320 + np.arange(512)[None, :]


def log_mel(block, window, binmat):
    padded = np.pad(block, 256, mode="reflect")
    mag = np.abs(np.fft.rfft(padded[FRAMES] * window, axis=1))
    return np.log(mag @ binmat + np.float32(1e-8)).T


def main(window_path, binmat_path) -> None:
    window = np.fromfile(window_path, "<f4")
    binmat = np.fromfile(binmat_path, "<f4").reshape(257, 80)
    block = np.random.default_rng(0).standard_normal(6480).astype(np.float32)
    log_mel(block, window, binmat)
    n = 3000
    best = min(timeit.repeat(lambda: log_mel(block, window, binmat), number=n, repeat=5)) / n
    print(f"{best * 1e6:.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
