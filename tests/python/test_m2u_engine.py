"""The unified engine stand-in (vantorix._m2u.engine) over the generator's
unified avatar, and the demo's render into an MP4."""
import json
import sys

import av
import m2u_demo
import numpy as np
import pytest
from avatargen import m2u as gen

from vantorix._m2u.engine import M2UEngine, M2UInvalid, M2UUnavailable

MOUTH = (slice(330, 410), slice(170, 345))  # rows, columns around the drawn mouth


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    return gen.write_avatar(tmp_path_factory.mktemp("m2u") / "avatar")


def clip(seconds=3.0, on=(1.0, 2.2), seed=0):
    """Silence with a voiced stretch: a buzzing tone with a 4 Hz syllable beat."""
    t = np.arange(int(16000 * seconds)) / 16000
    x = np.zeros_like(t)
    v = (t >= on[0]) & (t < on[1])
    x[v] = 0.3 * np.sin(2 * np.pi * 180 * t[v]) * (0.6 + 0.4 * np.sin(2 * np.pi * 4 * t[v]))
    x[v] += np.random.default_rng(seed).normal(0, 0.05, v.sum())
    return x


def test_clip_into_mp4(avatar, tmp_path):
    speech = clip()
    n, spent = m2u_demo.render(avatar, speech, tmp_path / "m2u.mp4", log=lambda line: None)
    assert n == 75 and spent > 0
    with av.open(str(tmp_path / "m2u.mp4")) as c:
        assert sorted(s.type for s in c.streams) == ["audio", "video"]
        a = c.streams.audio[0]
        assert a.sample_rate == 16000 and float(a.duration * a.time_base) == pytest.approx(3.0, abs=0.1)
        frames = np.array([f.to_ndarray(format="rgb24") for f in c.decode(video=0)]).astype(int)
    assert frames.shape == (75, 512, 512, 3)
    mouth = frames[:, MOUTH[0], MOUTH[1]]
    moved = np.abs(mouth - mouth[5]).mean(axis=(1, 2, 3))
    silent = np.r_[0:20, 60:75]                     # 0 to 0.8 s and 2.4 to 3 s
    spoken = np.r_[27:55]                           # 1.08 to 2.2 s
    assert moved[silent].max() < 5 and moved[spoken].min() > 10


def test_frames_stream_with_the_speech(avatar):
    eng = M2UEngine(avatar, threads=1)
    speech = (clip(1.0, (0.2, 0.8)) * 32767).astype(np.int16)
    got, fed = [], []

    def chunks():
        for i in range(0, len(speech), 640):
            fed.append(i)
            yield speech[i:i + 640].tobytes()

    for frame in eng.frames(chunks()):
        got.append((len(fed), frame))
    assert len(got) == 25 and eng.stop_reason == "end of speech"
    assert got[0][0] < len(fed)  # the first frames came out before the last chunk went in
    assert got[0][1].shape == (512, 512, 3) and got[0][1].dtype == np.uint8
    floats = list(M2UEngine(avatar, threads=1).frames([speech / 32767.0]))  # one chunk of float samples
    assert len(floats) == 25 and all(np.array_equal(a, b[1]) for a, b in zip(floats, got))
    again = M2UEngine(avatar, threads=1)
    stream = again.frames(iter([speech]))
    next(stream)
    again.interrupt()
    assert len(list(stream)) < 24 and again.stop_reason == "interrupted"
    with pytest.raises(ValueError):
        list(M2UEngine(avatar, threads=1).frames([b"\x00\x01\x02"]))


def test_avatars_that_are_refused(avatar, tmp_path):
    with pytest.raises(M2UInvalid):
        M2UEngine(tmp_path)
    (tmp_path / "manifest.json").write_text(json.dumps({"engine": "morvane2-light"}))
    with pytest.raises(M2UInvalid, match="not a morvane2-unified avatar"):
        M2UEngine(tmp_path)
    (tmp_path / "manifest.json").write_text(json.dumps({"engine": "morvane2-unified"}))
    with pytest.raises(M2UInvalid) as e:
        M2UEngine(tmp_path)
    assert isinstance(e.value.__cause__, OSError)
    assert not issubclass(M2UInvalid, M2UUnavailable)


def test_opened_through_the_package(avatar):
    import vantorix
    with vantorix.open(str(avatar)) as a:
        frames = list(a.render(clip(1.0, (0.2, 0.8)).astype(np.float32)))
        assert len(frames) == 25 and a._render_stats.frames == 25


def test_missing_extra_is_named(avatar, monkeypatch):
    monkeypatch.setitem(sys.modules, "cv2", None)  # import cv2 now fails
    with pytest.raises(M2UUnavailable, match=r"pip install 'vantorix\[unified\]'"):
        M2UEngine(avatar)
