"""Unfolding a packed avatar ("IMX\\0" container, version 2, or a zip of a
bundle folder) into a directory.

Stands in for the package's offline module, which lives outside this
repository. A container that cannot be unfolded raises ValueError; a failure
of the file system (reading the container, writing a member) raises OSError.
Member names are relative '/'-joined paths: absolute names, empty, "." and
".." components, duplicates and a name that is also another member's folder
are refused, so nothing is written outside the target directory. A
container unfolds to at most twice its own size plus 64 MiB: members that
share one payload (or inflate far beyond it) cannot multiply it onto the
disk. Only regular files are read.
"""
import errno
import os
import shutil
import stat
import struct
import zipfile

_MAGIC = b"IMX\0"
_VERSION = 2
_COPY = 1 << 20
_UNPACK_ALLOWANCE = 64 << 20


def _open_regular(path):
    """`path` opened for reading in binary mode, when it is a regular file
    (links followed). Anything else (a FIFO, a device, a directory) raises
    OSError without blocking and without reading."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        os.set_blocking(fd, True)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _read_regular(path, limit):
    """The bytes of the regular file at `path`, refused with OSError past
    `limit` bytes."""
    with _open_regular(path) as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise OSError(errno.EFBIG, f"larger than the {limit} bytes read", path)
    return data


def _check_unpack(total, f):
    """Refuses a container (open as `f`) whose members add up to more than it
    may unpack to."""
    size = os.fstat(f.fileno()).st_size
    allowed = 2 * size + _UNPACK_ALLOWANCE
    if total > allowed:
        raise ValueError(f"container: its members add up to {total} bytes, more than a container of {size} "
                         f"bytes may unpack to ({allowed} bytes) \u2014 refusing")


def _check_limit(name, length, limit):
    if limit is not None and length > limit:
        raise ValueError(f"member {name!r} is {length} bytes, more than the {limit} bytes read")


def _member_parts(raw):
    try:
        name = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"member name {raw!r} is not UTF-8") from None
    parts = name.split("/")
    if not name or "\0" in name or name.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise ValueError(f"member name {name!r} is not a relative path inside the avatar")
    return name, parts


def _claim(name, parts, names, folders):
    """Adds a member to the names (and its folders to the folders) seen so
    far; refuses a name seen before and a name that is also a folder."""
    if name in names or name in folders:
        raise ValueError(f"member {name!r} appears twice")
    prefixes = {"/".join(parts[:i]) for i in range(1, len(parts))}
    if prefixes & names:
        raise ValueError(f"member {name!r} lies inside another member")
    names.add(name)
    folders |= prefixes


def _read_exact(f, n, what):
    data = f.read(n)
    if len(data) != n:
        raise ValueError(f"container ends inside its {what}")
    return data


def _table(f):
    """The members of an open container: a list of (name, parts, offset, size)."""
    size = os.fstat(f.fileno()).st_size
    head = _read_exact(f, 8, "header")
    if head[:4] != _MAGIC:
        raise ValueError("not a packed avatar (no IMX header)")
    version, count = struct.unpack("<HH", head[4:])
    if version != _VERSION:
        raise ValueError(f"packed avatar version {version}, this build reads version {_VERSION}")
    members, names, folders = [], set(), set()
    for _ in range(count):
        (n,) = struct.unpack("<H", _read_exact(f, 2, "member table"))
        name, parts = _member_parts(_read_exact(f, n, "member table"))
        offset, length = struct.unpack("<QQ", _read_exact(f, 16, "member table"))
        if offset > size or length > size - offset:
            raise ValueError(f"member {name!r} lies beyond the end of the container")
        _claim(name, parts, names, folders)
        members.append((name, parts, offset, length))
    return members


def _member_bytes(source, wanted, limit=None):
    """The bytes of member `wanted`, or None when the container has no such
    member; a member above `limit` bytes is refused."""
    with _open_regular(source) as f:
        for name, _, offset, length in _table(f):
            if name == wanted:
                _check_limit(name, length, limit)
                f.seek(offset)
                return _read_exact(f, length, "member " + name)
    return None


def unfold_imx(source, dest):
    """Writes every member of the container `source` (a packed avatar or a
    zip) into the existing, empty directory `dest`."""
    if not os.path.isdir(dest):
        raise FileNotFoundError(errno.ENOENT, "no directory to unfold into", dest)
    if is_zip(source):
        _unfold_zip(source, dest)
        return
    with _open_regular(source) as f:
        members = _table(f)
        _check_unpack(sum(length for _, _, _, length in members), f)
        for name, parts, offset, length in members:
            folder = os.path.join(dest, *parts[:-1])
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, parts[-1])
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            with open(fd, "wb") as out:
                f.seek(offset)
                left = length
                while left:
                    block = _read_exact(f, min(left, _COPY), "member " + name)
                    out.write(block)
                    left -= len(block)


# ---------------------------------------------------------------- zips
# A zip holds a bundle folder's files at its top, or inside one top folder
# (what zipping the folder itself gives). Member names follow the rules of
# the packed container's.


def is_zip(source):
    """True when `source` is a zip archive (and not a packed avatar)."""
    with _open_regular(source) as f:
        if f.read(4) == _MAGIC:
            return False
        return zipfile.is_zipfile(f)


def _zip_table(z):
    """The zip's file members as (info, parts below the bundle's top); folder
    entries are skipped."""
    members, names, folders = [], set(), set()
    for info in z.infolist():
        if info.is_dir():
            continue
        name, parts = _member_parts(info.filename.encode("utf-8"))
        _claim(name, parts, names, folders)
        members.append((info, parts))
    tops = {parts[0] for _, parts in members}
    if "manifest.json" not in names and len(tops) == 1 and all(len(p) > 1 for _, p in members):
        members = [(info, parts[1:]) for info, parts in members]
    return members


def _zip_member_bytes(source, wanted, limit=None):
    """The bytes of the bundle file `wanted` in the zip, or None; a member
    above `limit` bytes is refused."""
    try:
        with _open_regular(source) as f, zipfile.ZipFile(f) as z:
            for info, parts in _zip_table(z):
                if "/".join(parts) == wanted:
                    _check_limit(wanted, info.file_size, limit)
                    return z.read(info)
    except zipfile.BadZipFile as e:
        raise ValueError(f"not a readable zip: {e}") from None
    return None


def _unfold_zip(source, dest):
    try:
        with _open_regular(source) as f, zipfile.ZipFile(f) as z:
            members = _zip_table(z)
            # zipfile inflates no member past its declared size.
            _check_unpack(sum(info.file_size for info, _ in members), f)
            for info, parts in members:
                folder = os.path.join(dest, *parts[:-1])
                os.makedirs(folder, exist_ok=True)
                path = os.path.join(folder, parts[-1])
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
                with open(fd, "wb") as out, z.open(info) as member:
                    shutil.copyfileobj(member, out, _COPY)
    except zipfile.BadZipFile as e:
        raise ValueError(f"not a readable zip: {e}") from None
