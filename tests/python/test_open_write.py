"""The MP4 writer of vantorix.__main__ over a test-local engine: H.264 video
of the rendered frames, the speech muxed in when the audio is a file, and
never written over one of the render's inputs."""
import json
import os
import zipfile

import av
import numpy as np
import pytest

import vantorix._open as vo
from vantorix import _errors
import vantorix.__main__ as main_module
from vantorix.__main__ import _write, main
from open_support import tree, write_wav


class Painter:
    """Yields one solid frame per 1280 bytes of PCM, its red level the frame index."""
    frames_per_second = 25

    def __init__(self, shape):
        self.shape = shape

    def frames(self, chunks):
        for c in chunks:
            for i in range(len(c) // 1280):
                f = np.zeros(self.shape, np.uint8)
                f[..., 0] = 8 * i
                f[..., 2] = 200
                yield f

    def interrupt(self):
        pass

    def close(self):
        pass


def streams(path):
    with av.open(str(path)) as c:
        video = [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]
        audio = [s.codec_context.name for s in c.streams.audio]
        rate = c.streams.video[0].average_rate
    return video, audio, rate


@pytest.mark.parametrize("shape", [(64, 48, 3), (63, 47, 3)])
def test_file_audio_is_muxed(tmp_path, shape):
    wav = write_wav(tmp_path / "a.wav", np.zeros(1280 * 10 // 2, np.int16) + 100)
    out = tmp_path / "o.mp4"
    avatar = vo.Avatar(Painter(shape), "x")
    assert avatar.render(wav, out_mp4=out) == 10
    video, audio, rate = streams(out)
    assert len(video) == 10 and audio == ["aac"] and rate == 25
    h, w = shape[0] + shape[0] % 2, shape[1] + shape[1] % 2
    assert video[0].shape == (h, w, 3)
    assert abs(int(video[5][h // 2, w // 2, 0]) - 40) <= 6 and abs(int(video[5][h // 2, w // 2, 2]) - 200) <= 6
    assert avatar._render_stats.frames == 10


def test_pcm_audio_has_no_sound_and_bad_frames_are_refused(tmp_path):
    out = tmp_path / "o.mp4"
    assert _write(vo.Avatar(Painter((32, 32, 3)), "x"), b"\0" * 1280 * 3, str(out)) == 3
    video, audio, _ = streams(out)
    assert len(video) == 3 and audio == []
    with pytest.raises(ValueError, match="H x W x 3 uint8"):
        _write(vo.Avatar(Painter((32, 32)), "x"), b"\0" * 1280, str(tmp_path / "bad.mp4"))


def test_command_line_usage_and_refusal(tmp_path, capsys):
    assert main(["render"]) == 2
    capsys.readouterr()
    wav = write_wav(tmp_path / "a.wav", np.zeros(1280 * 3 // 2, np.int16) + 100)
    assert main(["render", str(tmp_path / "none"), str(wav), str(tmp_path / "o.mp4")]) == 1
    assert capsys.readouterr().err == f"vantorix: no avatar at {tmp_path / 'none'}\n"


# ------------------------------------------------ the output is never an input


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """In the working folder: speech, an avatar folder and a zipped avatar
    (each opened through vantorix.open, over the painter), a sub-folder and
    links to the speech and to the avatar folder."""
    monkeypatch.chdir(tmp_path)
    write_wav(tmp_path / "talk.wav", np.zeros(1280 * 4 // 2, np.int16) + 100)
    (tmp_path / "ava" / "models").mkdir(parents=True)
    (tmp_path / "ava" / "manifest.json").write_text(json.dumps({"engine": "morvane2-light"}))
    (tmp_path / "ava" / "models" / "m.onnx").write_bytes(b"model")
    with zipfile.ZipFile(tmp_path / "ava.zip", "w") as z:
        z.writestr("manifest.json", json.dumps({"engine": "morvane2-light"}))
    (tmp_path / "sub").mkdir()
    os.symlink("talk.wav", tmp_path / "link.wav")
    os.symlink("ava", tmp_path / "avalink")
    monkeypatch.setattr(vo, "_open_engine", lambda source, engine_id, prebuilt=None:
                        vo.Avatar(Painter((16, 16, 3)), engine_id))
    return tmp_path


@pytest.mark.parametrize("avatar,out,words", [
    ("ava", "talk.wav", "talk.wav is the audio: writing the video there would overwrite the speech"),
    ("ava", "sub/../talk.wav", "sub/../talk.wav is the audio"),
    ("ava", "link.wav", "link.wav is the same file as the audio talk.wav"),
    ("ava", "ava/manifest.json", "ava/manifest.json is a file of the avatar folder"),
    ("ava", "sub/../avalink/models/m.onnx", "is a file of the avatar folder"),
    ("avalink", "ava/models/m.onnx", "would damage the avatar"),
    ("ava.zip", "ava.zip", "ava.zip is the avatar: writing the video there would destroy the avatar"),
    ("ava.zip", "./sub/../ava.zip", "./sub/../ava.zip is the avatar"),
])
def test_render_refuses_to_overwrite_its_inputs(inputs, avatar, out, words):
    before = tree(inputs)
    with vo.open(avatar) as a:
        with pytest.raises(_errors.Failed) as e:
            a.render("talk.wav", out_mp4=out)
    assert words in e.value.args[0] and e.value.args[0].endswith("; write it to a new file")
    assert tree(inputs) == before


def test_render_writes_a_new_file_beside_its_inputs(inputs):
    with vo.open("ava") as a:
        # Pieces of a list are inputs too.
        with pytest.raises(_errors.Failed, match="is the audio"):
            a.render([b"\0" * 1280, "talk.wav"], out_mp4="talk.wav")
        assert a.render("talk.wav", out_mp4="new.mp4") == 4
        # A new file inside the avatar's folder replaces nothing.
        assert a.render("talk.wav", out_mp4="ava/new.mp4") == 4
        # A render's own output may be written again.
        assert a.render("talk.wav", out_mp4="new.mp4") == 4
    assert len(streams(inputs / "new.mp4")[0]) == 4 and (inputs / "ava" / "new.mp4").is_file()


def test_unwritable_folder_names_the_output(tmp_path, monkeypatch):
    real_open = os.open

    def refuse_part(path, *args):
        if str(path).endswith(".part"):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, *args)

    monkeypatch.setattr(os, "open", refuse_part)
    with pytest.raises(PermissionError) as e:
        _write(vo.Avatar(Painter((16, 16, 3)), "x"), b"\0" * 1280, str(tmp_path / "o.mp4"))
    assert e.value.filename == str(tmp_path / "o.mp4") and os.listdir(tmp_path) == []
    monkeypatch.undo()

    # A write that fails later on (a full disk) names it too.
    def full_disk(avatar, audio, path, clip, progress):
        raise OSError(28, "No space left on device", path)

    monkeypatch.setattr(main_module, "_encode", full_disk)
    with pytest.raises(OSError) as e:
        _write(vo.Avatar(Painter((16, 16, 3)), "x"), b"\0" * 1280, str(tmp_path / "o.mp4"))
    assert (e.value.errno, e.value.filename) == (28, str(tmp_path / "o.mp4")) and os.listdir(tmp_path) == []
