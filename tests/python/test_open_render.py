"""Avatar.render over test-local engine adapters: the render clock and its
statistics, the short-render floors, early stops, the error mapping and
releasing the engine exactly once."""
import gc
import logging

import pytest

import vantorix._open as vo
from vantorix import _borrow, _errors, _session
from open_support import assert_unchained

FRAME_BYTES = _session.BYTES_PER_FRAME


class Adapter:
    """An engine adapter that yields `n` frames (after taking every chunk),
    optionally failing before frame `fail_at`."""

    def __init__(self, n, fps=25, stop_reason=None, fail_at=None, error=None, close_error=None):
        self.n, self.fail_at, self.error, self.close_error = n, fail_at, error, close_error
        if fps is not None:
            self.frames_per_second = fps
        if stop_reason is not None:
            self.stop_reason = stop_reason
        self.chunks, self.interrupts, self.closes = [], 0, 0

    def frames(self, chunks):
        for c in chunks:
            self.chunks.append(c)
        for i in range(self.n):
            if i == self.fail_at:
                raise self.error
            yield ("frame", i)

    def interrupt(self):
        self.interrupts += 1

    def close(self):
        self.closes += 1
        if self.close_error:
            raise self.close_error


def clip(frames):
    """A whole clip that should give `frames` frames at 25 fps."""
    return b"\0" * (frames * FRAME_BYTES)


def render(adapter, audio, engine_id="morvane2-light"):
    return list(vo.Avatar(adapter, engine_id).render(audio))


# ------------------------------------------------------------------ clock


def test_render_clock_stamps_and_quotient():
    c = vo._RenderClock()
    assert (c._t0, c._t1, c._n, c.stats()) == (None, None, 0, None)
    with pytest.raises(AttributeError):
        c.other = 1
    assert list(c.chunks(iter([b"a", b"b"]))) == [b"a", b"b"]
    t0 = c._t0
    assert t0 is not None and c.stats() is None  # no frame yet
    c.frame()
    c.frame()
    assert c._t0 == t0 and c._n == 2 and c._t1 >= t0
    # Two stamps within the clock's resolution: the span is held at 1e-9.
    c._t0 = c._t1 = 5.0
    s = c.stats()
    assert isinstance(s, vo.RenderStats) and tuple(s) == (2, 1e-9, 2 / 1e-9)
    c._t1 = 7.0
    assert c.stats() == vo.RenderStats(frames=2, render_seconds=2.0, render_fps=1.0)


def test_clock_starts_at_the_first_chunk_not_before():
    c = vo._RenderClock()
    gen = c.chunks(iter([b"x"]))
    assert c._t0 is None
    next(gen)
    assert c._t0 is not None


def test_stats_stored_and_logged(caplog):
    a = vo.Avatar(Adapter(3, fps=None), "morvane2-light")
    with caplog.at_level(logging.INFO, logger="vantorix"):
        assert list(a.render(b"\1\0" * 10)) == [("frame", 0), ("frame", 1), ("frame", 2)]
    s = a._render_stats
    assert s.frames == 3 and s.render_seconds >= 1e-9 and s.render_fps == pytest.approx(3 / s.render_seconds)
    [rec] = [r for r in caplog.records if r.name == "vantorix"]
    assert rec.levelno == logging.INFO
    assert rec.getMessage() == ("vantorix: render 3 frames in %.2f s = %.1f fps steady state (first audio push -> "
                                "last frame; model load excluded)" % (s.render_seconds, s.render_fps))


def test_avatar_fields_and_docstrings():
    a = vo.Avatar(Adapter(0), "morvane2-light")
    assert (a._engine_id, a._closed, a._render_stats) == ("morvane2-light", False, None)
    with pytest.raises(AttributeError):
        a.other = 1
    assert vo.Avatar.__doc__ == "An open avatar.  Get one from :func:`vantorix.open`."
    assert vo.Avatar.render.__doc__.startswith(
        "Yield the frames for ``audio``, or, with ``out_mp4=``, write them to an MP4.")
    assert vo.RenderStats._fields == ("frames", "render_seconds", "render_fps") and vo._SHORT_FRAC == 0.02


# ----------------------------------------------------------- count check


@pytest.mark.parametrize("expected,delivered,ok", [
    (250, 245, True), (250, 244, False), (100, 98, True), (100, 97, False), (150, 147, True), (150, 146, False),
    (1000, 980, True), (1000, 979, False), (1, 0, True), (2, 0, True), (3, 1, True), (3, 0, False),
])
def test_short_render_floor(expected, delivered, ok):
    adapter = Adapter(delivered, stop_reason="idle-frame (avatar returned to rest)")
    gen = vo.Avatar(adapter, "morvane2-light").render(clip(expected))
    if ok:
        assert len(list(gen)) == delivered
        return
    with pytest.raises(_errors.Failed) as e:
        list(gen)
    assert adapter.interrupts == 0
    if delivered == 0:
        assert e.value.args[0].startswith("no frames came out of that render")
        return
    assert e.value.args[0] == (f"that render stopped early \u2014 {delivered} frames came out of the {expected} this "
                               "audio should produce, so the video would be short. Render it again.")
    floor = expected - max(2, expected // 50)
    assert e.value.detail == (f"engine=morvane2-light delivered {delivered} frames, expected >= {floor} (audio "
                              f"implies {expected} at 25 fps); the render ended on: "
                              "idle-frame (avatar returned to rest)")


def test_short_render_detail_without_stop_reason_and_stats_kept(caplog):
    a = vo.Avatar(Adapter(244), "morvane2-golden")
    with caplog.at_level(logging.INFO, logger="vantorix"), pytest.raises(_errors.Failed) as e:
        list(a.render(clip(250)))
    assert e.value.detail.endswith(" fps); the render ended on: not recorded")
    assert e.value.__cause__ is None and e.value.__context__ is None
    # The statistics are stored and logged before the refusal.
    assert a._render_stats.frames == 244
    assert any(r.name == "vantorix" for r in caplog.records)


def test_no_frames_refusals():
    # No expected count (iterable audio, or no frame rate): only zero frames fail.
    for adapter, audio in [(Adapter(0), [b"\0\0"]), (Adapter(0, fps=None), clip(250))]:
        a = vo.Avatar(adapter, "morvane1")
        with pytest.raises(_errors.Failed) as e:
            list(a.render(audio))
        assert e.value.args[0] == ("no frames came out of that render \u2014 check that the audio has speech in it, "
                                   "then try again")
        assert e.value.detail == "engine=morvane1 delivered 0 frames"
        assert a._render_stats is None
    assert len(render(Adapter(1), [clip(250)])) == 1
    assert len(render(Adapter(1, fps=None), clip(250))) == 1
    assert len(render(Adapter(1, fps=0), clip(250))) == 1


def test_chunks_reach_the_adapter_whole_or_piece_by_piece():
    a = Adapter(1)
    render(a, clip(3))
    assert a.chunks == [clip(3)]
    a = Adapter(1)
    render(a, [b"\1\0", bytearray(b"\2\0")])
    assert a.chunks == [b"\1\0", b"\2\0"]


# ------------------------------------------------------------ early stops


def test_break_after_three_frames_interrupts_once(caplog):
    adapter = Adapter(10)
    a = vo.Avatar(adapter, "morvane2-light")
    list(a.render(b"\0\0"))
    earlier = a._render_stats
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="vantorix"):
        for i, _ in enumerate(a.render(clip(10))):
            if i == 2:
                break
        gc.collect()
    assert adapter.interrupts == 1
    assert a._render_stats is earlier
    assert not [r for r in caplog.records if r.name == "vantorix"]


def test_close_before_the_first_frame_runs_nothing():
    adapter = Adapter(3)
    gen = vo.Avatar(adapter, "x").render(clip(3))
    gen.close()
    assert (adapter.chunks, adapter.interrupts) == ([], 0)


def test_runtime_error_mid_stream_becomes_the_render_stopped():
    boom = RuntimeError("boom")
    adapter = Adapter(5, fail_at=2, error=boom)
    with pytest.raises(_errors.Failed) as e:
        render(adapter, clip(5))
    assert e.value.args[0] == "the render stopped" and e.value.detail is boom
    assert_unchained(e.value)
    assert adapter.interrupts == 1


@pytest.mark.parametrize("error,cls", [
    (_session.EngineUnavailable("no engine here", "cpu lacks avx2"), _errors.NotSupported),
    (_session.EngineFailed("engine failed", "ep=cpu render: bad"), _errors.Failed),
    (_borrow.BorrowUnavailable("no teeth", "bank missing"), _errors.Failed),
])
def test_engine_errors_mid_stream_are_mapped(error, cls):
    adapter = Adapter(5, fail_at=1, error=error)
    with pytest.raises(_errors.AvatarError) as e:
        render(adapter, clip(5))
    assert type(e.value) is cls and e.value.args[0] == error.args[0] and e.value.detail == error.detail
    assert_unchained(e.value)
    assert adapter.interrupts == 1


def test_public_errors_pass_unchanged():
    err = _errors.refuse(_errors.InvalidAvatar, "bad avatar", "detail")
    with pytest.raises(_errors.InvalidAvatar) as e:
        render(Adapter(5, fail_at=0, error=err), clip(5))
    assert e.value is err


def test_base_exceptions_pass_through():
    adapter = Adapter(5, fail_at=1, error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        render(adapter, clip(5))
    assert adapter.interrupts == 1


def test_interrupt_error_replaces_the_one_in_flight():
    class Bad(Adapter):
        def interrupt(self):
            raise ValueError("interrupt failed")

    with pytest.raises(_errors.Failed) as e:
        render(Bad(5, fail_at=1, error=RuntimeError("first")), clip(5))
    assert e.value.args[0] == "the render stopped" and str(e.value.detail) == "interrupt failed"
    assert isinstance(e.value.detail.__context__, RuntimeError)


def test_audio_errors_first_step_or_mapped():
    a = vo.Avatar(Adapter(2), "x")
    gen = a.render(5)  # nothing runs before the first frame is asked for
    with pytest.raises(TypeError):
        next(gen)
    with pytest.raises(FileNotFoundError):
        next(a.render("/no/such/audio.wav"))
    # The same integer as an item of an iterable is refused while streaming.
    with pytest.raises(_errors.Failed) as e:
        list(a.render([b"\0\0", 5]))
    assert e.value.args[0] == "the render stopped" and isinstance(e.value.detail, TypeError)
    assert_unchained(e.value)


# ------------------------------------------------------------- releasing


def test_render_on_a_released_avatar():
    a = vo.Avatar(Adapter(2), "x")
    a._release()
    gen = a.render(b"\0\0")
    with pytest.raises(_errors.Failed) as e:
        next(gen)
    assert e.value.args == ("this avatar is closed",) and e.value.detail is None


def test_with_block_releases_once_and_passes_the_error():
    adapter = Adapter(1)
    with pytest.raises(KeyError):
        with vo.Avatar(adapter, "x") as a:
            assert a._closed is False
            raise KeyError("inside")
    assert a._closed and adapter.closes == 1
    a._release()
    a.__del__()
    del a
    gc.collect()
    assert adapter.closes == 1


def test_raising_close_closes_once_and_del_stays_silent():
    adapter = Adapter(1, close_error=OSError("close failed"))
    a = vo.Avatar(adapter, "x")
    with pytest.raises(OSError):
        a._release()
    assert a._closed and adapter.closes == 1
    a.__del__()
    a._release()
    assert adapter.closes == 1
    # Deleted without a release: close is called and its error dropped.
    adapter = Adapter(1, close_error=RuntimeError("close failed"))
    vo.Avatar(adapter, "x").__del__()
    assert adapter.closes == 1
    adapter = Adapter(1, close_error=RuntimeError("close failed"))
    vo.Avatar(adapter, "x")
    gc.collect()
    assert adapter.closes == 1


def test_render_under_way_keeps_going_after_release():
    adapter = Adapter(3)
    a = vo.Avatar(adapter, "x")
    gen = a.render(b"\0\0")
    assert next(gen) == ("frame", 0)
    a._release()
    assert list(gen) == [("frame", 1), ("frame", 2)]


# A render of the avatar ends in each of these ways; then the avatar is free.
def _exhausted(a):
    assert len(list(a.render(clip(3)))) == 3


def _closed_early(a):
    gen = a.render(clip(3))
    next(gen)
    gen.close()


def _dropped(a):
    next(a.render(clip(3)))  # the generator is finalised with its last reference


def _failed(a):
    with pytest.raises(_errors.Failed):
        list(a.render([clip(1), 5]))


def _refused_audio(a):
    with pytest.raises(TypeError):
        next(a.render(5))


def _short(a):
    with pytest.raises(_errors.Failed, match="stopped early"):
        list(a.render(clip(100)))


@pytest.mark.parametrize("ends", [_exhausted, _closed_early, _dropped, _failed, _refused_audio, _short])
def test_one_render_at_a_time_per_avatar(ends):
    adapter = Adapter(3)
    a = vo.Avatar(adapter, "x")
    first = a.render(clip(3))
    a.render(clip(3))  # created, never started: it holds nothing
    assert next(first) == ("frame", 0)
    second = a.render(clip(3))
    with pytest.raises(_errors.Failed) as e:
        next(second)
    assert e.value.args[0].startswith("this avatar is already rendering") and e.value.detail is None
    # The render under way goes on undisturbed.
    assert list(first) == [("frame", 1), ("frame", 2)] and adapter.interrupts == 0
    ends(a)
    assert len(list(a.render(clip(3)))) == 3


def test_out_mp4_goes_to_the_writer(monkeypatch, tmp_path):
    import vantorix.__main__ as main
    calls = []
    monkeypatch.setattr(main, "_write", lambda avatar, audio, path: calls.append((avatar, audio, path)) or 7)
    a = vo.Avatar(Adapter(1), "x")
    a._release()  # no closed check on this route
    assert a.render(b"\0\0", out_mp4=tmp_path / "o.mp4") == 7
    assert a.render(b"\1\0", "") == 7
    assert calls == [(a, b"\0\0", str(tmp_path / "o.mp4")), (a, b"\1\0", "")]
