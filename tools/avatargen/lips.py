"""The mouth geometry of a generated avatar.

`lip_template(spec)` is the lip contour part of lip_template.v1.json: the
contour is the eight generated mouth keypoints (rows 13 to 20) taken around
the mouth, left corner, upper lip, right corner, lower lip. Its "lip_map"
block places every vertex on its keypoint (W picks the anchor's offset from
the anchors' mean, b is 0), and u_canon is the same polygon on source frame
0, relative to the anchors' mean and in units of their extents, so the
contour without the block runs through the keypoints of that frame as well.

`write(out, spec)` adds the manifest's "unified" block: the mouth's pi
geometry (mode "prop", the mouth rows) and the canvas it is drawn on.

Options in `spec.extra["lips"]`:
  lip_map    False: the template carries no "lip_map" block
  unified    False: no "unified" block; a dict: keys of "unified.pi" to set
             (a value of None removes the key)
"""
from __future__ import annotations

from pathlib import Path

import numpy as np

from . import identity, manifest

MOUTH_ROWS = list(range(13, 21))        # corners 13, 14; upper lip 15..17; lower lip 18..20
CONTOUR_ROWS = [13, 15, 16, 17, 14, 20, 19, 18]  # around the mouth


def _opts(spec) -> dict:
    return spec.extra.get("lips", {})


def lip_map_block() -> dict:
    cols = 2 * len(MOUTH_ROWS)
    w = np.zeros((2 * len(CONTOUR_ROWS), cols))
    for i, row in enumerate(CONTOUR_ROWS):
        j = MOUTH_ROWS.index(row)
        w[2 * i, 2 * j] = 1.0
        w[2 * i + 1, 2 * j + 1] = 1.0
    return {
        "schema": "lip-map-v1",
        "kind": "anchor-linear",
        "lip_idx": MOUTH_ROWS,
        "W": w.tolist(),
        "b": [0.0] * (2 * len(CONTOUR_ROWS)),
    }


def lip_template(spec) -> dict:
    kp = identity.base_keypoints(spec, 0)
    px = (kp[:, 0] + 1.0) * spec.crop * 0.5
    py = (kp[:, 1] + 1.0) * spec.crop * 0.5
    cx, cy = px[MOUTH_ROWS].mean(), py[MOUTH_ROWS].mean()
    ex = max(np.abs(px[MOUTH_ROWS] - cx).max(), 1e-6)
    ey = max(np.abs(py[MOUTH_ROWS] - cy).max(), 1e-6)
    template = {
        "format": "lip-template-v1",
        "edge": "outward",
        "canvas": spec.crop,
        "feather_px": 2.0,
        "u_canon": [[round(float((px[r] - cx) / ex), 6), round(float((py[r] - cy) / ey), 6)] for r in CONTOUR_ROWS],
        "lip_idx": MOUTH_ROWS,
    }
    if _opts(spec).get("lip_map", True):
        template["lip_map"] = lip_map_block()
    return template


def unified_block(spec) -> dict:
    pi = {
        "mode": "prop",
        "corner_recovery": "lip_landmark_half",
        "prop_gate_scale": 1.2,
        "lip_idx": MOUTH_ROWS,
        "lip_geom_params": [0.10, 0.08, 0.074],
    }
    overrides = _opts(spec).get("unified", {})
    for key, value in (overrides if isinstance(overrides, dict) else {}).items():
        if value is None:
            pi.pop(key, None)
        else:
            pi[key] = value
    return {"pi": pi, "crop": {"canvas": spec.crop}}


def write(out: Path, spec) -> None:
    if _opts(spec).get("unified", True) is not False:
        manifest.update(out, {"unified": unified_block(spec)})
