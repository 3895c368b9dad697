"""manifest.json of a generated avatar."""
from __future__ import annotations

import json
from pathlib import Path


def manifest_dict(spec) -> dict:
    return {
        "format": "zo-bundle-v0",
        "agent": "morvane2-light",
        "NT": spec.frames,
        "H": spec.height,
        "W": spec.width,
        "crop": spec.crop,
    }


def write(out: Path, spec) -> None:
    (out / "manifest.json").write_text(json.dumps(manifest_dict(spec), indent=2) + "\n")
