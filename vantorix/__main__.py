"""The package's command line and MP4 writer.

Stands in for the package's main module, which lives outside this
repository: `_write` renders an avatar into an H.264 MP4 through PyAV, with
the speech muxed in when the audio is a file; `python -m vantorix render
<avatar> <audio> <out.mp4>` does that for a local avatar and prints the
render's statistics.
"""
import os
import sys

_CRF = "18"


def _is_file_audio(audio):
    return isinstance(audio, (str, os.PathLike)) and not isinstance(audio, bytes)


def _speech_stream(container):
    stream = container.add_stream("aac", rate=16000)
    stream.layout = "mono"
    return stream


def _mux_speech(container, stream, path, seconds):
    """Encodes the speech of the audio file `path` into `stream`, cut to the
    video's `seconds`."""
    import av
    resampler = av.AudioResampler(format="fltp", layout="mono", rate=16000)
    left = int(round(seconds * 16000))
    with av.open(os.fspath(path)) as src:
        decoded = list(src.decode(audio=0)) + [None]
    for frame in decoded:
        for out in resampler.resample(frame):
            if left <= 0:
                break
            if out.samples > left:
                cut = av.AudioFrame.from_ndarray(out.to_ndarray()[:, :left], format="fltp", layout="mono")
                cut.sample_rate = 16000
                out = cut
            out.pts = None
            left -= out.samples
            for packet in stream.encode(out):
                container.mux(packet)
    for packet in stream.encode(None):
        container.mux(packet)


def _write(avatar, audio, path):
    """Renders `audio` with `avatar` into the H.264 MP4 at `path` and returns
    the number of frames written. Frames are H x W x 3 uint8 RGB arrays; an
    odd width or height is padded by repeating the last column or row."""
    import av
    import numpy as np

    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    frames = 0
    container = av.open(path, "w", format="mp4")
    try:
        video = None
        for image in avatar.render(audio):
            rgb = np.asarray(image)
            if rgb.ndim != 3 or rgb.shape[2] != 3 or rgb.dtype != np.uint8:
                raise ValueError(f"frames must be H x W x 3 uint8 RGB; got {rgb.shape} {rgb.dtype}")
            h, w = rgb.shape[:2]
            if h % 2 or w % 2:
                rgb = np.pad(rgb, ((0, h % 2), (0, w % 2), (0, 0)), mode="edge")
            if video is None:
                video = container.add_stream("libx264", rate=fps)
                video.width, video.height = rgb.shape[1], rgb.shape[0]
                video.pix_fmt = "yuv420p"
                video.options = {"crf": _CRF}
                # Every stream exists before the first packet is written.
                speech = _speech_stream(container) if _is_file_audio(audio) else None
            frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")
            frame.pts = frames
            for packet in video.encode(frame):
                container.mux(packet)
            frames += 1
        if video is not None:
            for packet in video.encode(None):
                container.mux(packet)
            if speech is not None:
                _mux_speech(container, speech, audio, frames / fps)
    finally:
        container.close()
    return frames


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 4 or argv[0] != "render":
        print("usage: python -m vantorix render <avatar> <audio> <out.mp4>", file=sys.stderr)
        return 2
    import vantorix
    from vantorix._errors import AvatarError
    _, source, audio, out = argv
    try:
        with vantorix.open(source) as avatar:
            frames = avatar.render(audio, out_mp4=out)
            stats = avatar._render_stats
    except AvatarError as e:
        print(f"vantorix: {e}", file=sys.stderr)
        return 1
    if stats is None:
        print(f"{out}: {frames} frames")
    else:
        print(f"{out}: {frames} frames, {stats.render_fps:.1f} frames per second "
              f"({stats.frames} frames in {stats.render_seconds:.2f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
