"""Reference deltas of the two-model estimator, computed the plain way: NumPy,
ONNX Runtime's Python sessions and a full sort of the energies at every frame.

usage: fca_ref.py MODEL_A MODEL_B AUDIO OUT
AUDIO: float32 samples; writes T x 63 float32 (T = ceil(n / 640)).
"""
import math
import sys
from pathlib import Path

import numpy as np
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools"))
from avatargen.audio_encoders import normalise  # noqa: E402  the encoder's window normalisation


def features(enc, audio: np.ndarray, frames: int) -> np.ndarray:
    rows = np.zeros((frames, 768), np.float32)
    filled = np.zeros(frames, bool)
    k = 0
    while 100 * k < frames:
        s = 100 * k
        window = np.zeros(128000, np.float32)
        chunk = audio[640 * s:640 * s + 128000]
        window[:chunk.size] = chunk
        emb = enc.run(["audio_emb"], {"input_values": normalise(window)[None, :]})[0].reshape(-1, 200, 768)
        for j in range(0 if k == 0 else 100, 200):
            if s + j >= frames:
                break
            if not filled[s + j]:
                acc = np.zeros(768, np.float32)
                for layer in range(4, 10):
                    acc = acc + emb[layer, j]
                rows[s + j] = acc / np.float32(6)
                filled[s + j] = True
        k += 1
    return rows


def remove_running_mean(rows: np.ndarray) -> np.ndarray:
    e = np.sqrt((rows.astype(np.float64) ** 2).sum(axis=1)).astype(np.float32)
    out = np.empty_like(rows)
    s = np.zeros(768, np.float32)
    c = 0
    for t in range(rows.shape[0]):
        if t < 7:
            thr = np.float32(0)
        else:
            srt = np.sort(e[:t + 1])
            g = 0.2 * t
            lo, hi = math.floor(g), math.ceil(g)
            thr = srt[lo] + (srt[hi] - srt[lo]) * np.float32(g - lo)
        if e[t] > thr:
            s = s + rows[t]
            c += 1
        out[t] = rows[t] - np.float32(1.0) / np.float32(max(c, 1)) * s
    return out


def main(model_a, model_b, audio_path, out_path) -> None:
    audio = np.fromfile(audio_path, "<f4")
    frames = (audio.size + 639) // 640
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    enc = ort.InferenceSession(model_a, so)
    dec = ort.InferenceSession(model_b, so)
    rows = remove_running_mean(features(enc, audio, frames))
    prev = np.zeros((1, 63), np.float32)
    h = np.zeros((1, 1, 384), np.float32)
    out = np.zeros((frames, 63), np.float32)
    for t in range(frames):
        idx = np.clip(np.arange(t - 1, t + 6), 0, frames - 1)
        cond = rows[idx].reshape(1, -1)
        m, h = dec.run(["m", "hn"], {"cond": cond, "prev": prev, "h": h})
        out[t] = m[0]
        prev = m
    out.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main(*sys.argv[1:5])
