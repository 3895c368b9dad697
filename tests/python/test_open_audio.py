"""Audio input of vantorix._open: every accepted form becomes 16 kHz mono
s16le PCM, through the ffmpeg tool or PyAV for files."""
import os
import stat

import numpy as np
import pytest

import vantorix._open as vo
from vantorix._errors import Failed
from open_support import assert_unchained, ramp, run_python, write_wav

UNREADABLE = "could not read that audio"


def samples(b):
    return np.frombuffer(b, dtype="<i2").tolist()


@pytest.fixture
def no_ffmpeg(monkeypatch, tmp_path):
    """The ffmpeg tool cannot be found: only PyAV is left."""
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.fixture
def fake_ffmpeg(monkeypatch, tmp_path):
    """An `ffmpeg` first on PATH that lists four demuxers, two of which read
    other files, and otherwise records its arguments and fails with a long
    error text; returns the file its arguments are written to."""
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir()
    args = tmp_path / "args.txt"
    tool = bin_dir / "ffmpeg"
    tool.write_text("#!/bin/sh\n"
                    "if [ \"$3\" = -demuxers ]; then printf 'File formats:\\n D. = Demuxing supported\\n --\\n"
                    " D  wav             WAV\\n D  hls             HLS\\n D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime\\n"
                    " DE concat          Concat\\n'; exit 0; fi\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + str(args) + "\n"
                    "i=0; while [ $i -lt 100 ]; do printf 'error-text-%03d ' $i >&2; i=$((i+1)); done\nexit 3\n")
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return args


# --- the forms of audio ------------------------------------------------------

FORMS = [
    ("float32 clipped", np.array([1.0, -1.0, 0.5, 2.0, -3.0], np.float32), [32767, -32767, 16383, 32767, -32767]),
    ("float32 just below one", np.array([0.99999], np.float32), [32766]),
    ("float64 two columns interleaved", np.array([[0.5, -0.5], [1.0, 0.25]]), [16383, -16383, 32767, 8191]),
    ("int16 as it is", np.array([-32768, 0, 32767], np.int16), [-32768, 0, 32767]),
    ("NaN becomes silence", np.array([np.nan, 0.5, -np.nan], np.float32), [0, 16383, 0]),
    ("0-d float", np.array(-0.25), [-8191]),
    ("Fortran order in row order", np.asfortranarray(np.array([[1, 2], [3, 4]], np.int16)), [1, 2, 3, 4]),
    ("strided view", np.array([0.5, 9.0, -0.5, 9.0, 1.0], np.float32)[::2], [16383, -16383, 32767]),
]


@pytest.mark.parametrize("name,arr,want", FORMS, ids=[f[0] for f in FORMS])
def test_array_forms_convert_as_table(name, arr, want):
    clip = vo._whole_clip(arr)
    assert isinstance(clip, bytes) and samples(clip) == want
    assert vo._pcm(arr) == clip


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_floats_scale_in_their_own_precision(dtype):
    rng = np.random.default_rng(5)
    arr = np.concatenate([rng.uniform(-1.2, 1.2, 4000), np.arange(-32767, 32768, 97) / 32767.0,
                          np.nextafter(np.arange(-300, 300) / 32767.0, 2)]).astype(dtype)
    want = (np.clip(arr, -1.0, 1.0) * 32767.0).astype(np.int16)
    assert vo._pcm(arr) == want.tobytes()


def test_precision_decides_a_sample():
    # 16384/32767 just below: float64 truncates to 16383, the float32 value rounds up to 16384.
    x = np.nextafter(16384 / 32767, 0)
    assert samples(vo._pcm(np.array([x], np.float64))) == [16383]
    assert samples(vo._pcm(np.array([x], np.float32))) == [int(np.float32(x) * np.float32(32767.0))]


@pytest.mark.parametrize("obj", [bytearray(b"\x01\x02\x03"), memoryview(b"\x01\x02\x03"), b"\x01\x02\x03",
                                 b"/etc/passwd"])
def test_bytes_like_is_pcm_unchanged(obj):
    out = vo._pcm(obj)
    assert type(out) is bytes and out == bytes(obj)
    assert vo._whole_clip(obj) == bytes(obj)


def test_refusals_name_the_type():
    for obj, name in [(5, "int"), (None, "NoneType"), (object(), "object")]:
        with pytest.raises(TypeError) as e:
            vo._whole_clip(obj)
        assert str(e.value) == ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file "
                                "path, or an iterable of those; got " + name)
    with pytest.raises(TypeError, match=r"^audio arrays must be int16, or float32/float64 in \[-1, 1\]; got int32$"):
        vo._pcm(np.array([1, 2], np.int32))


def test_refused_arrays_are_iterables_of_pieces():
    one_d = np.array([1, 2, 3], np.int32)
    assert vo._whole_clip(one_d) is None
    with pytest.raises(TypeError, match="got int32$") as e:
        next(vo._chunks(one_d))
    assert "audio must be" in str(e.value)
    two_d = np.array([[1, 2], [3, 4]], np.int32)
    assert vo._whole_clip(two_d) is None
    with pytest.raises(TypeError, match=r"^audio arrays must be .*got int32$"):
        next(vo._chunks(two_d))


# --- chunks and clips ---------------------------------------------------------

def test_chunks_of_pieces_and_of_a_clip():
    assert list(vo._chunks([b"a", bytearray(b"bc"), np.array([7], np.int16)])) == [b"a", b"bc", b"\x07\x00"]
    assert list(vo._chunks([])) == []
    assert list(vo._chunks(b"")) == [b""]
    assert list(vo._chunks(b"xyz", b"given")) == [b"given"]
    assert vo._expected_frames(b"", 25) is None


def test_a_refused_piece_raises_after_the_earlier_chunks():
    gen = vo._chunks([b"ab", 5, b"cd"])
    assert next(gen) == b"ab"
    with pytest.raises(TypeError, match="got int$"):
        next(gen)


def test_nothing_runs_before_the_first_chunk():
    gen = vo._chunks(5)  # refused only when asked for a chunk
    assert gen.__name__ == "_chunks"
    with pytest.raises(TypeError):
        next(gen)


def test_a_generator_is_not_consumed_by_whole_clip():
    def pieces():
        yield b"first"
        yield b"second"
    gen = pieces()
    assert vo._whole_clip(gen) is None
    assert next(gen) == b"first"
    assert list(vo._chunks(gen)) == [b"second"]


def test_expected_frames():
    second = b"\0" * 32000
    assert vo._expected_frames(second, 25) == 25
    assert vo._expected_frames(second, 20.0) == 20
    assert vo._expected_frames(second * 10, 25) == 250
    assert vo._expected_frames(b"\0" * 1279, 25) is None
    assert vo._expected_frames(None, 25) is None
    assert vo._expected_frames(second, 0) is None


def test_imports_stay_lazy():
    out = run_python("""
        import sys
        import vantorix._open as vo
        assert "numpy" not in sys.modules
        assert vo._pcm(b"ab") == b"ab" and "numpy" not in sys.modules
        assert vo._expected_frames(b"\\0" * 32000, None) is None
        assert "vantorix._session" not in sys.modules
        assert vo._expected_frames(b"\\0" * 32000, 25) == 25
        assert "vantorix._session" in sys.modules
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


# --- files ----------------------------------------------------------------------

def test_wav_through_ffmpeg(tmp_path):
    want = ramp(1600)
    path = write_wav(tmp_path / "speech.wav", want)
    assert samples(vo._pcm(str(path))) == want.tolist()
    assert samples(vo._whole_clip(path)) == want.tolist()  # a path object
    stereo = write_wav(tmp_path / "stereo44.wav", np.repeat(ramp(4410), 2), rate=44100, channels=2)
    assert len(vo._pcm(str(stereo))) == 2 * 1600


@pytest.mark.parametrize("name", ["concat:a.wav|b.wav", "-", "-i", "pipe:0"])
def test_file_names_that_look_like_protocols_or_options(tmp_path, monkeypatch, name):
    want = ramp(800)
    write_wav(tmp_path / name, want)
    monkeypatch.chdir(tmp_path)
    assert samples(vo._pcm(name)) == want.tolist()


def test_ffmpeg_arguments_and_refusal(tmp_path, fake_ffmpeg):
    path = write_wav(tmp_path / "x.wav", ramp(10))
    with pytest.raises(Failed) as e:
        vo._pcm(str(path))
    assert e.value.message == UNREADABLE
    assert isinstance(e.value.detail, str) and len(e.value.detail) == 300
    assert e.value.detail.startswith("error-text-000 error-text-001")
    assert_unchained(e.value)
    assert fake_ffmpeg.read_text().splitlines() == [
        "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file", "-format_whitelist",
        "wav,mov,mp4,m4a,3gp,3g2,mj2", "-i", f"file:{path}", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"]


def test_undecodable_file_gives_ffmpeg_error(tmp_path):
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"not audio at all" * 10)
    with pytest.raises(Failed) as e:
        vo._pcm(str(bad))
    assert e.value.message == UNREADABLE and 0 < len(e.value.detail) <= 300
    assert_unchained(e.value)


@pytest.mark.parametrize("tool", ["ffmpeg", "pyav"])
def test_no_audio_at_missing_file_or_directory(tmp_path, tool, request):
    if tool == "pyav":
        request.getfixturevalue("no_ffmpeg")
    for path in [tmp_path / "missing.wav", tmp_path]:
        with pytest.raises(FileNotFoundError) as e:
            vo._pcm(str(path))
        assert str(e.value) == f"no audio at {path}"


def test_pyav_when_ffmpeg_is_absent(tmp_path, no_ffmpeg):
    want = ramp(3200)
    path = write_wav(tmp_path / "speech.wav", want)
    assert samples(vo._pcm(str(path))) == want.tolist()
    assert samples(vo._decode(str(path))) == want.tolist()


def test_pyav_refuses_a_file_without_audio(tmp_path, no_ffmpeg):
    import av
    video = tmp_path / "video-only.mkv"
    with av.open(str(video), "w") as out:
        stream = out.add_stream("ffv1", rate=25)
        stream.width, stream.height, stream.pix_fmt = 16, 16, "yuv420p"
        frame = av.VideoFrame.from_ndarray(np.zeros((16, 16, 3), np.uint8), format="rgb24")
        for packet in stream.encode(frame):
            out.mux(packet)
        for packet in stream.encode():
            out.mux(packet)
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"\x00" * 100)
    for path in [video, junk]:
        with pytest.raises(Failed) as e:
            vo._pcm(str(path))
        assert e.value.message == UNREADABLE and isinstance(e.value.detail, Exception)
        assert_unchained(e.value)


def test_pyav_missing_is_a_refusal(tmp_path, no_ffmpeg, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "av", None)  # import av raises ImportError
    path = write_wav(tmp_path / "speech.wav", ramp(10))
    with pytest.raises(Failed) as e:
        vo._pcm(str(path))
    assert e.value.message == UNREADABLE and isinstance(e.value.detail, ImportError)
    assert_unchained(e.value)


def test_an_audio_path_inside_an_iterable_is_decoded_alone(tmp_path):
    a, b = ramp(100), ramp(300)[::-1].copy()
    pa, pb = write_wav(tmp_path / "a.wav", a), write_wav(tmp_path / "b.wav", b)
    assert [samples(c) for c in vo._chunks([str(pa), pb])] == [a.tolist(), b.tolist()]
