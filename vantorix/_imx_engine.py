"""The engine id of an avatar, from its manifest.

Stands in for the package's manifest reader, which lives outside this
repository. An avatar is a bundle directory or a packed container; its
`manifest.json` names the engine under "engine" (a "zo-bundle-v0" manifest
without one is a "morvane2-light" avatar). Reading failures, a manifest that
is not a JSON object among them, arrive as OSError.
"""
import errno
import json
import os

from vantorix._offline import _member_bytes


def read_manifest(source):
    """The avatar's manifest as a dict, or None when it has none."""
    if os.path.isdir(source):
        path = os.path.join(source, "manifest.json")
        if not os.path.lexists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
    else:
        with open(source, "rb") as f:
            packed = f.read(4) == b"IMX\0"
        if not packed:
            return None
        try:
            data = _member_bytes(source, "manifest.json")
        except ValueError as e:
            raise OSError(errno.EINVAL, f"not a readable packed avatar: {e}", source) from None
        if data is None:
            return None
    try:
        manifest = json.loads(data.decode("utf-8"))
    except ValueError as e:
        raise OSError(errno.EINVAL, f"manifest.json is not valid JSON: {e}", source) from None
    if not isinstance(manifest, dict):
        raise OSError(errno.EINVAL, "manifest.json is not a JSON object", source)
    return manifest


def resolve_engine(manifest):
    """The engine id text that a manifest names."""
    engine = manifest.get("engine")
    if isinstance(engine, str):
        return engine
    return "morvane2-light" if manifest.get("format") == "zo-bundle-v0" else ""
