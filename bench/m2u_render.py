"""Times the m2u patch compositor and feature warp of vantorix._m2u.host
against the same steps in NumPy + OpenCV, in one run. Run with the
project's .venv from the repository root:
    .venv/bin/python -P bench/m2u_render.py"""
import sys
import tempfile
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "tests" / "python"))
sys.path.insert(0, str(root / "tools"))
sys.path.insert(0, str(root / "bench"))
import m2u_ref as ref  # noqa: E402
from avatargen import m2u as gen  # noqa: E402
from m2u_timing import report  # noqa: E402
from vantorix._m2u import host  # noqa: E402



def main():
    rng = np.random.default_rng(0)
    t = (2 * np.arange(512) + 1) / 512 - 1
    gx, gy = np.meshgrid(t, t)
    grid = (np.stack([gx, gy], -1) + rng.normal(0, 0.003, (512, 512, 2))).astype(np.float32)
    frame = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    bank = (rng.uniform(-1, 1, (3, 64, 96)).astype(np.float32), rng.uniform(0, 1, (1, 64, 96)).astype(np.float32),
            (300.0, 364.0, 208.0, 304.0))
    eye = (rng.uniform(-1, 1, (3, 32, 128)).astype(np.float32), rng.uniform(0, 1, (1, 32, 128)).astype(np.float32),
           (150.0, 182.0, 192.0, 320.0))

    def paste(fn):
        o = frame.copy()
        for rgb, mask, roi in (bank, eye):
            fn(o, grid, roi, rgb, mask)
        return o

    with tempfile.TemporaryDirectory() as tmp:
        pk = host.Pack(str(gen.write_package(Path(tmp) / "pkg")))
        idn = host.Identity(str(gen.write_identity(Path(tmp) / "idn.npz")), None)
        rd = host.Renderer(pk, idn)
        p4 = ref.planes4(idn)
        cases = [
            ("_composite, bank + eye patch", lambda: paste(host._composite), lambda: paste(ref.composite), 50),
            ("_warp_cone, 512 x 512", lambda: np.ascontiguousarray(rd._warp_cone(grid)),
             lambda: np.ascontiguousarray(ref.warp_cone(p4, grid)), 20),
        ]
        report(cases, "ms")


if __name__ == "__main__":
    main()
