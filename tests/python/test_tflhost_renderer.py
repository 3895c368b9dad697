"""The render host's sliding PCM buffer, RGB888 conversion pool, chunked
renderer and colour member, over the tiny tamberline-2 models."""
import json
import threading

import numpy as np
import pytest

from avatargen import tamberline2 as t2

import vantorix._tamberline2._tflhost as t

FH, FW = 720, 416


# --- the sliding PCM buffer

def test_pcm_worked_sequence():
    p = t._SlidingPCM()
    assert len(p.live) == 0 and all(v == 0 for v in p.counters().values())
    p.append(np.arange(60000, dtype=np.float32))
    assert len(p.storage) == 60000 and p.allocations == 1
    p.append(np.ones(800, np.int16) * 1000)
    c = p.counters()
    assert len(p.storage) == 120000 and c["retained_samples_moved"] == 60000 and c["allocations"] == 2
    assert p.live[-1] == 1000.0
    p.discard_before(40800)
    c = p.counters()
    assert len(p.storage) == 51200 and c["retained_samples_moved"] == 80000 and c["allocations"] == 3
    assert c["peak_backing_bytes"] == 480000 and c["absolute_base"] == 40800 and c["absolute_fed"] == 60800
    assert list(c) == ["live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied",
                       "retained_samples_moved", "aliased_samples_snapshotted", "allocations", "absolute_base",
                       "absolute_fed"]
    assert p.live[0] == 40800.0  # absolute offsets survive every move


def test_pcm_first_append_and_compaction():
    p = t._SlidingPCM()
    p.append(np.zeros(800, np.float32))
    assert p.counters()["backing_bytes"] == 204800 and p.counters()["retained_samples_moved"] == 0
    for k in range(80):  # 44,000 kept live with 800-sample steps: compaction, no new array
        p.append(np.full(800, k, np.float32))
        p.discard_before(max(0, p.fed - 44000))
    assert p.allocations == 1 and p.moved_samples > 0 and len(p.storage) == 51200
    head = p.live[:100].copy()
    p.append(p.live[:100])  # its own live view: the values as they were before the call
    assert np.array_equal(p.live[-100:], head) and p.aliased_samples_snapshotted == 100
    view = p.live
    p.append(np.zeros(60000, np.float32))  # a reallocation: the older view stays on the old array
    assert p.allocations == 2 and np.array_equal(view[:100], head)


@pytest.mark.parametrize("bad", [0, -1, True, 1.5, np.int64(8)])
def test_pcm_refusals(bad):
    with pytest.raises(ValueError, match="positive capacity required"):
        t._SlidingPCM(bad)


def test_pcm_argument_checks():
    p = t._SlidingPCM(minimum_capacity=8)
    p.append(np.zeros((0, 3)))
    assert p.fed == 0
    for bad in (np.zeros((2, 2), np.float32), np.float32(1)):
        with pytest.raises(ValueError, match="one-dimensional PCM required"):
            p.append(bad)
    for bad in (-1, 2.0, True):
        with pytest.raises(ValueError, match="nonnegative absolute sample offset required"):
            p.discard_before(bad)
    p.append(np.arange(120000, dtype=np.float32))
    p.discard_before(90000)  # 30,000 live in 120,000: shrinks to 60,000
    assert len(p.storage) == 60000
    q = t._SlidingPCM()
    q.append(np.arange(120000, dtype=np.float32))
    q.discard_before(89999)  # 30,001 live: stays
    assert len(q.storage) == 120000
    q.discard_before(10**9)
    assert len(q.live) == 0 and q.base == q.fed


# --- RGB888 conversion

@pytest.mark.parametrize("value,byte", [(1.0, 255), (0.5, 127), (-0.2, 0), (7.0, 255), (0.999, 254), (np.nan, 0)])
def test_quantisation(value, byte):
    f = np.full((3, FH, FW), value, np.float32)
    keep = f.copy()
    assert set(t.px_to_rgb888(f)) == {byte}
    np.testing.assert_array_equal(f, keep)
    out = t.px_to_rgb888_chunk([f])
    assert (out == byte).all()
    assert not np.isnan(value) and (f == np.clip(np.float32(value) * np.float32(255), 0, 255)).all() or np.isnan(value)


def _frames(n, seed=0):
    rng = np.random.default_rng(seed)
    return [(rng.random((3, FH, FW), dtype=np.float32) * 1.4 - 0.2) for _ in range(n)]


def test_both_paths_give_the_same_bytes():
    frames = _frames(3)
    slow = [np.frombuffer(t.px_to_rgb888(f), np.uint8).reshape(FH, FW, 3) for f in frames]
    read_only = [f.copy() for f in frames]
    for f in read_only:
        f.flags.writeable = False
    f64 = [f.astype(np.float64) for f in frames]
    strided = [np.asfortranarray(f) for f in frames]
    fast = t.px_to_rgb888_chunk([f.copy() for f in frames])
    for batch in (read_only, f64, strided):
        np.testing.assert_array_equal(t.px_to_rgb888_chunk(batch, None, 2), fast)
    np.testing.assert_array_equal(fast, np.stack(slow))
    assert np.array_equal(read_only[0], frames[0])  # the slow path leaves frames alone
    with pytest.raises(ValueError):
        t.px_to_rgb888_chunk([np.zeros((3, 10, 10), np.float32)])


def test_colour_on_both_paths():
    lut = np.tile((255 - np.arange(256)).astype(np.uint8), (3, 1))
    cc, _ = t.parse_color_correct({"lut": lut.tolist()})
    frames = _frames(2, 1)
    plain = t.px_to_rgb888_chunk([f.copy() for f in frames])
    ro = [f.copy() for f in frames]
    ro[0].flags.writeable = False
    np.testing.assert_array_equal(t.px_to_rgb888_chunk(ro, cc, 2), 255 - plain)
    calls = []

    class Counting:
        kind, lut = "gain_bias", None

        def apply(self, rgb):
            calls.append(threading.current_thread().name)
            return rgb // 2

    out = t.px_to_rgb888_chunk([f.copy() for f in frames], Counting(), 1)
    assert len(calls) == 2 and np.array_equal(out, plain // 2)


def _gain_bias_table(gains, biases):
    v = np.arange(256, dtype=np.float32)
    return np.stack([np.clip(v * np.float32(g) + np.float32(b), 0, 255).astype(np.uint8) for g, b in zip(gains, biases)])


def _each_kernel_copy():
    """Switches the conversion to each kernel copy this machine has in turn
    (yielding its name), then back to the CPU's own choice."""
    was = t._rgb888_target()
    try:
        for name in ("AVX3_DL", "AVX3", "AVX2", "SSE4", "scalar"):
            try:
                assert t._rgb888_target(name) == name
            except ValueError:
                continue  # not on this machine
            yield name
    finally:
        t._rgb888_target("auto")
    assert t._rgb888_target() == was


@pytest.mark.parametrize("lut", [
    None,
    _gain_bias_table((1.1, 0.8, 1.7), (-12.5, 20, -40.5)),  # a formula in every channel
    np.stack([(255 * (np.arange(256) / 255) ** g + 0.5).astype(np.uint8) for g in (0.6, 0.75, 0.9)]),  # curves
    np.random.default_rng(5).integers(0, 256, (3, 256), dtype=np.uint8),
], ids=["plain", "formula", "curve", "random"])
def test_every_kernel_copy_gives_the_same_bytes(lut):
    cc = None if lut is None else t.parse_color_correct({"lut": lut.tolist()})[0]
    frames = _frames(2, 4)
    frames[0][:, :3, :5] = np.nan
    want = np.stack([np.frombuffer(t.px_to_rgb888(f, cc), np.uint8).reshape(FH, FW, 3) for f in frames])
    for name in _each_kernel_copy():
        np.testing.assert_array_equal(t.px_to_rgb888_chunk([f.copy() for f in frames], cc, 2), want, err_msg=name)
    with pytest.raises(ValueError, match="no copy named 'NEON' here .*scalar, auto"):
        t._rgb888_target("NEON")


def test_a_table_changed_in_place_is_used_as_it_is_now():
    formula = _gain_bias_table((1.1, 0.8, 1.7), (-12.5, 20, -40.5))
    cc = t.parse_color_correct({"lut": formula.tolist()})[0]
    frames = _frames(1, 6)
    for name in _each_kernel_copy():
        for lut in (formula, 255 - formula, np.random.default_rng(8).integers(0, 256, (3, 256), dtype=np.uint8), formula):
            cc.lut[...] = lut
            want = np.frombuffer(t.px_to_rgb888(frames[0], cc), np.uint8).reshape(1, FH, FW, 3)
            np.testing.assert_array_equal(t.px_to_rgb888_chunk([frames[0].copy()], cc, 1), want, err_msg=name)


def test_pool_and_ranges(monkeypatch):
    monkeypatch.setattr(t, "_RGB_POOL", None)
    assert t.px_to_rgb888_chunk([], None, 4).shape == (0, FH, FW, 3) and t._RGB_POOL is None
    seen = []
    real = t._rgb_convert_range
    monkeypatch.setattr(t, "_rgb_convert_range", lambda px, u8, lo, hi, cc: (seen.append((lo, hi)), real(px, u8, lo, hi, cc)))
    t.px_to_rgb888_chunk(_frames(8), None, 3)
    assert sorted(seen) == [(0, 3), (3, 6), (6, 8)] and t._RGB_POOL._max_workers == 3
    seen.clear()
    t.px_to_rgb888_chunk(_frames(4), None, 3.9)
    assert sorted(seen) == [(0, 2), (2, 4)] and t._RGB_POOL._max_workers == 3
    assert t._RGB_POOL._thread_name_prefix == "t2-rgb"


def test_lowest_failed_range_wins(monkeypatch):
    def fail(px, u8, lo, hi, cc):
        raise ValueError(f"range {lo}")
    monkeypatch.setattr(t, "_rgb_convert_range", fail)
    with pytest.raises(ValueError, match="range 0"):
        t.px_to_rgb888_chunk(_frames(4), None, 4)


@pytest.mark.parametrize("value,expect,line", [(" 3 ", 3, False), ("0", 1, False), ("-2", 1, False), ("64", 64, False),
                                               ("four", None, True), ("", None, False)])
def test_rgb_threads(monkeypatch, capsys, value, expect, line):
    monkeypatch.setenv("TAMBERLINE2_RGB_THREADS", value)
    monkeypatch.setattr(t, "effective_cpu_count", lambda: 24)
    assert t.rgb_threads() == (8 if expect is None else expect)
    err = capsys.readouterr().err
    assert (err == "[render-stream-tflhost] TAMBERLINE2_RGB_THREADS='four' is not an integer \u2014 using the default\n") == line


# --- the chunked renderer, over a real chain

@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    p = tmp_path_factory.mktemp("t2") / "combined_litert.tflite"
    p.write_bytes(t2.combined_model())
    return t.LitertChain(str(p), t2.canon().reshape(-1), 2)


class Recording:
    """The chain as the renderer sees it, calls recorded; one may fail."""

    def __init__(self, chain, fail_at=None):
        self.chain, self.calls, self.fail_at = chain, [], fail_at

    def __getattr__(self, name):
        real = getattr(self.chain, name)

        def call(*a):
            self.calls.append(name)
            if name == self.fail_at:
                raise RuntimeError("scripted failure")
            return real(*a)
        return call


def speech(n, seed=0):
    rng = np.random.default_rng(seed)
    env = (np.sin(np.arange(n) / 2400.0) > 0).astype(np.float32)
    return (rng.standard_normal(n) * 0.3 * env).astype(np.float32)


def test_schedule(chain):
    r = t.Renderer(chain)
    assert r.rtf() is None and [t.Renderer._need(k) for k in range(3)] == [25600, 44000, 69600]
    r.feed(speech(25599))
    assert r.ready_chunks() == []
    r.feed(speech(1))
    frames = r.ready_chunks()
    assert [i for i, _ in frames] == list(range(3, 25)) and frames[0][1] is frames[1][1]
    assert frames[0][1].readonly and len(frames[0][1]) == FH * FW * 3
    with pytest.raises(TypeError):
        frames[2][1][0] = 1
    r.reset()
    r.feed(speech(44000))
    frames = r.ready_chunks()
    assert [i for i, _ in frames] == list(range(3, 57)) and r.ci == 2 and len(r.buf) < 44000
    assert r.rtf() > 0
    r.reset()
    assert r.px_frame == 3 and r.rtf() is None and r.ci == 0


def test_chunk0_window_ignores_later_audio(chain):
    r = t.Renderer(chain)
    audio = speech(50000)
    r.feed(audio)
    w = r._window(0)
    assert np.array_equal(w[:25600], audio[:25600]) and not w[25600:].any()
    assert np.array_equal(r._window(1), audio[:44000])


@pytest.mark.parametrize("fed,chunks,count", [(0, [0], 22), (25600, [1], 32), (30000, [1], 32), (44000, [2], 32),
                                              (69000, [2, 3], 64)])
def test_flush_table(chain, fed, chunks, count):
    r = t.Renderer(Recording(chain))
    r.feed(speech(fed))
    r.ready_chunks()
    before = r.ci
    frames = r.flush_chunks()
    assert len(frames) == count and list(range(before, r.ci)) == chunks
    assert [i for i, _ in frames] == list(range(frames[0][0], frames[0][0] + count))
    assert r.flush_chunks() == []
    if fed == 69000:
        # Audio after a flush without reset continues the old schedule.
        assert r.ci == 4 and len(r.buf) == 0 and t.Renderer._need(4) == 120800
        r.feed(speech(120800 - 69000))
        nxt = r.ready_chunks()
        assert nxt[0][0] == frames[-1][0] + 1 and len(nxt) == 32


def test_failed_chunk_state(chain):
    rec = Recording(chain, fail_at="run_dec_frames")
    r = t.Renderer(rec)
    r.feed(speech(25600))
    with pytest.raises(RuntimeError, match="scripted failure"):
        r.ready_chunks()
    assert r.ci == 0 and not np.array_equal(r.hist, chain.new_hist())  # stepped before the failure
    assert rec.calls.count("run_step") == 6


def test_speech_opens_the_mouth(chain):
    def mouth(frames):
        rgb = np.frombuffer(frames[-1][1], np.uint8).reshape(FH, FW, 3)
        return float(rgb[440:480, 180:236, 0].mean())
    quiet, loud = t.Renderer(chain), t.Renderer(chain)
    quiet.feed(np.zeros(44000, np.float32))
    loud.feed(speech(44000))
    assert mouth(loud.ready_chunks()) < mouth(quiet.ready_chunks()) - 20


# --- the colour member

def test_colour_member_lines(tmp_path, monkeypatch):
    members = t2.bundle_members("combined", color=b"{broken")
    b = str(t2.write_bundle(tmp_path / "b", members))
    monkeypatch.setenv("TAMBERLINE2_COLOR_CORRECT", " Off ")
    cc, line = t.load_color_correct(b)
    assert cc is None and line.startswith("colour-correct: DISABLED by TAMBERLINE2_COLOR_CORRECT=0 \u2014 the frames are the RAW")
    monkeypatch.delenv("TAMBERLINE2_COLOR_CORRECT")
    cc, line = t.load_color_correct(b)
    assert cc is None and line.startswith("colour-correct: NOT APPLIED \u2014 color.json is present but is not parsable json (")
    nb = str(t2.write_bundle(tmp_path / "n", t2.bundle_members("combined")))
    assert t.load_color_correct(nb)[1] == (
        "colour-correct: NOT APPLIED \u2014 this container carries no color.json. The frames are the raw model output. "
        "A container carries the correction only if its producer packed one, so this says nothing about whether the "
        "identity HAS one; it is not an error and the render proceeds.")
    lut = np.tile(np.arange(256), (3, 1)).tolist()
    gb = str(t2.write_bundle(tmp_path / "g.imx", t2.bundle_members("combined", color={"lut": lut}), "imx"))
    cc, line = t.load_color_correct(gb)
    assert cc.kind == "lut" and cc.source == f"{gb}!color.json"
    assert line == "colour-correct: APPLIED \u2014 " + cc.describe()
