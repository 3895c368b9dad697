"""manifest.json of a generated avatar.

Every key the engine's manifest reader requires is written at the top level
of the object, with the engine id the package opens the avatar with: format, agent, the frame count, canvas, crop, the paste
parameters, the drive-frame count and the paste-space stamp (the canvas the
paste transforms were authored on; the generator authors them on its own
canvas). `spec.extra["manifest"]` adds or overrides keys; a value of None
there removes the key.
"""
from __future__ import annotations

import json
from pathlib import Path


def manifest_dict(spec) -> dict:
    m = {
        "format": "zo-bundle-v0",
        "engine": spec.engine,
        "agent": spec.agent,
        "NT": spec.frames,
        "H": spec.height,
        "W": spec.width,
        "crop": spec.crop,
        "amount": spec.amount,
        "sigma": spec.sigma,
        "ksize": spec.ksize,
        "frames": spec.drive_frames or spec.frames,
        "M_src_w": spec.width,
        "M_src_h": spec.height,
    }
    for key, value in spec.extra.get("manifest", {}).items():
        if value is None:
            m.pop(key, None)
        else:
            m[key] = value
    return m


def write(out: Path, spec) -> None:
    (out / "manifest.json").write_text(json.dumps(manifest_dict(spec), indent=2) + "\n")


def update(out: Path, keys: dict) -> None:
    """Sets keys of an already written manifest.json (writers after this one use it)."""
    path = out / "manifest.json"
    m = json.loads(path.read_text())
    m.update(keys)
    path.write_text(json.dumps(m, indent=2) + "\n")
