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


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def _inside(path, folder):
    """Whether the file `path` (its symbolic links followed) lies somewhere
    under `folder`; folders are compared as files, not as path texts."""
    try:
        want = os.stat(folder)
    except (OSError, ValueError):
        return False
    parent = os.path.dirname(os.path.realpath(path))
    while True:
        try:
            if os.path.samestat(os.stat(parent), want):
                return True
        except OSError:
            pass
        up = os.path.dirname(parent)
        if up == parent:
            return False
        parent = up


def _audio_files(audio):
    """The audio files named by `audio`: the path itself, or the paths among
    the pieces of a list or tuple (other iterables may be read only once)."""
    if _is_file_audio(audio):
        return [os.fspath(audio)]
    if isinstance(audio, (list, tuple)):
        return [os.fspath(a) for a in audio if _is_file_audio(a)]
    return []


def _clash(out, audio, source):
    """Why writing the MP4 at `out` would overwrite an input of the render
    (the audio, the avatar file, or a file inside the avatar's folder), or
    None. Relative paths, `..` and symbolic links all count as the file they
    lead to. A new file, inside the avatar's folder or beside the inputs, is
    no clash."""
    out = os.fspath(out)
    if not os.path.exists(out) or os.path.isdir(out):
        return None

    def which(what, path):
        same = os.path.abspath(out) == os.path.abspath(path)
        return f"{out} is {what}" if same else f"{out} is the same file as {what} {path}"

    for path in _audio_files(audio):
        if _same_file(out, path):
            return f"{which('the audio', path)}: writing the video there would overwrite the speech; " \
                   "write it to a new file"
    if source is None:
        return None
    source = os.fspath(source)
    if os.path.isdir(source):
        if _inside(out, source):
            return f"{out} is a file of the avatar folder {source}: writing the video there would damage the " \
                   "avatar; write it to a new file"
    elif _same_file(out, source):
        return f"{which('the avatar', source)}: writing the video there would destroy the avatar; " \
               "write it to a new file"
    return None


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
        except OSError as e:  # an unwritable folder: name the file the caller asked for
            raise OSError(e.errno, e.strerror, path) from None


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
    `progress`: called with the frame count after each frame.

    A path that names one of the render's inputs (the audio file, the avatar
    opened, or a file inside the avatar's folder) is refused with `Failed`
    before anything is rendered."""
    path = os.fspath(path)
    clash = _clash(path, audio, getattr(avatar, "_source", None))
    if clash is not None:
        from vantorix._errors import Failed
        raise Failed(clash)
    tmp = _temporary_beside(path)
    try:
        frames = _encode(avatar, audio, tmp, clip, progress)
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError) and e.filename is not None and _same_name(e.filename, tmp):
            raise OSError(e.errno, e.strerror, path) from None
        raise
    return frames


def _same_name(a, b):
    try:
        return os.path.abspath(os.fsdecode(a)) == os.path.abspath(b)
    except (TypeError, ValueError):
        return False


# ---------------------------------------------------------------- command line

_EXAMPLE = "vantorix render out/demo-avatar.imx my-speech.wav my-video.mp4"
_ORDER = "the order is: vantorix render AVATAR AUDIO OUT.mp4"


class _UserError(Exception):
    """A mistake in what the command line was given: one line, exit 1."""


def _one_line(text):
    return re.sub(r"\s+", " ", str(text)).strip()


def _message(e):
    """An error as one line: the sentence, then the detail in brackets."""
    from vantorix._errors import AvatarError
    if isinstance(e, AvatarError) and e.detail is not None and _one_line(e.detail):
        return f"{_one_line(e.message)} ({_one_line(e.detail)})"
    return _one_line(e)


def _version():
    from vantorix import __version__
    return __version__


def _parser():
    p = argparse.ArgumentParser(
        prog="vantorix", description="Render a local avatar speaking a clip of speech into an MP4.",
        epilog=f"example: {_EXAMPLE}")
    p.add_argument("--version", action="version", version=f"vantorix {_version()}")
    sub = p.add_subparsers(dest="command", metavar="render", required=True)
    r = sub.add_parser(
        "render", help="render <avatar> speaking <audio> into <out.mp4>",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Render the avatar speaking the audio into an MP4: H.264 video and the speech as\n"
                    "16 kHz mono AAC, cut to the video's length. The output may not be one of the\n"
                    "inputs.",
        epilog=f"example:\n  {_EXAMPLE}\n\n"
               "Quiet by default: only the engine's own few diagnostic lines ([zo...]) show;\n"
               "-v adds its load-time report and ONNX Runtime's warnings.\n\n"
               "Environment: VANTORIX_MODELS_ROOT (the folder of the shared audio encoder),\n"
               "VANTORIX_CACHE_DIR and VANTORIX_AVATAR_CACHE_GB (where packed avatars are\n"
               "unfolded, and its cap).")
    r.add_argument("avatar", help="a bundle folder, a zip of one, or a packed .imx avatar")
    r.add_argument("audio", help="an audio file of speech (any format ffmpeg reads)")
    r.add_argument("out", help="the .mp4 file to write (a new file, or one that is none of the inputs)")
    r.add_argument("-v", "--verbose", action="store_true", help="also show the engine's load-time report on stderr")
    return p


def _check_output(source, audio, out):
    if os.path.splitext(out)[1].lower() != ".mp4":
        raise _UserError(f"the output must be an .mp4 file; got {out}")
    if os.path.isdir(out):
        raise _UserError(f"{out} is a folder; give the path of the .mp4 file to write")
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise _UserError(f"no folder {os.path.dirname(out) or folder} to write {os.path.basename(out)} into")
    clash = _clash(out, audio, source)
    if clash is not None:
        raise _UserError(clash)


def _is_avatar(path):
    """Whether `path` is an avatar (a packed container, or a zip or folder
    holding a manifest)."""
    try:
        from vantorix._imx_engine import read_manifest
        from vantorix._offline import _MAGIC
        if os.path.isfile(path):
            with open(path, "rb") as f:
                if f.read(len(_MAGIC)) == _MAGIC:
                    return True
        return read_manifest(path) is not None
    except Exception:
        return False


def _has_no_audio_stream(path):
    """True when PyAV opens `path` as media that has no audio stream."""
    try:
        import av
        with av.open(path) as c:
            return not c.streams.audio
    except Exception:
        return False


def _read_clip(audio):
    """The audio's PCM, decoded before the avatar opens so that a bad or
    empty clip is refused at once."""
    if _is_avatar(audio):
        raise _UserError(f"{audio} is an avatar, not audio ({_ORDER})")
    if os.path.isdir(audio):
        raise _UserError(f"{audio} is a folder, not an audio file")
    if not os.path.isfile(audio):
        raise _UserError(f"no audio at {audio}")
    from vantorix._errors import Failed
    from vantorix._open import _whole_clip
    from vantorix._session import BYTES_PER_FRAME
    try:
        clip = _whole_clip(audio)
    except Failed:
        if _has_no_audio_stream(audio):
            raise _UserError(f"could not read that audio: {audio} has no audio stream") from None
        raise
    if len(clip) < BYTES_PER_FRAME:
        raise _UserError(f"{audio} holds no audio to render" if not clip
                         else f"{audio} is shorter than one video frame (40 ms)")
    return clip


def _cache_problem(e, source):
    """The avatar cache's part in the `Failed` error `e` of preparing a
    packed avatar, as a sentence naming the cache's folder, or None."""
    detail = e.detail
    if not isinstance(detail, OSError) or os.path.isdir(source):
        return None
    from vantorix._open import _cache_root
    root = os.path.abspath(_cache_root())
    where = os.path.abspath(os.fsdecode(detail.filename)) if detail.filename is not None else None
    if where is None or os.path.commonpath([root, where]) != root:
        return None
    return (f"could not unfold the avatar into the avatar cache {root} ({detail.strerror or detail}: {where}); "
            "set VANTORIX_CACHE_DIR to a folder you can write")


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
    _check_output(source, audio, out)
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
    try:
        avatar = vantorix.open(source)
    except vantorix.Failed as e:
        problem = _cache_problem(e, source)
        if problem is None:
            raise
        raise _UserError(problem) from None
    progress = _Progress() if sys.stderr.isatty() else None
    try:
        with avatar:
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
    parser = _parser()
    if not argv:
        sys.stderr.write(f"{parser.format_usage()}example: {_EXAMPLE}\n(vantorix render --help tells more)\n")
        return 2
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else 2
    from vantorix._errors import AvatarError
    try:
        _render(args.avatar, args.audio, args.out, args.verbose)
    except KeyboardInterrupt:
        print("vantorix: interrupted", file=sys.stderr)
        return 130
    except (_UserError, AvatarError) as e:
        print(f"vantorix: {_message(e)}", file=sys.stderr)
        return 1
    except OSError as e:
        what = f"{e.strerror}: {e.filename}" if e.strerror and e.filename else str(e)
        print(f"vantorix: {_one_line(what)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
