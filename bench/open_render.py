"""Times the per-frame cost of vantorix._open's render loop and session
adapter (C++ generators) against the same loops written as plain Python
generators, over engines that cost nothing, in one run. Run with the
project's .venv:
    .venv/bin/python -P bench/open_render.py

With an avatar, a 16 kHz mono WAV and the shared audio encoder (for example
the demo's out/demo-avatar.imx, out/speech-16k.wav and
out/encoders/audio_encoder.onnx) it also renders that speech through
vantorix.open (the engine's live session) beside tools' zo_speech_demo (the
audio-to-expression model and the engine handle driven on one thread):
    .venv/bin/python -P bench/open_render.py AVATAR WAV ENCODER [BUILD_DIR]"""
import os
import subprocess
import sys
import tempfile
import time
import timeit
import wave

import vantorix._open as vo
from vantorix import _session

FRAMES = 2000


class NullAdapter:
    frames_per_second = 25

    def frames(self, chunks):
        for _ in chunks:
            pass
        for i in range(FRAMES):
            yield i

    def interrupt(self):
        pass

    def close(self):
        pass


class NullSession:
    """Hands out FRAMES speech frames after the end of the audio, then an
    idle frame."""
    borrow = None

    def reset(self):
        self.left, self.ended = FRAMES, False

    def push(self, chunk):
        pass

    def end(self):
        self.ended = True

    def pull(self):
        if not self.ended:
            return None
        self.left -= 1
        if self.left >= 0:
            return (self.left, 1)
        return (None, 0)

    def check_render(self):
        pass


def py_render(engine, audio):
    """The render loop as a Python generator: clock, interrupt on early stop,
    error mapping and the count check."""
    from vantorix._session import EngineFailed, EngineUnavailable
    t0 = None
    n = 0
    t1 = None

    def chunks():
        nonlocal t0
        for c in [audio]:
            if t0 is None:
                t0 = time.perf_counter()
            yield c

    done = False
    try:
        try:
            for frame in engine.frames(chunks()):
                n += 1
                t1 = time.perf_counter()
                yield frame
            done = True
        finally:
            if not done:
                engine.interrupt()
        expected = len(audio) // 1280
        if n < expected - max(2, int(expected * 0.02)):
            raise vo.Failed("short")
    except vo.AvatarError:
        raise
    except (EngineFailed, EngineUnavailable) as e:
        raise vo.refuse(vo.Failed, e.args[0], e.detail) from None


_QUIET = 10.0


def py_session_frames(s, chunks):
    """The session adapter's push and drain phases as a Python generator."""
    mod = _session
    borrow = s.borrow
    s.reset()
    speaking = False
    for chunk in chunks:
        s.push(chunk)
        while True:
            got = s.pull()
            if got is None:
                s.check_render()
                break
            frame, kind = got
            if not speaking:
                if kind != mod.ZO_UTT_SPEECH:
                    continue
                speaking = True
            if borrow is not None:
                borrow.check()
            yield frame
    s.end()
    deadline = time.monotonic() + _QUIET
    while True:
        got = s.pull()
        if got is None:
            if time.monotonic() > deadline:
                s.check_render()
                return
            time.sleep(0.005)
            continue
        frame, kind = got
        if not speaking:
            if kind != mod.ZO_UTT_SPEECH:
                if time.monotonic() > deadline:
                    return
                continue
            speaking = True
        elif kind == mod.ZO_UTT_IDLE:
            return
        deadline = time.monotonic() + _QUIET
        if borrow is not None:
            borrow.check()
        yield frame


def drain(gen):
    for _ in gen:
        pass


def main():
    audio = b"\0" * (FRAMES * 1280)
    avatar = vo.Avatar(NullAdapter(), "bench")
    session_engine = vo._SessionEngine("bench", session=NullSession())
    cases = [
        (f"Avatar.render, {FRAMES} frames", lambda: drain(avatar.render(audio)),
         lambda: drain(py_render(NullAdapter(), audio))),
        (f"session adapter, {FRAMES} frames", lambda: drain(session_engine.frames(iter([b"\0\0"]))),
         lambda: drain(py_session_frames(NullSession(), iter([b"\0\0"])))),
    ]
    print(f"{'case':34s} {'native ns/frame':>16s} {'python ns/frame':>16s} {'python/native':>14s}")
    for name, mine, theirs in cases:
        a = min(timeit.repeat(mine, number=5, repeat=7)) / 5 / FRAMES
        b = min(timeit.repeat(theirs, number=5, repeat=7)) / 5 / FRAMES
        print(f"{name:34s} {a * 1e9:16.0f} {b * 1e9:16.0f} {b / a:14.2f}")


def real_engine(avatar, wav, encoder, build):
    """Frames per second of one speech render through vantorix.open and
    through zo_speech_demo, on the same clip."""
    import numpy as np
    os.environ["W2V_ONNX"] = encoder
    os.environ.setdefault("VANTORIX_ENGINE_QUIET", "1")
    with wave.open(wav) as w:
        pcm = w.readframes(w.getnframes())
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["VANTORIX_CACHE_DIR"] = os.path.join(tmp, "cache")  # a packed avatar unfolds here
        runs = []
        for _ in range(3):
            with vo.open(avatar) as a:
                n = sum(1 for _ in a.render(pcm))
                runs.append(a._render_stats)
        best = max(runs, key=lambda s: s.render_fps)
        f32 = os.path.join(tmp, "speech.f32")
        (np.frombuffer(pcm, "<i2").astype(np.float32) / 32768).tofile(f32)
        fps = []
        for _ in range(3):
            r = subprocess.run([os.path.join(build, "tools", "zo_speech_demo"), avatar, f32,
                                os.path.join(tmp, "out.rgba")], capture_output=True, text=True, check=True)
            line = [x for x in r.stderr.splitlines() if "fps, real-time factor" in x][-1]
            fps.append(float(line.split("(")[1].split(" fps")[0]))
    print(f"speech render, {len(pcm) / 32000:.2f} s of speech")
    print(f"  vantorix.open + Avatar.render (live session): {best.frames} frames, {best.render_fps:.1f} fps "
          f"(frames yielded {n})")
    print(f"  zo_speech_demo (a2x + engine handle, one thread): {max(fps):.1f} fps")
    print(f"  open / speech_demo: {best.render_fps / max(fps):.2f}")


if __name__ == "__main__":
    main()
    if len(sys.argv) >= 4:
        real_engine(*sys.argv[1:4], sys.argv[4] if len(sys.argv) > 4 else
                    os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
