"""Times the exact numeric helpers of vantorix._m2u.host against the same
steps written in NumPy, in one run. Run with the project's .venv:
    .venv/bin/python -P bench/m2u_helpers.py"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import m2u_ref as ref  # noqa: E402
from m2u_timing import report  # noqa: E402
from vantorix._m2u import host  # noqa: E402



def main():
    rng = np.random.default_rng(0)
    audio = (rng.standard_normal(32000) * 3000).astype(np.int16).astype(np.float32)
    feats = rng.standard_normal((8, 3, 768)).astype(np.float32)
    u = rng.uniform(0, 1, 4096)
    c = np.array([0.0, 2.0, 3.5, 5.0, 9.0])
    d = rng.standard_normal((5, 12))
    du = rng.standard_normal(12)
    rot = rng.standard_normal((64, 3))
    cases = [
        ("zscore_native, 32000 samples", lambda: host.zscore_native(audio), lambda: ref.zscore(audio), 200),
        ("f16rt, (8, 3, 768)", lambda: host.f16rt(feats), lambda: ref.f16rt(feats), 2000),
        ("bweights p=3, 4096", lambda: host.bweights(u), lambda: ref.bweights(u), 500),
        ("bweights scalar", lambda: host.bweights(0.25), lambda: ref.bweights(0.25), 5000),
        ("_Np p=2, 4096", lambda: host._Np(u * 3, 2), lambda: ref.basis(u * 3, 2), 500),
        ("tau_feat", lambda: host.tau_feat(37, True), lambda: ref.tau_feat(37, True), 20000),
        ("path_delta, 16 positions", lambda: host.path_delta(u[:16] * 10 - 1, d, c, du),
         lambda: ref.path_delta(u[:16] * 10 - 1, d, c, du), 2000),
        ("rotvec_to_rotmat, 64", lambda: host.rotvec_to_rotmat(rot), lambda: ref.rotvec_to_rotmat(rot), 2000),
    ]
    report(cases, "us")


if __name__ == "__main__":
    main()
