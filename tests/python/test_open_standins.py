"""The package modules that vantorix._open calls, as this build provides
them: public errors, framing constants, the packed-avatar unfolder, the
manifest reader and the engines that are not built here."""
import json
import struct
import zipfile

import pytest

from avatargen import build_avatar
from avatargen.container import Entry, pack, write_container
import vantorix._open as vo
from vantorix import _errors, _offline, _session
from vantorix._imx_engine import read_manifest, resolve_engine


def test_open_takes_its_errors_from_the_error_module():
    for name in ["AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"]:
        assert getattr(vo, name) is getattr(_errors, name)
    for cls in [_errors.Failed, _errors.InvalidAvatar, _errors.NotSupported, _errors._Outdated]:
        assert issubclass(cls, _errors.AvatarError)
    err = _errors.refuse(_errors.Failed, "sentence", OSError(2, "x"))
    assert type(err) is _errors.Failed and err.args == ("sentence",) and isinstance(err.detail, OSError)
    assert _errors._Outdated("old", "A1").code == "A1"


def test_session_framing():
    assert (_session.FPS, _session.BYTES_PER_FRAME, _session.ZO_UTT_SPEECH, _session.ZO_UTT_IDLE) == (25, 1280, 1, 0)
    e = _session.AvatarOutdated("old", detail="d", code="C")
    assert (e.args[0], e.detail, e.code) == ("old", "d", "C")


def test_engine_standins_refuse_what_they_cannot_serve(tmp_path):
    from vantorix._core import ENGINE_ONLY, EP_AUTO, Fixture
    from vantorix._m2u.engine import M2UEngine, M2UInvalid, M2UUnavailable
    from vantorix._tamberline2 import Tamberline2Engine
    from vantorix._tamberline2._apple import bundled_host
    assert ENGINE_ONLY is True and bundled_host() is None
    with pytest.raises(_session.EngineUnavailable) as e:
        Fixture(str(tmp_path), preferred_ep=EP_AUTO, intra_op_threads=1)
    assert "not part of this build" in e.value.args[0] and e.value.detail
    # The tamberline-2 engine is built: its render host refuses a folder that
    # holds no tamberline-2 avatar, and says why.
    with pytest.raises(_session.EngineFailed) as e:
        Tamberline2Engine(str(tmp_path))
    assert e.value.args[0] == "the tamberline-2 render host could not open that avatar"
    assert "exited with status" in e.value.detail
    with pytest.raises(M2UInvalid):  # no unified avatar there
        M2UEngine(str(tmp_path))
    assert not issubclass(M2UInvalid, M2UUnavailable)


def test_manifest_reader_on_directory_and_container(tmp_path):
    bundle = build_avatar(tmp_path / "ava", frames=2)
    packed = pack(bundle, tmp_path / "ava.imx")
    for source in [bundle, packed]:
        manifest = read_manifest(str(source))
        assert manifest["format"] == "zo-bundle-v0"
        assert resolve_engine(manifest) == "morvane2-light"
    assert read_manifest(str(tmp_path)) is None  # a directory without a manifest
    assert resolve_engine({"engine": "tamberline2"}) == "tamberline2"
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "manifest.json").write_text("{nope")
    with pytest.raises(OSError):
        read_manifest(str(tmp_path / "bad"))
    with pytest.raises(OSError):
        read_manifest(str(tmp_path / "missing"))


def zip_of(folder, path, top=""):
    """A zip of the files under `folder`, each named `top` + its relative path."""
    with zipfile.ZipFile(path, "w") as z:
        for f in sorted(folder.rglob("*")):
            if f.is_file():
                z.write(f, top + f.relative_to(folder).as_posix())
    return path


@pytest.mark.parametrize("top", ["", "ava/"], ids=["files at the top", "one top folder"])
def test_zip_of_a_bundle_reads_and_unfolds_like_the_bundle(tmp_path, top):
    bundle = build_avatar(tmp_path / "ava", frames=2)
    zipped = zip_of(bundle, tmp_path / "ava.zip", top)
    assert resolve_engine(read_manifest(str(zipped))) == "morvane2-light"
    out = tmp_path / "out"
    out.mkdir()
    _offline.unfold_imx(str(zipped), str(out))
    got = {p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()}
    assert got == {p.relative_to(bundle).as_posix(): p.read_bytes() for p in bundle.rglob("*") if p.is_file()}


@pytest.mark.parametrize("names", [["../evil"], ["/evil"], ["a", "a/b"]], ids=["parent", "absolute", "file and folder"])
def test_unfold_refuses_a_bad_zip(tmp_path, names):
    with zipfile.ZipFile(tmp_path / "bad.zip", "w") as z:
        for n in names:
            z.writestr(n, b"x")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ValueError):
        _offline.unfold_imx(str(tmp_path / "bad.zip"), str(out))
    assert not (tmp_path / "evil").exists()


def test_files_that_are_no_avatar_and_unknown_engines(tmp_path):
    (tmp_path / "text.imx").write_text("hello")
    (tmp_path / "empty.imx").write_bytes(b"")
    cases = [
        (lambda: read_manifest(str(tmp_path / "text.imx")), "not an avatar: no manifest.json"),
        (lambda: read_manifest(str(tmp_path / "empty.imx")), f"not an avatar: {tmp_path / 'empty.imx'} is empty"),
        (lambda: resolve_engine({"engine": "x"}), "unknown engine 'x'"),
        (lambda: resolve_engine({"format": "other"}), "not an avatar: its manifest.json names no engine"),
    ]
    for call, start in cases:
        with pytest.raises(_errors.InvalidAvatar) as e:
            call()
        assert e.value.args[0].startswith(start)
    for engine in ["morvane2-light", "morvane2-golden", "morvane2-unified", "tamberline2", "morvane1"]:
        assert resolve_engine({"engine": engine}) == engine
    # Through open(), the same sentences reach the caller.
    with pytest.raises(_errors.InvalidAvatar, match="^not an avatar: no manifest.json"):
        vo.open(str(tmp_path / "text.imx"))


def test_unfold_round_trips_a_packed_avatar(tmp_path):
    bundle = build_avatar(tmp_path / "ava", frames=2)
    (bundle / "drive").mkdir(exist_ok=True)
    (bundle / "drive" / "xs.f32").write_bytes(bytes(range(200)) * 9000)
    packed = pack(bundle, tmp_path / "ava.imx")
    out = tmp_path / "out"
    out.mkdir()
    _offline.unfold_imx(str(packed), str(out))
    got = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert got == sorted(p.relative_to(bundle).as_posix() for p in bundle.rglob("*") if p.is_file())
    assert (out / "drive" / "xs.f32").read_bytes() == (bundle / "drive" / "xs.f32").read_bytes()
    assert json.loads((out / "manifest.json").read_text())["engine"] == "morvane2-light"


BAD = [
    ("absolute name", dict(entries=[Entry("/etc/evil", b"x")])),
    ("parent name", dict(entries=[Entry("a/../../evil", b"x")])),
    ("empty component", dict(entries=[Entry("a//b", b"x")])),
    ("twice", dict(entries=[Entry("a", b"x"), Entry("a", b"y")])),
    ("file and folder", dict(entries=[Entry("a", b"x"), Entry("a/b", b"y")])),
    ("past the end", dict(entries=[Entry("a", b"x", size=99)])),
    ("bad magic", dict(entries=[Entry("a", b"x")], magic=b"ZIP\0")),
    ("bad version", dict(entries=[Entry("a", b"x")], version=3)),
    ("cut table", dict(entries=[Entry("abc", b"x")], truncate=12)),
    ("not utf-8", dict(entries=[Entry(b"\xff", b"x")])),
]


@pytest.mark.parametrize("name,kw", BAD, ids=[b[0] for b in BAD])
def test_unfold_refuses_a_bad_container(tmp_path, name, kw):
    src = write_container(tmp_path / "bad.imx", kw.pop("entries"), **kw)
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(ValueError):
        _offline.unfold_imx(str(src), str(out))
    assert not (tmp_path / "evil").exists() and not (tmp_path.parent / "evil").exists()


def test_unfold_file_system_failures_are_os_errors(tmp_path):
    with pytest.raises(OSError):
        _offline.unfold_imx(str(tmp_path / "missing.imx"), str(tmp_path))
    src = write_container(tmp_path / "ok.imx", [Entry("m", b"x")])
    with pytest.raises(OSError):
        _offline.unfold_imx(str(src), str(tmp_path / "no-such-dir" / "x"))
