"""The package's command line and MP4 writer.

Stands in for the package's main module, which lives outside this
repository: `_write` renders an avatar into an H.264 MP4 through PyAV, with
the speech muxed in when the audio is a file; `vantorix render <avatar>
<audio> <out.mp4>` (also `python -m vantorix render ...`) does that for a
local avatar and prints the render's statistics.
"""
import argparse
import errno
import os
import re
import secrets
import sys
import time

_CRF = "18"
# A render shows its progress line on a terminal once it has run this long.
_PROGRESS_AFTER = 2.0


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


def _temporary_beside(path):
    """Creates an empty file with a fresh hidden name in `path`'s folder and
    returns that name. The file gets the permissions a new file at `path`
    would get."""
    folder, name = os.path.split(os.path.abspath(path))
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "that is a folder, not the path of an MP4 to write", path)
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, "no folder to write the MP4 into", path)
    while True:
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
        try:
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return tmp
        except FileExistsError:
            continue


def _encode(avatar, audio, path, clip, progress):
    """Renders into the MP4 at `path` (the video from `clip` when given, else
    from `audio`; the speech from `audio` when it is a file)."""
    import av
    import numpy as np

    fps = getattr(avatar._engine, "frames_per_second", None) or 25
    frames = 0
    container = av.open(path, "w", format="mp4")
    try:
        video = None
        for image in avatar.render(audio if clip is None else clip):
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
            if progress is not None:
                progress(frames)
        if video is not None:
            for packet in video.encode(None):
                container.mux(packet)
            if speech is not None:
                _mux_speech(container, speech, audio, frames / fps)
    finally:
        container.close()
    return frames


def _write(avatar, audio, path, *, clip=None, progress=None):
    """Renders `audio` with `avatar` into the H.264 MP4 at `path` and returns
    the number of frames written. Frames are H x W x 3 uint8 RGB arrays; an
    odd width or height is padded by repeating the last column or row.

    The MP4 is written under a temporary name beside `path` and renamed onto
    it once complete; a render that fails or is interrupted leaves nothing.
    `clip`: the audio's PCM when the caller has decoded it already;
    `progress`: called with the frame count after each frame."""
    tmp = _temporary_beside(os.fspath(path))
    try:
        frames = _encode(avatar, audio, tmp, clip, progress)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return frames


# ---------------------------------------------------------------- command line

class _UserError(Exception):
    """A mistake in what the command line was given: one line, exit 1."""


def _one_line(text):
    return re.sub(r"\s*\n\s*", " ", str(text)).strip()


def _version():
    from vantorix import __version__
    return __version__


def _parser():
    p = argparse.ArgumentParser(
        prog="vantorix", description="Render a local avatar speaking a clip of speech into an MP4.")
    p.add_argument("--version", action="version", version=f"vantorix {_version()}")
    sub = p.add_subparsers(dest="command", metavar="render", required=True)
    r = sub.add_parser(
        "render", help="render <avatar> speaking <audio> into <out.mp4>",
        description="Render the avatar speaking the audio into an MP4 (H.264 video, AAC speech).",
        epilog="The engine's own report goes to stderr with -v. Environment: VANTORIX_MODELS_ROOT (the "
               "folder of the shared audio encoder), VANTORIX_CACHE_DIR and VANTORIX_AVATAR_CACHE_GB (where "
               "packed avatars are unfolded, and its cap).")
    r.add_argument("avatar", help="a bundle folder, a zip of one, or a packed .imx avatar")
    r.add_argument("audio", help="an audio file of speech (any format ffmpeg reads)")
    r.add_argument("out", help="the .mp4 file to write")
    r.add_argument("-v", "--verbose", action="store_true", help="show the engine's report on stderr")
    return p


def _check_output(out):
    if os.path.splitext(out)[1].lower() != ".mp4":
        raise _UserError(f"the output must be an .mp4 file; got {out}")
    if os.path.isdir(out):
        raise _UserError(f"{out} is a folder; give the path of the .mp4 file to write")
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise _UserError(f"no folder {os.path.dirname(out) or folder} to write {os.path.basename(out)} into")


def _read_clip(audio):
    """The audio's PCM, decoded before the avatar opens so that a bad or
    empty clip is refused at once."""
    if not os.path.isfile(audio):
        raise _UserError(f"no audio at {audio}")
    from vantorix._open import _whole_clip
    from vantorix._session import BYTES_PER_FRAME
    clip = _whole_clip(audio)
    if len(clip) < BYTES_PER_FRAME:
        raise _UserError(f"{audio} holds no audio to render" if not clip
                         else f"{audio} is shorter than one video frame (40 ms)")
    return clip


class _Progress:
    """A progress line on stderr while a render runs, when stderr is a
    terminal and the render has run for a couple of seconds."""

    def __init__(self):
        self._start = self._first = time.monotonic()
        self._next = self._start + _PROGRESS_AFTER
        self._shown = False

    def __call__(self, frames):
        now = time.monotonic()
        if frames == 1:
            self._first = now
        if now < self._next:
            return
        self._next = now + 0.25
        fps = (frames - 1) / (now - self._first) if now > self._first else 0.0
        sys.stderr.write(f"\r{frames} frames  {fps:.1f} fps  {now - self._start:.0f} s elapsed\x1b[K")
        sys.stderr.flush()
        self._shown = True

    def clear(self):
        if self._shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self._shown = False


def _render(source, audio, out, verbose):
    _check_output(out)
    try:
        import av  # noqa: F401
    except ImportError as e:
        raise _UserError(f"writing an MP4 needs PyAV: pip install av ({e})") from None
    clip = _read_clip(audio)
    # The engine's load-time report only on request.
    if verbose:
        os.environ["VANTORIX_ENGINE_QUIET"] = "0"
    else:
        os.environ.setdefault("VANTORIX_ENGINE_QUIET", "1")
    import vantorix
    progress = _Progress() if sys.stderr.isatty() else None
    try:
        with vantorix.open(source) as avatar:
            frames = _write(avatar, audio, out, clip=clip, progress=progress)
            stats = avatar._render_stats
    finally:
        if progress is not None:
            progress.clear()
    if stats is None:
        print(f"{out}: {frames} frames")
    else:
        print(f"{out}: {frames} frames, {stats.render_fps:.1f} frames per second "
              f"({stats.frames} frames in {stats.render_seconds:.2f} s)")


def main(argv=None):
    """The command line; returns the exit status (0, 1 for an error, 2 for a
    usage error, 130 when interrupted)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = _parser().parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else 2
    from vantorix._errors import AvatarError
    try:
        _render(args.avatar, args.audio, args.out, args.verbose)
    except KeyboardInterrupt:
        print("vantorix: interrupted", file=sys.stderr)
        return 130
    except (_UserError, AvatarError) as e:
        print(f"vantorix: {_one_line(e)}", file=sys.stderr)
        return 1
    except OSError as e:
        what = f"{e.strerror}: {e.filename}" if e.strerror and e.filename else str(e)
        print(f"vantorix: {_one_line(what)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
