"""open(source) and the engine dispatch of vantorix._open: the argument and
location checks, the engine id, the engine built for each id and the mapping
of the engines' errors onto the package's public errors."""
import json
import os
import sys

import pytest

import vantorix
import vantorix._open as vo
from vantorix import _errors, _session
import vantorix._m2u.engine as m2u_engine
import vantorix._tamberline2 as tamberline2
import vantorix._tamberline2._apple as apple
from open_support import assert_unchained

CANNOT_RUN = ("that avatar cannot run on this machine. Render it in the cloud with the Video API "
              "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.")


def raiser(error):
    def make(*args, **kwargs):
        raise error
    return make


# ---------------------------------------------------------------- dispatch


def test_id_sets():
    assert vo._SESSION == frozenset({"morvane2-light", "morvane2-golden"})
    assert (vo._FIXTURE, vo._LITERT, vo._UNIFIED) == (
        frozenset({"morvane1"}), frozenset({"tamberline2"}), frozenset({"morvane2-unified"}))


def test_each_id_gets_its_engine(monkeypatch):
    built = []
    monkeypatch.setattr(vo, "_SessionEngine", lambda s: built.append(("session", s)) or "S")
    monkeypatch.setattr(vo, "_FixtureEngine", lambda s: built.append(("fixture", s)) or "F")
    monkeypatch.setattr(tamberline2, "Tamberline2Engine", lambda s: built.append(("tamberline2", s)) or "T")
    monkeypatch.setattr(vo, "_unified_engine", lambda s: built.append(("unified", s)) or "U")
    for engine_id, engine in [("morvane2-light", "S"), ("morvane2-golden", "S"), ("morvane1", "F"),
                              ("tamberline2", "T"), ("morvane2-unified", "U")]:
        a = vo._open_engine("/a", engine_id)
        assert isinstance(a, vo.Avatar) and a._engine == engine and a._engine_id == engine_id
    assert [b[0] for b in built] == ["session", "session", "fixture", "tamberline2", "unified"]
    with pytest.raises(_errors.NotSupported) as e:
        vo._open_engine("/a", "morvane9")
    assert e.value.args == (CANNOT_RUN,) and e.value.__context__ is None


def test_prebuilt_skips_the_sets(monkeypatch):
    monkeypatch.setattr(vo, "_SESSION", None)  # consulting it would fail
    a = vo._open_engine("/a", "anything", "ENGINE")
    assert (a._engine, a._engine_id) == ("ENGINE", "anything")


ERR_SENTENCE, ERR_DETAIL = "the engine said no", "technical context"


@pytest.mark.parametrize("error,cls,detail", [
    (_session.EngineUnavailable(ERR_SENTENCE, ERR_DETAIL), _errors.NotSupported, ERR_DETAIL),
    (_session.EngineFailed(ERR_SENTENCE, ERR_DETAIL), _errors.Failed, ERR_DETAIL),
    (_session.AvatarOutdated(ERR_SENTENCE, ERR_DETAIL, code="R7"), _errors._Outdated, "R7"),
])
def test_engine_errors_are_mapped(monkeypatch, error, cls, detail):
    monkeypatch.setattr(vo, "_SessionEngine", raiser(error))
    with pytest.raises(_errors.AvatarError) as e:
        vo._open_engine("/a", "morvane2-light")
    assert type(e.value) is cls and e.value.args[0] == ERR_SENTENCE and e.value.detail == detail
    if cls is _errors._Outdated:
        assert e.value.code == "R7"
    assert_unchained(e.value)


def test_public_errors_pass_and_others_pass_through(monkeypatch):
    err = _errors.refuse(_errors.InvalidAvatar, "not usable", "why")
    monkeypatch.setattr(vo, "_SessionEngine", raiser(err))
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo._open_engine("/a", "morvane2-light")
    assert e.value is err and e.value.detail == "why"
    value_error = ValueError("plain")
    monkeypatch.setattr(vo, "_FixtureEngine", raiser(value_error))
    with pytest.raises(ValueError) as e:
        vo._open_engine("/a", "morvane1")
    assert e.value is value_error


def test_os_error_while_preparing(monkeypatch):
    err = PermissionError(13, "denied", "/cache")
    monkeypatch.setattr(vo, "_materialise", raiser(err))
    for engine_id in ["morvane2-light", "morvane2-unified"]:
        with pytest.raises(_errors.Failed) as e:
            vo._open_engine("/a", engine_id)
        assert e.value.args[0] == "could not prepare that avatar" and e.value.detail is err
        assert_unchained(e.value)


def test_unified_engine_errors(monkeypatch):
    monkeypatch.setattr(vo, "_materialise", lambda s: s + "/dir")
    seen = []
    monkeypatch.setattr(m2u_engine, "M2UEngine", lambda b: seen.append(b) or "M")
    assert vo._unified_engine("/a") == "M" and seen == ["/a/dir"]

    cause = KeyError("host.json")
    invalid = m2u_engine.M2UInvalid("not a unified avatar")
    invalid.__cause__ = cause
    for err, cls, detail in [(invalid, _errors.InvalidAvatar, repr(cause)),
                             (m2u_engine.M2UUnavailable(42), _errors.NotSupported, "M2UUnavailable(42)")]:
        monkeypatch.setattr(m2u_engine, "M2UEngine", raiser(err))
        with pytest.raises(_errors.AvatarError) as e:
            vo._open_engine("/a", "morvane2-unified")
        assert type(e.value) is cls and e.value.args[0] == str(err.args[0]) and e.value.detail == detail
        assert_unchained(e.value)


def test_build_engine_mapping(monkeypatch):
    outdated = _session.AvatarOutdated("old", "d", code="C")
    monkeypatch.setattr(tamberline2, "Tamberline2Engine", raiser(outdated))
    # Built ahead of the dispatch the outdated error passes as it is; built by
    # the dispatch it becomes _Outdated.
    with pytest.raises(_session.AvatarOutdated) as e:
        vo._build_engine("/a", "tamberline2")
    assert e.value is outdated
    with pytest.raises(_errors._Outdated):
        vo._open_engine("/a", "tamberline2")
    for err, cls in [(_session.EngineUnavailable("s", "d"), _errors.NotSupported),
                     (_session.EngineFailed("s", "d"), _errors.Failed), (OSError(5, "io"), _errors.Failed)]:
        monkeypatch.setattr(tamberline2, "Tamberline2Engine", raiser(err))
        with pytest.raises(cls) as e:
            vo._build_engine("/a", "tamberline2")
        assert_unchained(e.value)
    monkeypatch.setattr(tamberline2, "Tamberline2Engine", lambda s: ("T", s))
    assert vo._build_engine("/a", None) == ("T", "/a")


def test_apple_host_probe(monkeypatch):
    assert vo._apple_host_bundled() is False
    monkeypatch.setattr(apple, "bundled_host", lambda: "/path/to/host")
    assert vo._apple_host_bundled() is True
    monkeypatch.setattr(apple, "bundled_host", raiser(RuntimeError("probe failed")))
    assert vo._apple_host_bundled() is False
    monkeypatch.setattr(apple, "bundled_host", raiser(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        vo._apple_host_bundled()
    # No tamberline-2 module at all: the probe says no, the dispatch raises
    # the import error.
    monkeypatch.delattr(vantorix, "_tamberline2")
    monkeypatch.setitem(sys.modules, "vantorix._tamberline2", None)
    assert vo._apple_host_bundled() is False
    with pytest.raises(ImportError):
        vo._open_engine("/a", "tamberline2")


# ------------------------------------------------------------------- open


@pytest.fixture
def captured(monkeypatch):
    """open() up to the dispatch: _open_engine records its arguments."""
    calls = []
    monkeypatch.setattr(vo, "_open_engine", lambda s, e, p: calls.append((s, e, p)) or "AVATAR")
    return calls


def light_bundle(path):
    path.mkdir()
    (path / "manifest.json").write_text(json.dumps({"format": "zo-bundle-v0"}))
    return path


class FsPath:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def test_open_takes_text_and_path_objects(tmp_path, captured):
    b = light_bundle(tmp_path / "ava")
    assert vo.open(b) == "AVATAR" and vo.open(source=str(b)) == "AVATAR"
    assert vantorix.open is vo.open
    assert captured == [(str(b), "morvane2-light", None)] * 2
    assert type(captured[0][0]) is str


@pytest.mark.parametrize("source,name", [(b"/tmp", "bytes"), (FsPath(b"/tmp"), "bytes"), (3, "int"),
                                         (None, "NoneType")])
def test_open_refuses_what_is_not_text(source, name):
    with pytest.raises(TypeError) as e:
        vo.open(source)
    assert str(e.value) == "open() takes the path of an avatar; got " + name


def test_open_refuses_empty_and_missing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo.open("")
    assert e.value.args == ("open() needs an avatar to open",)
    for code in ["ABCDEFGHJ1", "Z000000000", "ABCDEFGHJ1\n"]:
        with pytest.raises(_errors.NotSupported) as e:
            vo.open(code)
        assert e.value.args[0] == (
            f"{code} names an avatar held by the service, and this package renders an avatar that is on this "
            f"machine. Run `python -m vantorix render {code} <audio>` to fetch it and render it here, or render it "
            "in the cloud with the Video API (POST /v1/video/generate).")
        assert e.value.detail is None
    for other in ["abcdefghj1", "1BCDEFGHJ1", "ABCDEFGHJ", "ABCDEFGHJ12", "ABCDEFGHJ1\n\n", " ABCDEFGHJ1",
                  "no/such/avatar"]:
        with pytest.raises(_errors.InvalidAvatar) as e:
            vo.open(other)
        assert e.value.args == ("no avatar at " + other,)
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo.open(str(tmp_path / "dangling"))
    assert e.value.args == ("no avatar at " + str(tmp_path / "dangling"),)


def test_code_shaped_name_that_exists_is_local(tmp_path, monkeypatch, captured):
    monkeypatch.chdir(tmp_path)
    light_bundle(tmp_path / "ABCDEFGHJ1")
    assert vo.open("ABCDEFGHJ1") == "AVATAR"
    assert captured == [("ABCDEFGHJ1", "morvane2-light", None)]


def test_unreadable_manifest(tmp_path, monkeypatch, captured):
    d = tmp_path / "ava"
    (d / "manifest.json").mkdir(parents=True)  # reading it fails with an OSError
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo.open(str(d))
    assert e.value.args[0] == "that is not a usable avatar" and isinstance(e.value.detail, OSError)
    assert_unchained(e.value)
    err = PermissionError(13, "Permission denied")
    monkeypatch.setattr(vo, "_engine_of", raiser(err))
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo.open(str(d))
    assert e.value.detail is err
    monkeypatch.setattr(vo, "_engine_of", raiser(LookupError("other")))
    with pytest.raises(LookupError):
        vo.open(str(d))
    assert captured == []


def test_directory_without_manifest_is_morvane1(tmp_path, monkeypatch, captured):
    assert vo._engine_of(str(tmp_path)) == "morvane1"
    with pytest.raises(_errors.NotSupported) as e:
        vo.open(str(tmp_path))
    assert e.value.args == (CANNOT_RUN,)
    assert captured == []
    monkeypatch.setattr(vo, "_morvane1_runtime_present", lambda: True)
    vo.open(str(tmp_path))
    assert captured == [(str(tmp_path), "morvane1", None)]


def test_tamberline2_built_ahead_only_with_an_apple_host(tmp_path, monkeypatch, captured):
    d = tmp_path / "tfl"
    d.mkdir()
    (d / "manifest.json").write_text(json.dumps({"engine": "tamberline2"}))
    built = []
    monkeypatch.setattr(vo, "_build_engine", lambda s, e: built.append((s, e)) or "PREBUILT")
    vo.open(str(d))
    monkeypatch.setattr(vo, "_apple_host_bundled", lambda: True)
    vo.open(str(d))
    assert built == [(str(d), "tamberline2")]
    assert captured == [(str(d), "tamberline2", None), (str(d), "tamberline2", "PREBUILT")]


def test_probes_only_for_their_ids(tmp_path, monkeypatch, captured):
    monkeypatch.setattr(vo, "_morvane1_runtime_present", raiser(AssertionError("probed")))
    monkeypatch.setattr(vo, "_apple_host_bundled", raiser(AssertionError("probed")))
    vo.open(str(light_bundle(tmp_path / "ava")))
    assert len(captured) == 1
