"""Synthetic avatar generator.

The one place that knows how to build an avatar bundle: tests, benchmarks and
the demo all call it. `build_avatar` writes a complete bundle directory; each
member family has its own module whose `write(out_dir, spec)` adds its files.
"""
from __future__ import annotations

import dataclasses
from pathlib import Path


@dataclasses.dataclass
class AvatarSpec:
    width: int = 128          # driver frame width
    height: int = 128         # driver frame height
    crop: int = 64            # rendered face crop side
    frames: int = 8           # NT: frames of the identity and the driver
    seed: int = 0
    variant: str = "render"   # director member model_<variant>.onnx
    agent: str = "synthetic-demo"  # the avatar's agent code
    engine: str = "morvane2-light"  # engine id the package opens it with
    drive_frames: int = 0     # rows of the idle drive arrays; 0: same as frames
    drive_face: bool = False  # driver frames show the person at rest (default: a test pattern)
    amount: float = 1.3       # paste sharpening amount
    sigma: float = 2.0        # paste blur sigma
    ksize: int = 13           # paste blur kernel size
    extra: dict = dataclasses.field(default_factory=dict)  # per-writer options


def _writers():
    # Order matters: later writers may read what earlier ones wrote.
    from . import a2x, director, driver, identity, lips, manifest, motion, pastemask, teeth
    return [manifest.write, lips.write, identity.write, director.write, driver.write, teeth.write, a2x.write,
            pastemask.write, motion.write]


def build_avatar(out_dir, spec: AvatarSpec | None = None, **overrides) -> Path:
    spec = dataclasses.replace(spec or AvatarSpec(), **overrides)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for write in _writers():
        write(out, spec)
    return out
