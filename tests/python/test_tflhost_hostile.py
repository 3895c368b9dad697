"""Hostile bundles, colour members and buffer states for the render host:
ZIP bombs, sizes that do not fit their archive or disagree between its
headers, FIFOs and devices where a file belongs, nesting deeper than the
parser follows, and _SlidingPCM state assigned from Python. Each bundle case runs the host process under an
address-space limit well above its honest need and must end at once with
its own line, leaving nothing in the temporary folder."""
import os
import resource
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

from avatargen import tamberline2 as t2
from avatargen.container import Entry, write_container

import vantorix._tamberline2._tflhost as t

TAG = "[render-stream-tflhost] "
EXE = Path(sys.executable).with_name("render_stream_tflhost")
CANON = t2.canon().tobytes()
# A refused or served host needs under 192 MiB of address space; ASan
# reserves terabytes of it, so the limit applies to plain builds only.
LIMIT = None if os.environ.get("VANTORIX_SANITIZED") == "1" else 256 << 20
GIB = 1 << 30


def deflated_zeros(mib):
    """A raw deflate stream of mib MiB of zeros (a few hundred bytes per MiB:
    full flushes make every MiB after the first compress to the same bytes)
    and the CRC-32 of what it inflates to."""
    block = bytes(1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    unit = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(block, crc)
    return first + unit * (mib - 1) + c.flush(), crc


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(), zlib.crc32(data)


def zip_of(path, entries, local_sizes=None):
    """A ZIP archive written field by field, so that its declared sizes can
    differ from its content: entries of (name, method, payload, crc, declared
    size[, declared compressed size]), method 0 stored, 8 deflated;
    local_sizes gives a name's local header other (compressed, size)."""
    out, central = bytearray(), bytearray()
    for name, method, payload, crc, size, *packed in entries:
        n = name.encode()
        at = len(out)
        csize = packed[0] if packed else len(payload)
        lc, ls = (local_sizes or {}).get(name, (csize, size))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, lc, ls, len(n), 0) + n
        out += payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, csize, size,
                               len(n), 0, 0, 0, 0, 0, at) + n
    at = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), at, 0)
    Path(path).write_bytes(bytes(out))
    return str(path)


def stored(name, data):
    return (name, 0, data, zlib.crc32(data), len(data))


@pytest.fixture(scope="module")
def gib_of_zeros():
    return deflated_zeros(1024)


@pytest.fixture(scope="module")
def model():
    return t2.combined_model()


def fifo(path):
    os.mkfifo(path)
    return str(path)


def folder(path, members, special=None):
    """A directory bundle; special maps a member name to a maker of what
    stands there instead of a file (a FIFO, a link to a device)."""
    t2.write_bundle(path, members)
    for name, make in (special or {}).items():
        make(path / name)
    return str(path)


def dev_zero(path):
    os.symlink("/dev/zero", path)


def _limit():
    if LIMIT:
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def host(bundle, tmp):
    """Runs the host on the bundle with an empty standard input: (status, its
    stderr lines without the tag). A host that blocks fails by the timeout."""
    env = dict(os.environ, TMPDIR=str(tmp), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               TAMBERLINE2_Q8GD="off")
    env.pop("TAMBERLINE2_STAGE_DIR", None)
    p = subprocess.run([str(EXE), "render-stream", bundle], input=b"", capture_output=True, env=env,
                       preexec_fn=_limit, timeout=60)
    lines = [ln[len(TAG):] if ln.startswith(TAG) else ln for ln in p.stderr.decode().splitlines()]
    return p.returncode, lines


def canon_zip(tmp, canon_entry, model_bytes):
    return zip_of(tmp / "b.zip", [canon_entry, stored("combined_litert.tflite", model_bytes)])


# Each case: a maker of the bundle (tmp folder, bomb, model) -> path, and the
# start of the FATAL line ({b} the bundle path).
REFUSED = {
    "canon bomb in a zip": (
        lambda tmp, bomb, model: canon_zip(tmp, ("canon.f32", 8, bomb[0], bomb[1], GIB), model),
        "FATAL: canon.bin has 268435456 floats, expected 74880"),
    "model bomb in a zip": (
        lambda tmp, bomb, model: zip_of(tmp / "b.zip", [stored("canon.f32", CANON),
                                                        ("combined_litert.tflite", 8, bomb[0], bomb[1], GIB)]),
        "FATAL: {b}: member 'combined_litert.tflite' declares 1073741824 bytes, more than the 67108864 its reader accepts"),
    "identity bomb in a zip": (
        lambda tmp, bomb, model: zip_of(tmp / "b.zip", [stored("canon.f32", CANON), stored("shared-enc.tflite", model),
                                                        ("identity.tflite", 8, bomb[0], bomb[1], GIB)]),
        "FATAL: {b}: member 'identity.tflite' declares 1073741824 bytes"),
    "deflate cannot make the declared size": (
        lambda tmp, bomb, model: canon_zip(tmp, ("canon.f32", 8, *deflated(b"\0" * 1000), len(CANON)), model),
        "FATAL: {b}: ZIP member 'canon.f32' declares 299520 bytes from "),
    "stored entry declares more than it holds": (
        lambda tmp, bomb, model: canon_zip(tmp, ("canon.f32", 0, CANON[:1000], zlib.crc32(CANON[:1000]), len(CANON)), model),
        "FATAL: {b}: ZIP member 'canon.f32' is stored uncompressed but declares 299520 bytes in 1000"),
    "inflates to less than declared": (
        lambda tmp, bomb, model: canon_zip(tmp, ("canon.f32", 8, *deflated(CANON[:200000]), len(CANON)), model),
        "FATAL: {b}: member 'canon.f32' holds 200000 bytes, but declares 299520"),
    "model inflates to less than declared": (
        lambda tmp, bomb, model: zip_of(tmp / "b.zip", [stored("canon.f32", CANON), (
            "combined_litert.tflite", 8, *deflated(model[:len(model) // 2]), len(model))]),
        "FATAL: {b}: member 'combined_litert.tflite' holds "),
    "compressed data past the archive": (
        lambda tmp, bomb, model: canon_zip(tmp, ("canon.f32", 8, *deflated(CANON), len(CANON), 10**6), model),
        "FATAL: {b}: ZIP member 'canon.f32' runs past the end of the archive"),
    "local header disagrees with the directory": (
        lambda tmp, bomb, model: zip_of(tmp / "b.zip", [stored("canon.f32", CANON), stored("combined_litert.tflite", model)],
                                        {"combined_litert.tflite": (len(model), GIB)}),
        "FATAL: {b}: ZIP member 'combined_litert.tflite': its local header declares other sizes or CRC than the directory"),
    "container payload past the file": (
        lambda tmp, bomb, model: str(write_container(tmp / "b.imx", [Entry("canon.f32", CANON[:16], size=GIB)])),
        "FATAL: packed container {b}: member 'canon.f32' runs past the end of the file"),
    "bundle is a FIFO": (lambda tmp, bomb, model: fifo(tmp / "b.fifo"),
                         "FATAL: {b} is neither a directory nor a regular file"),
    "bundle links to /dev/zero": (lambda tmp, bomb, model: (dev_zero(tmp / "b.imx"), str(tmp / "b.imx"))[1],
                                  "FATAL: {b} is neither a directory nor a regular file"),
    "bundle does not exist": (lambda tmp, bomb, model: str(tmp / "nope"), "FATAL: {b} does not exist"),
    "canon is a FIFO": (
        lambda tmp, bomb, model: folder(tmp / "b", {"combined_litert.tflite": model}, {"canon.f32": fifo}),
        "FATAL: {b}/canon.f32 is not a regular file (a FIFO, device or socket is never read)"),
    "canon links to /dev/zero": (
        lambda tmp, bomb, model: folder(tmp / "b", {"combined_litert.tflite": model}, {"canon.bin": dev_zero}),
        "FATAL: {b}/canon.bin is not a regular file"),
    "model is a FIFO": (
        lambda tmp, bomb, model: folder(tmp / "b", {"canon.f32": CANON}, {"combined_litert.tflite": fifo}),
        "FATAL: {b}/combined_litert.tflite is not a regular file"),
    "split manifest links to /dev/zero": (
        lambda tmp, bomb, model: folder(tmp / "b", {"canon.f32": CANON, "identity.tflite": model,
                                                    "shared-enc.tflite": model}, {"manifest.json": dev_zero}),
        "FATAL: {b} has an unreadable base declaration ({b}/manifest.json is not a regular file"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_hostile_bundle_is_refused(tmp_path, gib_of_zeros, model, case):
    make, start = REFUSED[case]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    b = make(tmp_path, gib_of_zeros, model)
    status, err = host(b, tmp)
    assert status == 3, err
    assert err[0] == f"warming up identity={b} threads={t.default_threads(1, 0)} ..."
    assert len(err) == 2 and err[1].startswith(start.format(b=b)), err
    assert list(tmp.iterdir()) == []


SERVED = {
    "nesting the parser cannot follow": (lambda tmp: {"color.json": b"[" * 100000},
                                         "color.json is present but is not parsable json (maximum recursion depth"),
    "a bomb": (lambda tmp: None, "color.json could not be read ("),
    "a FIFO": (lambda tmp: {}, "color.json could not be read ("),
}


@pytest.mark.parametrize("case", list(SERVED))
def test_unreadable_colour_member_is_not_applied(tmp_path, gib_of_zeros, model, case):
    make, why = SERVED[case]
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    members = {"canon.f32": CANON, "combined_litert.tflite": model}
    extra = make(tmp_path)
    if extra is None:  # a colour member inflating to 1 GiB
        b = zip_of(tmp_path / "b.zip", [stored(n, d) for n, d in members.items()] +
                   [("color.json", 8, gib_of_zeros[0], gib_of_zeros[1], GIB)])
    elif extra:
        b = folder(tmp_path / "b", {**members, **extra})
    else:
        b = folder(tmp_path / "b", members, {"color.json": fifo})
    status, err = host(b, tmp)
    assert status == 0, err
    assert err[1].startswith("colour-correct: NOT APPLIED \u2014 " + why), err[1]
    assert err[1].endswith("it is not an error and the render proceeds."), err[1]
    assert err[-1] == "stdin closed \u2014 exiting"
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("form", ["zip64", "prefixed", "commented"])
def test_honest_zip_forms_load(tmp_path, monkeypatch, form):
    import io
    import zipfile
    buf = io.BytesIO(b"#!prefix\n" if form == "prefixed" else b"")
    members = t2.bundle_members("combined")
    with zipfile.ZipFile(buf, "a" if form == "prefixed" else "w", zipfile.ZIP_DEFLATED) as z:
        if form == "commented":
            z.comment = b"c" * 300
        for name, data in members.items():
            with z.open(name, "w", force_zip64=form == "zip64") as f:
                f.write(data)
    (tmp_path / "b.zip").write_bytes(buf.getvalue())
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", str(tmp_path / "stage"))
    monkeypatch.setattr(t, "_STAGED", [])
    paths, nm, canon = t.load_bundle(str(tmp_path / "b.zip"))
    assert open(paths[0], "rb").read() == members[nm] and canon.tobytes() == CANON
    t._drop_staged()


def test_member_readers_never_block_on_fifos(tmp_path):
    f = fifo(tmp_path / "f")
    assert t._member_bytes(f, ["canon.f32"]) == (None, None)
    assert t._listing(f) == [] and t._imx_toc(f) is None
    d = folder(tmp_path / "d", {}, {"canon.f32": fifo})
    with pytest.raises(OSError, match="is not a regular file"):
        t._member_bytes(d, ["canon.f32"])


def test_colour_gain_bias_prints_plain_numbers():
    cc, _ = t.parse_color_correct(b'{"gain": [1.05, 1, 0.95], "bias": [0, -2.5, 3]}')
    assert cc.describe() == "per-channel gain=[1.05, 1.0, 0.95] bias=[0.0, -2.5, 3.0]"


# --- _SlidingPCM state assigned from Python: each change is refused with
# ValueError and leaves the buffer working.

def _grown():
    p = t._SlidingPCM()
    p.append(np.arange(60000, dtype=np.float32))
    p.discard_before(100)
    return p


def _retype(p):
    p.storage.dtype = np.int32  # in place: the same bytes, no longer float32


def _freeze(p):
    p.storage.flags.writeable = False


PCM_STATES = {
    "_allocate below the live count": lambda p: p._allocate(10),
    "_allocate negative": lambda p: p._allocate(-1),
    "end far negative": lambda p: setattr(p, "end", -100000000),
    "end past the capacity": lambda p: setattr(p, "end", len(p.storage) + 1),
    "end before start": lambda p: setattr(p, "end", p.start - 1),
    "start past end": lambda p: setattr(p, "start", p.end + 1),
    "start negative": lambda p: setattr(p, "start", -1),
    "start not an integer": lambda p: setattr(p, "start", 1.5),
    "storage shorter than end": lambda p: setattr(p, "storage", np.zeros(10, np.float32)),
    "storage of float64": lambda p: setattr(p, "storage", np.zeros(60000, np.float64)),
    "storage strided": lambda p: setattr(p, "storage", np.zeros(120000, np.float32)[::2]),
    "storage two-dimensional": lambda p: setattr(p, "storage", np.zeros((2, 60000), np.float32)),
    "storage not an array": lambda p: setattr(p, "storage", [0.0] * 60000),
    "base negative": lambda p: setattr(p, "base", -5),
    "fed beyond 2**62": lambda p: setattr(p, "fed", 2**70),
    "minimum capacity zero": lambda p: setattr(p, "minimum_capacity", 0),
}


@pytest.mark.parametrize("case", list(PCM_STATES))
def test_pcm_state_keeps_its_invariants(case):
    p = _grown()
    before = (p.start, p.end, p.base, p.fed, p.counters(), p.live.copy())
    with pytest.raises(ValueError):
        PCM_STATES[case](p)
    assert (p.start, p.end, p.base, p.fed) == before[:4] and p.counters() == before[4]
    assert np.array_equal(p.live, before[5])
    p.append(np.ones(70000, np.float32))
    assert p.fed == 130000 and p.live[0] == 100.0 and p.live[-1] == 1.0


@pytest.mark.parametrize("change", [_retype, _freeze])
def test_pcm_storage_changed_in_place_is_refused(change):
    p = _grown()
    change(p)
    for op in (lambda: p.append(np.ones(800, np.float32)), lambda: p.discard_before(200), lambda: p._allocate(60000)):
        with pytest.raises(ValueError, match="storage must be a writable contiguous float32 array"):
            op()
