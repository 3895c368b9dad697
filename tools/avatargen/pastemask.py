"""The paste mask "mask_512.u8": crop x crop bytes, a soft face oval (255
inside the face, falling smoothly to 0 toward the crop's edges), row-major."""
from __future__ import annotations

from pathlib import Path

import numpy as np

MEMBER = "mask_512.u8"


def mask(crop: int) -> np.ndarray:
    y, x = (np.mgrid[0:crop, 0:crop] + 0.5) / crop
    r = np.sqrt(((x - 0.5) / 0.36) ** 2 + ((y - 0.54) / 0.44) ** 2)  # 1 on the oval's rim
    t = np.clip((1.15 - r) / 0.3, 0.0, 1.0)
    return np.rint(255 * t * t * (3 - 2 * t)).astype(np.uint8)


def write(out: Path, spec) -> None:
    if spec.extra.get("paste_mask", True):
        (out / MEMBER).write_bytes(mask(spec.crop).tobytes())
