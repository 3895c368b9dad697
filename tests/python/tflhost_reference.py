"""Independent NumPy formulations of the render host's numeric routines,
written from their descriptions, for the tests to compare against."""
import math

import numpy as np


def to_grid(d):
    d = np.asarray(d, np.float64)
    s = np.trunc(d * 2147483648.0)
    s = np.clip(s, -2147483648.0, 2147483647.0)
    return np.floor((s + 64.0) / 128.0).astype(np.float32)


def from_grid(v):
    v = np.asarray(v, np.float64)
    r = np.clip(np.floor(v + 0.5) * 128.0, -2147483648.0, 2147483647.0)
    return (r / 2147483648.0).astype(np.float32)


def wsola(x, factor=1.25, seg=1312, ov=192, search=235):
    hop, half = seg - ov, (search - 1) // 2
    skip = factor * hop
    buf = to_grid(x)
    n = len(buf)
    n_out = max(0, math.floor(n / factor + 0.5))
    pad = half + seg + 1
    inv = np.float32(1.0) / np.float32(ov)
    w = (np.arange(ov, dtype=np.float32) * inv).astype(np.float32)
    u = (np.float32(1.0) - w).astype(np.float32)
    out = np.zeros(n_out, np.float32)
    pbuf = np.zeros(n + 2 * pad, np.float32)
    pbuf[pad:pad + n] = buf

    def take(a, cnt):
        r = np.zeros(cnt, np.float32)
        lo, hi = max(a, 0), min(a + cnt, n)
        if hi > lo:
            r[lo - a:hi - a] = buf[lo:hi]
        return r

    q, blk = 0, 0
    while blk * hop < n_out:
        o0 = blk * hop
        emit = min(hop, n_out - o0)
        if blk == 0:
            blkbuf = take(0, hop)
        else:
            tail = take(q + hop, ov)
            nom = math.floor(blk * skip + 0.5)
            starts = np.arange(nom - half, nom + half + 1) + pad
            cands = np.stack([pbuf[s:s + ov] for s in starts]).astype(np.float64)
            score = np.zeros(search)
            for i in range(ov):  # a running sum in increasing i, per candidate
                d = cands[:, i] - np.float64(tail[i])
                score += d * d
            qj = nom - half + int(np.argmin(score))  # first lowest
            head = take(qj, ov)
            mix = ((tail * u).astype(np.float32) + (head * w).astype(np.float32)).astype(np.float32)
            blkbuf = np.concatenate([mix, take(qj + ov, hop - ov)])
            q = qj
        out[o0:o0 + emit] = blkbuf[:emit]
        blk += 1
    return from_grid(out)
