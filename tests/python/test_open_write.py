"""The MP4 writer of vantorix.__main__ over a test-local engine: H.264 video
of the rendered frames, the speech muxed in when the audio is a file."""
import av
import numpy as np
import pytest

import vantorix._open as vo
from vantorix.__main__ import _write, main
from open_support import write_wav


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
