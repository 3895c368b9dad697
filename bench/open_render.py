"""Times the per-frame cost of vantorix._open's render loop and session
adapter (C++ generators) against the same loops written as plain Python
generators, over engines that cost nothing, in one run. Run with the
project's .venv:
    .venv/bin/python -P bench/open_render.py

With an avatar, a 16 kHz mono WAV and the shared audio encoder (for example
the demo's out/demo-avatar.imx, out/speech-16k.wav and
out/models/audio_encoder_fp32.onnx) it also renders that speech through
vantorix.open (the engine's live session) beside tools' zo_speech_demo (the
audio-to-expression model and the engine handle driven on one thread):
    .venv/bin/python -P bench/open_render.py AVATAR WAV ENCODER [BUILD_DIR]"""
import os
import resource
import subprocess
import sys
import tempfile
import time
import timeit
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # -P leaves the script's folder off the path
import vantorix._open as vo  # noqa: E402
from vantorix import _session  # noqa: E402
from benchlib import check_same, reps, row  # noqa: E402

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
    # Generators of the frames of each side; both must yield the same frames.
    cases = [
        (f"Avatar.render, {FRAMES} frames", lambda: avatar.render(audio), lambda: py_render(NullAdapter(), audio)),
        (f"session adapter, {FRAMES} frames", lambda: session_engine.frames(iter([b"\0\0"])),
         lambda: py_session_frames(NullSession(), iter([b"\0\0"]))),
    ]
    for name, mine, theirs in cases:
        check_same(name, list(mine()), list(theirs()))
    print(f"{'case':34s} {'native ns/frame':>16s} {'python ns/frame':>16s} {'python/native':>14s}")
    for name, mine, theirs in cases:
        a = min(timeit.repeat(lambda: drain(mine()), number=reps(5), repeat=reps(7))) / reps(5) / FRAMES
        b = min(timeit.repeat(lambda: drain(theirs()), number=reps(5), repeat=reps(7))) / reps(5) / FRAMES
        print(f"{name:34s} {a * 1e9:16.0f} {b * 1e9:16.0f} {b / a:14.2f}")
        row(f"{name}, per frame", a, b, "Python generator")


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
        runs, cpu = [], []
        for _ in range(3):
            c0 = cpu_seconds(resource.RUSAGE_SELF)
            with vo.open(avatar) as a:
                n = sum(1 for _ in a.render(pcm))
                cpu.append((cpu_seconds(resource.RUSAGE_SELF) - c0) / max(n, 1))
                runs.append(a._render_stats)
        best = max(runs, key=lambda s: s.render_fps)
        f32 = os.path.join(tmp, "speech.f32")
        (np.frombuffer(pcm, "<i2").astype(np.float32) / 32768).tofile(f32)
        fps, demo_cpu = [], []
        for _ in range(3):
            c0 = cpu_seconds(resource.RUSAGE_CHILDREN)
            r = subprocess.run([os.path.join(build, "tools", "zo_speech_demo"), avatar, f32,
                                os.path.join(tmp, "out.rgba")], capture_output=True, text=True, check=True)
            line = [x for x in r.stderr.splitlines() if "fps, real-time factor" in x][-1]
            fps.append(float(line.split("(")[1].split(" fps")[0]))
            frames = int(line.split(" frames in ")[0].rsplit(" ", 1)[1])
            demo_cpu.append((cpu_seconds(resource.RUSAGE_CHILDREN) - c0) / max(frames, 1))
    print(f"speech render, {len(pcm) / 32000:.2f} s of speech")
    print(f"  vantorix.open + Avatar.render (live session): {best.frames} frames, {best.render_fps:.1f} fps "
          f"(frames yielded {n})")
    print(f"  zo_speech_demo (a2x + engine handle, one thread): {max(fps):.1f} fps")
    print(f"  open / speech_demo: {best.render_fps / max(fps):.2f}")
    # The live session renders on threads of its own, the demo on one: CPU
    # time per frame of each side (the avatar's load included on both) beside
    # the frame rates.
    print(f"  CPU per frame: open {min(cpu) * 1e3:.1f} ms, speech_demo {min(demo_cpu) * 1e3:.1f} ms")
    row("speech render, open() against zo_speech_demo", 1 / best.render_fps, 1 / max(fps), "zo_speech_demo",
        min(cpu), min(demo_cpu))


def cpu_seconds(who):
    """User and system CPU seconds of this process (RUSAGE_SELF) or of its
    finished children (RUSAGE_CHILDREN)."""
    u = resource.getrusage(who)
    return u.ru_utime + u.ru_stime


if __name__ == "__main__":
    main()
    if len(sys.argv) >= 4:
        real_engine(*sys.argv[1:4], sys.argv[4] if len(sys.argv) > 4 else
                    os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
