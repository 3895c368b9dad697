"""The engine adapters of vantorix._open over test-local sessions and
runtimes: the session adapter's push and drain phases with its four stop
reasons, VANTORIX_RENDER_QUIET, and the fixture adapter's conversions."""
import json
import time

import numpy as np
import pytest

import vantorix._open as vo
from vantorix import _borrow, _core, _errors, _loader, _session, _threads
from open_support import assert_unchained, run_python

SPEECH, IDLE, RAMP = _session.ZO_UTT_SPEECH, _session.ZO_UTT_IDLE, 2


class Session:
    """A session that answers pulls from scripts: after push i the items of
    `on_push[i]`, after end() those of `drain`, then None (or, with
    `idle_forever`, idle frames without end). Items may be a delay in seconds
    (the next pulls give None until it has passed)."""

    def __init__(self, on_push=(), drain=(), idle_forever=False, borrow=None, check_error=None, reset_error=None):
        self.on_push, self.drain = [list(p) for p in on_push], list(drain)
        self.idle_forever, self.borrow = idle_forever, borrow
        self.check_error, self.reset_error = check_error, reset_error
        self.calls, self.queue, self.not_before = [], [], 0.0
        self.pushes = 0

    def reset(self):
        self.calls.append("reset")
        if self.reset_error:
            raise self.reset_error

    def push(self, chunk):
        self.calls.append(("push", chunk))
        self.queue = self.on_push[self.pushes] if self.pushes < len(self.on_push) else []
        self.pushes += 1

    def end(self):
        self.calls.append("end")
        self.queue = self.drain

    def pull(self):
        if time.monotonic() < self.not_before:
            return None
        while self.queue and isinstance(self.queue[0], float):
            self.not_before = time.monotonic() + self.queue.pop(0)
            return None
        if self.queue:
            return self.queue.pop(0)
        if self.idle_forever and "end" in self.calls:
            return ("idle", IDLE)
        return None

    def check_render(self):
        self.calls.append("check")
        if self.check_error:
            raise self.check_error

    def close(self):
        self.calls.append("close")


def engine(session):
    return vo._SessionEngine("/nowhere", session=session)


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(vo, "_QUIET", 0.05)


def test_adopted_session_reads_nothing(monkeypatch):
    monkeypatch.setattr(vo, "_materialise", lambda s: pytest.fail("unfolded"))
    monkeypatch.setattr(_session, "FPS", 30)
    e = engine(Session())
    assert e.frames_per_second == 30 and e._session_mod is _session
    assert not hasattr(e, "stop_reason")


def test_idle_frame_after_speech_ends_the_stream():
    s = Session(on_push=[[("i0", IDLE), ("s0", SPEECH), ("i1", IDLE), ("r0", RAMP)], [("s1", SPEECH)]],
                drain=[("s2", SPEECH), ("r1", RAMP), ("i2", IDLE), ("s3", SPEECH)])
    e = engine(s)
    # Idle frames before speech are dropped; after speech, in the push phase,
    # every frame goes on; in the drain phase the first idle frame ends it.
    assert list(e.frames(iter([b"a", b"b"]))) == ["s0", "i1", "r0", "s1", "s2", "r1"]
    assert e.stop_reason == "idle-frame (avatar returned to rest)"
    assert s.calls == ["reset", ("push", b"a"), "check", ("push", b"b"), "check", "end"]


def test_quiet_deadline(quiet):
    s = Session(on_push=[[("s0", SPEECH)]])
    e = engine(s)
    assert list(e.frames(iter([b"a"]))) == ["s0"]
    assert e.stop_reason == "quiet-deadline (0s with no frame)"
    assert s.calls[-2:] == ["end", "check"]


def test_no_chunks_goes_straight_to_the_drain(quiet):
    s = Session()
    e = engine(s)
    assert list(e.frames(iter([]))) == []
    assert s.calls == ["reset", "end", "check"]
    assert e.stop_reason.startswith("quiet-deadline")


def test_no_speech_in_utterance(quiet):
    s = Session(idle_forever=True)
    e = engine(s)
    assert list(e.frames(iter([b"a"]))) == []
    assert e.stop_reason == "no-speech-in-utterance"
    assert s.calls[-1] == "check"


def test_frames_in_the_drain_move_the_deadline(monkeypatch):
    monkeypatch.setattr(vo, "_QUIET", 0.3)
    # Each frame comes 0.2 s after the one before: 0.8 s in all, well past one
    # quiet period, and none is cut off.
    s = Session(drain=[0.2, ("s0", SPEECH), 0.2, ("s1", SPEECH), 0.2, ("s2", SPEECH), 0.2, ("s3", SPEECH)])
    e = engine(s)
    assert list(e.frames(iter([b"a"]))) == ["s0", "s1", "s2", "s3"]
    assert e.stop_reason.startswith("quiet-deadline")


def test_consumer_stop_leaves_unfinished_and_interrupt_resets():
    s = Session(on_push=[[(f"s{i}", SPEECH) for i in range(10)]])
    e = engine(s)
    gen = e.frames(iter([b"a"]))
    assert [next(gen) for _ in range(3)] == ["s0", "s1", "s2"]
    gen.close()
    assert e.stop_reason == "unfinished"
    e.interrupt()
    assert s.calls[-1] == "reset"
    e.close()
    assert s.calls[-1] == "close"


def test_session_errors_leave_unfinished():
    s = Session(on_push=[[]], check_error=_session.EngineFailed("render failed", "ep=cpu render: x"))
    e = engine(s)
    with pytest.raises(_session.EngineFailed):
        list(e.frames(iter([b"a"])))
    assert e.stop_reason == "unfinished"
    s = Session(on_push=[[("not a pair",)]])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        list(engine(s).frames(iter([b"a"])))
    s = Session(on_push=[[5]])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        list(engine(s).frames(iter([b"a"])))


def test_interrupt_swallows_reset_errors():
    engine(Session(reset_error=RuntimeError("gone"))).interrupt()


def test_borrow_checked_for_every_frame_handed_on(quiet):
    class Borrow:
        n = 0

        def check(self):
            self.n += 1

    b = Borrow()
    s = Session(on_push=[[("i", IDLE), ("s0", SPEECH)]], drain=[("s1", SPEECH)], borrow=b)
    assert list(engine(s).frames(iter([b"a"]))) == ["s0", "s1"]
    assert b.n == 2


def test_render_through_the_session_adapter(quiet):
    s = Session(on_push=[[(f"s{i}", SPEECH) for i in range(3)]])
    a = vo.Avatar(engine(s), "morvane2-light")
    assert list(a.render(b"\0" * (3 * 1280))) == ["s0", "s1", "s2"]
    with pytest.raises(_errors.Failed) as e:
        list(vo.Avatar(engine(Session(on_push=[[("s", SPEECH)]])), "morvane2-light").render(b"\0" * (10 * 1280)))
    assert e.value.detail.endswith("the render ended on: quiet-deadline (0s with no frame)")


# ------------------------------------------------------------ construction


@pytest.fixture
def bundle(tmp_path, monkeypatch):
    d = tmp_path / "bundle"
    d.mkdir()
    (d / "manifest.json").write_text(json.dumps({"format": "zo-bundle-v0", "engine": "morvane2-light"}))
    return d


def test_opens_a_session_over_the_materialised_bundle(bundle, monkeypatch):
    seen = []
    monkeypatch.setattr(_session, "Session", lambda b, m: seen.append((b, m)) or "session", raising=False)
    e = vo._SessionEngine(str(bundle))
    assert e._s == "session" and seen == [(str(bundle), {"format": "zo-bundle-v0", "engine": "morvane2-light"})]


@pytest.mark.parametrize("kind,cls", [("install", _errors.NotSupported), ("bank", _errors.InvalidAvatar),
                                      (None, _errors.InvalidAvatar)])
def test_borrow_unavailable_while_opening(bundle, monkeypatch, kind, cls):
    err = _borrow.BorrowUnavailable("teeth borrow unavailable", "detail text")
    if kind is None:
        del err.kind
    else:
        err.kind = kind

    def fail(b, m):
        raise err

    monkeypatch.setattr(_session, "Session", fail, raising=False)
    with pytest.raises(_errors.AvatarError) as e:
        vo._SessionEngine(str(bundle))
    assert type(e.value) is cls and e.value.args[0] == "teeth borrow unavailable"
    assert e.value.detail == "detail text"
    assert_unchained(e.value)


def test_manifest_errors_pass_unchanged(tmp_path, monkeypatch):
    monkeypatch.setattr(_session, "Session", lambda b, m: "session", raising=False)
    with pytest.raises(FileNotFoundError):
        vo._SessionEngine(str(tmp_path))
    (tmp_path / "manifest.json").write_text("{broken")
    with pytest.raises(json.JSONDecodeError):
        vo._SessionEngine(str(tmp_path))


@pytest.mark.parametrize("value,quiet,reason", [
    ("2.5", 2.5, "quiet-deadline (2s with no frame)"),
    ("abc", 10.0, None), ("nan", 10.0, None), ("inf", 10.0, None), ("-inf", 10.0, None), ("", 10.0, None),
])
def test_render_quiet_from_the_environment(value, quiet, reason):
    # Read when the module is imported: a fresh interpreter for each value.
    code = f"""
        import vantorix._open as vo
        print(vo._QUIET)
        if {reason is not None}:
            class S:
                borrow = None
                def reset(self): pass
                def push(self, c): pass
                def end(self): pass
                def pull(self): return None
                def check_render(self): pass
            e = vo._SessionEngine("x", session=S())
            assert list(e.frames(iter([]))) == []
            print(e.stop_reason)
    """
    out = run_python(code, env={"VANTORIX_RENDER_QUIET": value}).stdout.splitlines()
    assert float(out[0]) == quiet
    if reason is not None:
        assert out[1] == reason


# ---------------------------------------------------------------- fixture


class Runtime:
    """Makes one BGR frame available per pushed chunk, one push late."""

    def __init__(self, fixture, as_tuple=False, lag=1):
        self.fixture, self.as_tuple, self.lag = fixture, as_tuple, lag
        self.pushed, self.pulled, self.resets = [], 0, 0

    def push_audio(self, samples):
        self.pushed.append(samples)

    def ticks_available(self):
        return max(0, len(self.pushed) - self.lag - self.pulled)

    def pull_frame(self):
        self.pulled += 1
        img = np.zeros((2, 3, 3), np.uint8)
        img[..., :] = (10, 20, self.pulled)
        return (self.pulled, img) if self.as_tuple else img

    def reset_stream(self):
        self.resets += 1


@pytest.fixture
def fixture_runtime(monkeypatch):
    calls = []

    class Fixture:
        def __init__(self, source, preferred_ep=None, intra_op_threads=None):
            calls.append(("fixture", source, preferred_ep, intra_op_threads))

    monkeypatch.setattr(_core, "Fixture", Fixture)
    monkeypatch.setattr(_core, "Runtime", Runtime)
    monkeypatch.setattr(_loader.NativeFixtureLoaderMixin, "_register_default_audio_encoder",
                        staticmethod(lambda: calls.append("register")))
    monkeypatch.setattr(_threads, "default_threads", lambda engine: calls.append(("threads", engine)) or 3)
    return calls


def test_fixture_construction(fixture_runtime):
    e = vo._FixtureEngine("/avatar")
    assert fixture_runtime == ["register", ("threads", _threads.MORVANE1), ("fixture", "/avatar", _core.EP_AUTO, 3)]
    assert isinstance(e._rt, Runtime) and e._rt.fixture is e._fx
    assert not hasattr(e, "frames_per_second") and not hasattr(e, "stop_reason")


def test_fixture_stream(fixture_runtime):
    e = vo._FixtureEngine("/avatar")
    pcm = np.array([-32768, 0, 32767], "<i2").tobytes()
    frames = list(e.frames(iter([pcm, b"", pcm, pcm])))
    rt = e._rt
    # The empty chunk never reaches the runtime; the frame still pending after
    # the last chunk is left behind.
    assert len(rt.pushed) == 3 and len(frames) == 2
    assert rt.pushed[0].dtype == np.float32 and rt.pushed[0].tolist() == [-1.0, 0.0, 32767 / 32768]
    assert frames[0].flags["C_CONTIGUOUS"] and frames[0].dtype == np.uint8
    assert frames[0][0, 0].tolist() == [1, 20, 10]  # BGR (10, 20, 1) delivered as RGB


def test_fixture_tuple_frames_and_odd_chunk(fixture_runtime, monkeypatch):
    monkeypatch.setattr(_core, "Runtime", lambda fx: Runtime(fx, as_tuple=True))
    e = vo._FixtureEngine("/avatar")
    frames = list(e.frames(iter([b"\0\0", b"\0\0"])))
    assert len(frames) == 1 and frames[0].shape == (2, 3, 3) and frames[0][0, 0].tolist() == [1, 20, 10]
    with pytest.raises(ValueError):
        list(e.frames(iter([b"\0"])))


def test_fixture_never_short_and_interrupt_after_close(fixture_runtime, monkeypatch):
    monkeypatch.setattr(_core, "Runtime", lambda fx: Runtime(fx, lag=0))
    e = vo._FixtureEngine("/avatar")
    a = vo.Avatar(e, "morvane1")
    # One frame for a clip of 250 frames' length: no frame rate, so not short.
    assert len(list(a.render(b"\0" * 1280 * 250))) == 1
    e.interrupt()
    assert e._rt.resets == 1
    e.close()
    assert e._rt is None and e._fx is None
    e.interrupt()


def test_fixture_open_failures(fixture_runtime, monkeypatch):
    err = RuntimeError("cannot read fixture")

    def fail(*a, **k):
        raise err

    monkeypatch.setattr(_core, "Fixture", fail)
    with pytest.raises(_errors.InvalidAvatar) as e:
        vo._FixtureEngine("/avatar")
    assert e.value.args[0] == "that is not a usable avatar" and e.value.detail is err
    assert_unchained(e.value)
    monkeypatch.setattr(_core, "Fixture", lambda *a, **k: None)
    monkeypatch.setattr(_core, "Runtime", fail)
    with pytest.raises(RuntimeError):
        vo._FixtureEngine("/avatar")


def test_morvane1_runtime_probe(monkeypatch):
    import sys
    import vantorix
    assert vo._morvane1_runtime_present() is False  # this build's stand-in
    monkeypatch.setattr(_core, "ENGINE_ONLY", False)
    assert vo._morvane1_runtime_present() is True
    monkeypatch.delattr(_core, "ENGINE_ONLY")
    assert vo._morvane1_runtime_present() is True
    monkeypatch.delattr(vantorix, "_core")
    monkeypatch.setitem(sys.modules, "vantorix._core", None)
    assert vo._morvane1_runtime_present() is True
