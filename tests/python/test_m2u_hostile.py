"""vantorix._m2u.host against hostile packages and identities: archive
bombs, array headers that disagree with their archive entries, FIFOs and
devices are refused with their text, within a bounded peak and without
blocking, and leave nothing in the temporary folder."""
import os
import shutil
import struct
import zipfile

import numpy as np
import pytest
from avatargen import m2u as gen

from open_support import HOSTILE_PEAK_BYTES, run_hostile
from vantorix._m2u import host


def npy_header(descr, shape):
    text = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (descr, shape)
    text += " " * ((-(10 + len(text) + 1)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode()


def bomb(path, name="W.npy", nbytes=256 << 20):
    """An .npz whose one deflated member honestly declares `nbytes` of
    zeros: a few hundred KiB on disk."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open(name, "w", force_zip64=True) as w:
            w.write(npy_header("<f8", (nbytes // 8,)))
            zeros = bytes(1 << 20)
            for _ in range(nbytes >> 20):
                w.write(zeros)
    return path


def lying(path, name="W.npy"):
    """An .npz whose member's header declares a 1 GiB array over 16 bytes."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(name, npy_header("<f8", (1 << 27,)) + bytes(16))
    return path


def not_a_zip(path):
    """A bare .npy file declaring 1 GiB, where an archive belongs."""
    path.write_bytes(npy_header("<f8", (1 << 27,)) + bytes(16))
    return path


def fifo(path):
    os.mkfifo(path)
    return path


def device(path):
    os.symlink("/dev/zero", path)
    return path


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return gen.write_package(tmp_path_factory.mktemp("m2u") / "pkg")


PACK = "from vantorix._m2u import host; host.Pack({path!r})"
IDENTITY = "from vantorix._m2u import host; host.Identity({path!r}, None)"
IDENTITY_FILE = "from vantorix._m2u import host; host.Identity(open({path!r}, 'rb'), None)"
SUM = " bytes may hold ("
HEADER = "declares 1073741824 bytes of float64 array (134217728,), its zip entry holds 16"

# name, package member replaced (None: the identity), writer, call, error class, texts
CASES = [
    ("host.npz bomb", "host.npz", bomb, PACK, "ValueError", ["its members add up to 268435584 bytes", SUM]),
    ("host.npz lying header", "host.npz", lying, PACK, "ValueError", ["member W.npy " + HEADER]),
    ("host.npz not an archive", "host.npz", not_a_zip, PACK, "ValueError", ["not an .npz archive"]),
    ("host.npz FIFO", "host.npz", fifo, PACK, "OSError", ["not a regular file"]),
    ("host.json FIFO", "host.json", fifo, PACK, "OSError", ["not a regular file"]),
    ("host.json links to /dev/zero", "host.json", device, PACK, "OSError", ["not a regular file"]),
    ("m3fit.json FIFO", "m3fit.json", fifo, PACK, "OSError", ["not a regular file"]),
    ("graph FIFO", "det.onnx", fifo, PACK, "OSError", ["not a regular file"]),
    ("graph links to /dev/zero", "enc_trunk.onnx", device, PACK, "OSError", ["not a regular file"]),
    ("identity bomb", None, lambda p: bomb(p, "g_src.npy"), IDENTITY, "ValueError",
     ["its members add up to 268435584 bytes", SUM]),
    ("identity bomb as a file object", None, lambda p: bomb(p, "g_src.npy"), IDENTITY_FILE, "ValueError",
     ["its members add up to 268435584 bytes", SUM]),
    ("identity lying header", None, lambda p: lying(p, "b_rgb.npy"), IDENTITY, "ValueError",
     ["member b_rgb.npy " + HEADER]),
    ("identity not an archive", None, not_a_zip, IDENTITY, "ValueError", ["not an .npz archive"]),
    ("identity FIFO", None, fifo, IDENTITY, "OSError", ["not a regular file"]),
    ("identity links to /dev/zero", None, device, IDENTITY, "OSError", ["not a regular file"]),
]


@pytest.mark.parametrize("name,member,write,call,error,texts", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused(tmp_path, package, name, member, write, call, error, texts):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    if member is None:
        path = write(tmp_path / "identity.npz")
    else:
        path = tmp_path / "pkg"
        shutil.copytree(package, path)
        os.unlink(path / member)
        write(path / member)
    got, text, peak = run_hostile(call.format(path=str(path)), scratch)
    assert got == error, text
    for t in texts:
        assert t in text, text
    assert peak < HOSTILE_PEAK_BYTES
    # ".ses" is ONNX Runtime's own marker, written when it is imported.
    assert [n for n in os.listdir(scratch) if n != ".ses"] == []


def test_honest_archives_still_load(tmp_path, package):
    # Deflated members within the bound, and a caller's file object read
    # from its own position.
    pk = host.Pack(str(package))
    arrays = dict(np.load(package / "host.npz"))
    np.savez_compressed(tmp_path / "host.npz", **arrays)
    work = tmp_path / "pkg"
    shutil.copytree(package, work)
    shutil.copy(tmp_path / "host.npz", work / "host.npz")
    again = host.Pack(str(work))
    assert list(again.a) == list(pk.a)
    for k in pk.a:
        assert np.array_equal(again.a[k], pk.a[k])
    idn_path = gen.write_identity(tmp_path / "idn.npz")
    want = host.Identity(str(idn_path), None)
    with open(idn_path, "rb") as f:
        got = host.Identity(f, None)
        assert not f.closed
    assert np.array_equal(got.planes, want.planes)
