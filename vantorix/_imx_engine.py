"""The engine id of an avatar, from its manifest.

Stands in for the package's manifest reader, which lives outside this
repository. An avatar is a bundle directory, a zip of one or a packed
container; its `manifest.json` names the engine under "engine" (a
"zo-bundle-v0" manifest without one is a "morvane2-light" avatar). Reading
failures, a manifest that is not a JSON object among them, arrive as
OSError; a file that is no avatar at all, and a manifest naming an engine
this package does not know, as InvalidAvatar. Only regular files are read
(a FIFO or a device is refused before any read), and a manifest above 64 MiB
is refused.
"""
import errno
import json
import os

from vantorix._errors import InvalidAvatar
from vantorix._offline import _MAGIC, _member_bytes, _open_regular, _read_regular, _zip_member_bytes, is_zip

ENGINES = ("morvane2-light", "morvane2-golden", "morvane2-unified", "tamberline2", "morvane1")
_MANIFEST_MAX = 64 << 20


def read_manifest(source):
    """The avatar's manifest as a dict, or None when it has none."""
    if os.path.isdir(source):
        path = os.path.join(source, "manifest.json")
        if not os.path.lexists(path):
            return None
        data = _read_regular(path, _MANIFEST_MAX)
    else:
        with _open_regular(source) as f:
            head = f.read(4)
        if head == _MAGIC:
            read, what = _member_bytes, "packed avatar"
        elif is_zip(source):
            read, what = _zip_member_bytes, "zip"
        elif not head:
            raise InvalidAvatar(f"not an avatar: {source} is empty")
        else:
            raise InvalidAvatar(f"not an avatar: no manifest.json ({source} is neither a bundle folder, a zip "
                                "nor a packed avatar)")
        try:
            data = read(source, "manifest.json", _MANIFEST_MAX)
        except ValueError as e:
            raise OSError(errno.EINVAL, f"not a readable {what}: {e}", source) from None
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
    """The engine id text that a manifest names; InvalidAvatar when it names
    none, or one this package does not know."""
    engine = manifest.get("engine")
    if engine is None and manifest.get("format") == "zo-bundle-v0":
        return "morvane2-light"
    if engine is None:
        raise InvalidAvatar("not an avatar: its manifest.json names no engine")
    if engine not in ENGINES:
        raise InvalidAvatar(f"unknown engine {engine!r}: this package serves " + ", ".join(ENGINES))
    return engine
