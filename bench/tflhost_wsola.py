"""tempo_wsola of the render host against a NumPy implementation of the same
WSOLA algorithm (candidate windows through sliding_window_view, scores as one
vectorised sum of squares per block), on 44,000-sample windows, one run.

    .venv/bin/python -P bench/tflhost_wsola.py
"""
import math
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import vantorix._tamberline2._tflhost as t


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


def median(fn, reps=30):
    """The median wall time of `reps` calls, in seconds."""
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def main():
    x = (np.random.default_rng(0).standard_normal(44000) * 0.2).astype(np.float32)
    assert len(numpy_wsola(x)) == len(t.tempo_wsola(x)) == 35200
    ours = median(lambda: t.tempo_wsola(x))
    theirs = median(lambda: numpy_wsola(x))
    print(f"tempo_wsola 44000 samples: native {ours * 1e3:.3f} ms, NumPy {theirs * 1e3:.3f} ms, "
          f"ratio {theirs / ours:.1f}x")


if __name__ == "__main__":
    main()
