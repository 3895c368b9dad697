"""Times the per-frame cost of vantorix._open's render loop and session
adapter (C++ generators) against the same loops written as plain Python
generators, over engines that cost nothing, in one run. Run with the
project's .venv:
    .venv/bin/python -P bench/open_render.py"""
import time
import timeit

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


if __name__ == "__main__":
    main()
