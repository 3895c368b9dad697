"""Times the eye-event process of vantorix._m2u.host (M3COpen: 500 frames
added and popped four at a time, as an engine's frame loop does) against the
same process written in NumPy, in one run. Run with the project's .venv from
the repository root:
    .venv/bin/python -P bench/m2u_blinks.py"""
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
    with tempfile.TemporaryDirectory() as tmp:
        pk = host.Pack(str(gen.write_package(Path(tmp) / "pkg")))
    e_img = gen.identity_members()["e_img"]
    rng = np.random.default_rng(0)
    frames = 500
    rows, fp, fe = rng.normal(0, 0.05, (frames, 69)), rng.uniform(0, 0.2, (frames, 1)), rng.uniform(0, 1, frames)

    def run(mod, cls="M3COpen", **kw):
        def go():
            m = getattr(mod, cls)(pk.m3, mod.EyeMap(e_img, pk.P), pk.P, pk.d, pk.c, 7, 0.1,
                                  mod.AR2Noise(pk.m3.res, 7), **kw)
            out = []
            for i in range(0, frames, 4):
                m.add(rows[i:i + 4], fp[i:i + 4], fe[i:i + 4])
                out.append(m.pop(pk.EYE4))
            return out
        return go

    xc = host.XCal(np.arange(1.0, len(pk.P)), pk.P)
    report([("M3COpen, 500 frames by 4", run(host), run(ref), 3),
            ("M3XBOpen, 500 frames by 4", run(host, "M3XBOpen", xc=xc), run(ref, "M3XBOpen", xc=xc), 3)], "ms")


if __name__ == "__main__":
    main()
