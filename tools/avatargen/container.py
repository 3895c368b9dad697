"""Packed avatar container "IMX\\0" version 2.

Layout, little-endian, no padding: the magic b"IMX\\0", u16 version, u16
count, then `count` table entries {u16 name_len, name, u64 offset, u64 size},
then the payloads. `pack` writes a bundle directory as a container;
`write_container` writes any table and payloads, including deliberately
broken ones, for tests of the readers.
"""
from __future__ import annotations

import dataclasses
import struct
from pathlib import Path

MAGIC = b"IMX\0"
VERSION = 2


@dataclasses.dataclass
class Entry:
    name: bytes | str
    data: bytes = b""
    offset: int | None = None  # None: where the packer stores `data`
    size: int | None = None    # None: len(data)


def _name(entry: Entry) -> bytes:
    return entry.name.encode() if isinstance(entry.name, str) else entry.name


def container_bytes(entries, *, magic: bytes = MAGIC, version: int = VERSION,
                    count: int | None = None, truncate: int | None = None) -> bytes:
    """The container of `entries`, payloads after the table in entry order.

    `count` overrides the table's entry count, `truncate` cuts the result to
    that many bytes; an entry's explicit `offset`/`size` are written as given.
    """
    names = [_name(e) for e in entries]
    table_len = sum(2 + len(n) + 16 for n in names)
    pos = 8 + table_len
    table, payload = b"", b""
    for e, n in zip(entries, names):
        offset = pos if e.offset is None else e.offset
        size = len(e.data) if e.size is None else e.size
        table += struct.pack("<H", len(n)) + n + struct.pack("<QQ", offset, size)
        payload += e.data
        pos += len(e.data)
    head = magic + struct.pack("<HH", version, len(entries) if count is None else count)
    out = head + table + payload
    return out if truncate is None else out[:truncate]


def write_container(path, entries, **options) -> Path:
    path = Path(path)
    path.write_bytes(container_bytes(entries, **options))
    return path


def bundle_entries(bundle_dir) -> list[Entry]:
    """Every file below `bundle_dir` as an entry named by its '/'-joined
    relative path, in sorted order."""
    root = Path(bundle_dir)
    files = sorted(p for p in root.rglob("*") if p.is_file())
    return [Entry(p.relative_to(root).as_posix(), p.read_bytes()) for p in files]


def pack(bundle_dir, out_path) -> Path:
    """Packs a bundle directory into a container at `out_path`."""
    entries = bundle_entries(bundle_dir)
    if len(entries) > 0xFFFF:
        raise ValueError(f"{bundle_dir}: {len(entries)} members, a container holds at most 65535")
    return write_container(out_path, entries)


def read_container(path) -> dict[str, bytes]:
    """Members of a well-formed container, by name (later entries win)."""
    data = Path(path).read_bytes()
    if data[:4] != MAGIC or struct.unpack_from("<H", data, 4)[0] != VERSION:
        raise ValueError(f"{path}: not an IMX version 2 container")
    (count,) = struct.unpack_from("<H", data, 6)
    pos, members = 8, {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        offset, size = struct.unpack_from("<QQ", data, pos + 2 + n)
        pos += 2 + n + 16
        if offset + size > len(data):
            raise ValueError(f"{path}: member {name} runs past the end")
        members[name] = data[offset:offset + size]
    return members
