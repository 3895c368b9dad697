"""tempo_wsola of the render host against a NumPy implementation of the same
WSOLA algorithm (candidate windows through sliding_window_view, scores as one
vectorised sum of squares per block), on 44,000-sample windows, one run.

    .venv/bin/python -P bench/tflhost_wsola.py
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

sys.path.insert(0, str(Path(__file__).resolve().parent))  # -P leaves the script's folder off the path
import vantorix._tamberline2._tflhost as t  # noqa: E402
from benchlib import check_same, reps, row  # noqa: E402


def numpy_wsola(x, factor=1.25, seg=1312, ov=192, search=235):
    hop, half = seg - ov, (search - 1) // 2
    buf = np.floor((np.clip(np.trunc(x.astype(np.float64) * 2**31), -2**31, 2**31 - 1) + 64) / 128).astype(np.float32)
    n = len(buf)
    n_out = max(0, math.floor(n / factor + 0.5))
    pad = half + seg + 1
    pbuf = np.zeros(n + 2 * pad, np.float32)
    pbuf[pad:pad + n] = buf
    wins = sliding_window_view(pbuf, ov)
    w = (np.arange(ov, dtype=np.float32) * (np.float32(1) / np.float32(ov))).astype(np.float32)
    u = np.float32(1) - w
    out = np.zeros(n_out, np.float32)
    q = 0
    for blk in range(math.ceil(n_out / hop)):
        o0 = blk * hop
        if blk == 0:
            b = pbuf[pad:pad + hop].copy()
        else:
            tail = pbuf[pad + q + hop:pad + q + hop + ov]
            nom = math.floor(blk * factor * hop + 0.5)
            c = wins[nom - half + pad:nom + half + 1 + pad].astype(np.float64)
            qj = nom - half + int(np.argmin(((c - tail) ** 2).sum(axis=1)))
            head = pbuf[pad + qj:pad + qj + ov]
            b = np.concatenate([tail * u + head * w, pbuf[pad + qj + ov:pad + qj + hop]])
            q = qj
        out[o0:o0 + min(hop, n_out - o0)] = b[:min(hop, n_out - o0)]
    return (np.clip(np.floor(out.astype(np.float64) + 0.5) * 128, -2**31, 2**31 - 1) / 2**31).astype(np.float32)


def median(fn, count=30, clock=time.perf_counter):
    """The median time of `count` calls (one in a smoke run) on the clock
    (wall time by default), in seconds."""
    times = []
    for _ in range(reps(count)):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return float(np.median(times))


def main():
    x = (np.random.default_rng(0).standard_normal(44000) * 0.2).astype(np.float32)
    ours_out = t.tempo_wsola(x)
    assert len(ours_out) == 35200
    check_same("tempo_wsola against the NumPy WSOLA", ours_out, numpy_wsola(x))
    ours = median(lambda: t.tempo_wsola(x))
    theirs = median(lambda: numpy_wsola(x))
    print(f"tempo_wsola 44000 samples: native {ours * 1e3:.3f} ms, NumPy {theirs * 1e3:.3f} ms, "
          f"ratio {theirs / ours:.1f}x")
    row("tempo_wsola, 44000 samples", ours, theirs, "NumPy")


if __name__ == "__main__":
    main()
