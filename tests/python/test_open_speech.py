"""End to end over the engine library: the synthetic demo avatar, as a bundle
directory and packed (unfolded into the avatar cache), opened with
vantorix.open and speaking voiced syllables through Avatar.render, the package's
session module driving libzo_core's live utterance session."""
import numpy as np
import pytest

import vantorix
import vantorix._open as vo
from avatargen import audio_encoders, build_avatar
from avatargen.container import pack
from open_support import write_wav

W, H, CROP = 256, 256, 128


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    root = tmp_path_factory.mktemp("open-speech")
    bundle = build_avatar(root / "ava", width=W, height=H, crop=CROP, frames=25)
    packed = pack(bundle, root / "ava.imx")
    encoder = audio_encoders.write_encoders(root / "encoders")
    wav = write_wav(root / "speech.wav", voice(4.2))
    return {"bundle": bundle, "packed": packed, "encoder": encoder, "wav": wav, "cache": root / "cache"}


def voice(seconds):
    """Speech-like int16 samples: voiced syllables of 0.2 s (a 120 Hz
    harmonic series with a rising and falling envelope) between pauses."""
    t = np.arange(int(seconds * 16000)) / 16000
    tone = sum(np.sin(2 * np.pi * 120 * k * t) / k for k in range(1, 8))
    phase = t % 0.32
    envelope = np.where(phase < 0.2, np.sin(np.pi * phase / 0.2), 0.0)
    return (tone * envelope * 6000).astype(np.int16)


@pytest.fixture
def env(demo, monkeypatch):
    monkeypatch.setenv("W2V_ONNX", str(demo["encoder"]))
    monkeypatch.setenv("VANTORIX_CACHE_DIR", str(demo["cache"]))
    monkeypatch.setenv("VANTORIX_ENGINE_QUIET", "1")
    return demo


def mouth_region(bundle, grow=24):
    """The generator's mouth box through every source frame's paste matrix,
    joined and grown by `grow` pixels (the lips pull the chin and cheeks)."""
    m = np.fromfile(bundle / "M.f32", np.float32).reshape(-1, 6)
    xs, ys = np.array([0.36, 0.64]) * CROP, np.array([0.62, 0.82]) * CROP
    px = [r[0] * x + r[1] * y + r[2] for r in m for x in xs for y in ys]
    py = [r[3] * x + r[4] * y + r[5] for r in m for x in xs for y in ys]
    inside = np.zeros((H, W), bool)
    inside[max(0, int(min(py)) - grow):int(max(py)) + grow + 1, max(0, int(min(px)) - grow):int(max(px)) + grow + 1] = True
    return inside


def render(source, audio):
    with vantorix.open(source) as avatar:
        frames = list(avatar.render(audio))
        return frames, avatar._render_stats, avatar._engine


@pytest.mark.parametrize("form", ["bundle", "packed"])
def test_speech_renders_without_a_short_render(env, form):
    frames, stats, engine = render(str(env[form]), env["wav"])
    seconds = env["wav"].stat().st_size / 32000
    assert len(frames) >= int(seconds * 25) - max(2, int(seconds * 25 * 0.02))
    assert all(f.shape == (H, W, 3) and f.dtype == np.uint8 for f in frames)
    assert stats.frames == len(frames) and stats.render_fps > 0
    assert engine.stop_reason in ("idle-frame (avatar returned to rest)", "quiet-deadline (10s with no frame)")
    if form == "packed":
        entries = list((env["cache"] / "avatars").iterdir())
        assert any((e / "manifest.json").is_file() for e in entries)


def test_speech_differs_from_silence_in_the_mouth(env):
    import wave
    with wave.open(str(env["wav"])) as w:
        pcm = w.readframes(w.getnframes())
    spoken, _, _ = render(str(env["bundle"]), pcm)
    # The same length of near silence (a faint hiss).
    hiss = (np.random.default_rng(0).standard_normal(len(pcm) // 2) * 8).astype("<i2").tobytes()
    quiet, _, _ = render(str(env["bundle"]), hiss)
    inside = mouth_region(env["bundle"])
    spoken, quiet = np.stack(spoken).astype(np.int32), np.stack(quiet).astype(np.int32)

    def diff(shift):
        # Where a render's idle walk stood when the utterance began depends on
        # the warm-up, so the two renders may be a few source frames apart.
        a, b = spoken[max(0, shift):], quiet[max(0, -shift):]
        n = min(len(a), len(b))
        return np.abs(a[:n] - b[:n]).sum(axis=3)

    d = min((diff(s) for s in range(-8, 9)), key=lambda d: d[:, ~inside].sum())
    assert len(d) > 80
    # Outside the mouth the two renders are the same picture; inside, the
    # spoken one moves.
    assert d[:, ~inside].sum() <= 0.02 * d[:, inside].sum()
    per_frame = d[:, inside].reshape(len(d), -1).sum(axis=1)
    assert per_frame.max() > 50_000 and (per_frame > 5_000).mean() > 0.3


def test_render_after_release_is_refused(env):
    avatar = vantorix.open(str(env["bundle"]))
    gen = avatar.render(env["wav"])
    first = next(gen)
    assert first.shape == (H, W, 3)
    avatar._release()
    with pytest.raises(vo.Failed) as e:
        next(gen)
    assert e.value.args[0] == "this session is closed"
    with pytest.raises(vo.Failed, match="this avatar is closed"):
        next(avatar.render(env["wav"]))


def test_session_stand_in_refusals(env, tmp_path):
    import json
    from vantorix import _session
    with pytest.raises(_session.EngineFailed) as e:
        _session.Session(str(tmp_path), {})
    assert e.value.detail.startswith(f"zo_create({tmp_path}, ")
    s = _session.Session(str(env["bundle"]), json.loads((env["bundle"] / "manifest.json").read_text()))
    assert s.borrow is None and (s.height, s.width) == (H, W)
    with pytest.raises(ValueError, match="odd number of bytes"):
        s.push(b"\0")
    s.push(b"\0\0" * 640)
    s.check_render()
    s.close()
    s.close()
    for call in [lambda: s.push(b"\0\0"), s.pull, s.end, s.reset, s.check_render]:
        with pytest.raises(_session.EngineFailed, match="this session is closed"):
            call()
