"""The render host process: command line, run set-up, and the step and frame
protocol, in-process over byte streams and as a process through our client."""
import io
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from avatargen import tamberline2 as t2

import vantorix._tamberline2._tflhost as t

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from tflclient import FRAME_BYTES, HostClient  # noqa: E402

END, RESET = 0xFFFFFFFF, 0xFFFFFFFE
TAG = "[render-stream-tflhost] "


def step(word, samples=None):
    b = struct.pack("<I", word)
    if samples is not None:
        b += np.asarray(samples, "<f4").tobytes()
    return b


class RecordingRenderer:
    """Stands for the Renderer: records what it is fed; every 1,000 samples
    fed make one tiny frame."""

    def __init__(self, cc=None):
        self.cc, self.fed, self.events, self.px_frame = cc, 0, [], 3
        self._c_n, self._c_wall, self.done = 0, 0.0, 0

    def feed(self, pcm):
        assert pcm.dtype == np.float32
        self.events.append(("feed", len(pcm)))
        self.fed += len(pcm)

    def _frames(self, upto):
        out = []
        while self.done + 1000 <= upto:
            self.done += 1000
            out.append((self.px_frame, bytes([self.px_frame % 256]) * 3))
            self.px_frame += 1
        return out

    def ready_chunks(self):
        return self._frames(self.fed)

    def flush_chunks(self):
        self.events.append(("flush",))
        return self._frames(self.fed + 999)

    def reset(self):
        self.events.append(("reset",))
        self.fed = self.done = 0
        self.px_frame = 3

    def rtf(self):
        return None


def serve(monkeypatch, data: bytes, renderer=None, nm="m"):
    out = io.BytesIO()
    monkeypatch.setattr(t, "_IN", io.BytesIO(data))
    monkeypatch.setattr(t, "_OUT", out)
    r = renderer or RecordingRenderer()
    status = t._serve(r, None, nm)
    return status, out.getvalue(), r


def parse(out: bytes, frame_bytes=3):
    """READY object, then the records: ints for frames, 'end' for markers."""
    nl = out.index(b"\n")
    assert out.startswith(b"READY ")
    hello = json.loads(out[6:nl])
    recs, i = [], nl + 1
    while i < len(out):
        idx = struct.unpack("<i", out[i:i + 4])[0]
        i += 4
        if idx == -1:
            recs.append("end")
        else:
            recs.append(idx)
            i += frame_bytes
    assert i == len(out)
    return out[:nl + 1], hello, recs


def test_ready_line_bytes(monkeypatch, capsys):
    status, out, _ = serve(monkeypatch, b"")
    assert status == 0
    assert out == b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
    cc, _ = t.parse_color_correct({"gain": [1, 1, 1], "bias": [0, 0, 0]})
    status, out, _ = serve(monkeypatch, b"", RecordingRenderer(cc))
    hello = json.loads(out[6:])
    assert list(hello["color"]) == ["kind", "sha256"] and b", " not in out and b": " not in out
    assert capsys.readouterr().err.splitlines() == [f"{TAG}ready 416x720 @20fps  model=m", f"{TAG}stdin closed \u2014 exiting"] * 2


def test_steps_markers_reset(monkeypatch):
    data = (step(2500, np.zeros(2500)) + step(0) + step(END) + step(END) + step(RESET) + step(1000, np.ones(1000)) +
            step(END))
    status, out, r = serve(monkeypatch, data)
    _, _, recs = parse(out)
    assert status == 0 and recs == [3, 4, 5, "end", "end", 3, "end"]
    assert ("feed", 0) in r.events and r.events.count(("flush",)) == 3


@pytest.mark.parametrize("data,recs", [
    (step(1000, np.zeros(1000)) + b"\x01\x00", [3]),                 # a cut header
    (step(1000, np.zeros(1000)) + step(500, np.zeros(100)), [3]),     # cut samples: dropped, no marker
    (b"", []),                                                        # closed right after READY
])
def test_cut_input_ends_with_status_0(monkeypatch, data, recs):
    status, out, r = serve(monkeypatch, data)
    assert status == 0 and parse(out)[2] == recs and r.fed == (1000 if recs else 0)


def test_desync(monkeypatch, capsys):
    status, out, r = serve(monkeypatch, step(1000, np.zeros(1000)) + step(2**24 + 1) + b"\0" * 64)
    assert status == 1 and parse(out)[2] == [3]
    assert f"{TAG}bad step size 16777217 \u2014 protocol desync" in capsys.readouterr().err.splitlines()


def test_longest_step_is_fed_in_chunk_slices(monkeypatch):
    n = 2**24
    status, out, r = serve(monkeypatch, step(n) + np.zeros(n, "<f4").tobytes())
    assert status == 0 and r.fed == n
    feeds = [e[1] for e in r.events if e[0] == "feed"]
    assert max(feeds) == t.SPC and sum(feeds) == n


def test_random_and_mutated_step_streams(monkeypatch):
    rng = np.random.default_rng(5)
    base = step(1500, rng.standard_normal(1500)) + step(END) + step(RESET) + step(0) + step(800, [np.nan] * 800)
    for k in range(2000):
        b = bytearray(base if k % 2 else rng.integers(0, 256, int(rng.integers(0, 64)), dtype=np.uint8).tobytes())
        if k % 2:
            for _ in range(int(rng.integers(1, 5))):
                b[int(rng.integers(0, len(b)))] = int(rng.integers(0, 256))
            b = b[:int(rng.integers(0, len(b) + 1))]
        status, out, _ = serve(monkeypatch, bytes(b))
        assert status in (0, 1)
        parse(out)  # well-formed: READY, whole records, markers


# --- command line

@pytest.mark.parametrize("argv,expect", [
    (["x"], None), (["x", "render-stream"], None), (["x", "render-stream", "--engine"], None),
    (["x", "b"], ("b", None, 0)), (["x", "render-stream", "b", "c"], ("b", None, 0)),
    (["x", "--engine", "render-stream", "b"], ("b", "render-stream", 0)),
    (["x", "--threads", " +3 ", "b"], ("b", None, 3)), (["x", "b", "--threads", "-2"], ("b", None, -2)),
    (["x", "--opt=1", "", "b", "--engine", "", "--engine", "e"], ("b", "e", 0)),
])
def test_argv(monkeypatch, capsys, argv, expect):
    seen = []
    monkeypatch.setattr(t, "_run", lambda b, e, th: seen.append((b, e, th)) or 0)
    monkeypatch.setattr(t, "default_threads", lambda n, req: ("threads", n, req))
    status = t.main(argv)
    if expect is None:
        assert status == 2 and seen == []
        assert capsys.readouterr().err == (f"{TAG}usage: render_stream_tflhost render-stream <bundle> "
                                           "[--engine <dir|.engine>] [--threads N]\n")
    else:
        b, e, th = expect
        assert status == 0 and seen == [(b, e, ("threads", 1, th))]


def test_threads_not_an_integer(monkeypatch, capsys):
    monkeypatch.setattr(t, "_run", lambda *a: 0)
    with pytest.raises(ValueError):
        t.main(["x", "b", "--threads", "many"])
    assert capsys.readouterr().err == ""


# --- the real renderer, in-process and as a process

@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    d = tmp_path_factory.mktemp("tfl")
    return {
        "combined": str(t2.write_bundle(d / "c.imx", t2.bundle_members("combined"), "imx")),
        "split": str(t2.write_bundle(d / "s", t2.bundle_members("split"))),
        "refused": str(t2.write_bundle(d / "r", {"canon.bin": b""})),
    }


def speech(n, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) * 0.3 * (np.sin(np.arange(n) / 2400.0) > 0)).astype(np.float32)


def test_schedule_in_process(monkeypatch, bundles):
    paths, nm, canon = t.load_bundle(bundles["combined"])
    r = t.Renderer(t.LitertChain(paths, canon, 2))
    data = step(25600, speech(25600)) + step(18400, speech(18400, 1)) + step(RESET) + step(25600, speech(25600))
    status, out, _ = serve(monkeypatch, data, r)
    recs = parse(out, FRAME_BYTES)[2]
    assert status == 0 and recs == list(range(3, 25)) + list(range(25, 57)) + list(range(3, 25))
    t._drop_staged()


def test_process_split_bundle(bundles):
    with HostClient(bundles["split"], "--threads", "16") as host:
        host.audio(speech(44000))
        frames = host.end()
        status = host.close()
        err = host.stderr_text().splitlines()
    assert status == 0 and [i for i, _ in frames][:3] == [3, 4, 5] and len(frames) == 54 + 32
    assert frames[0][1] == frames[1][1]
    capped = max(1, t.effective_cpu_count() // 2)
    expected = [f"{TAG}warming up identity={bundles['split']} threads={t.default_threads(1, 16)} ...",
                f"{TAG}two-artifact split: base UNVERIFIED"]
    assert err[0] == expected[0] and err[1].startswith(expected[1])
    assert err[3].startswith(f"{TAG}colour-correct: NOT APPLIED")
    assert (f"{TAG}2-interpreter split: threads 16 -> {capped} (<= cores/2)" in err) == (capped != 16)
    assert err[-2].startswith(f"{TAG}ready 416x720 @20fps  model=shared-enc.tflite+identity.tflite")
    assert err[-1] == f"{TAG}stdin closed \u2014 exiting"


def test_process_refused_bundle(bundles):
    exe = Path(sys.executable).with_name("render_stream_tflhost")
    p = subprocess.run([str(exe), "render-stream", bundles["refused"]], capture_output=True, input=b"")
    err = p.stderr.decode().splitlines()
    assert p.returncode == 3 and p.stdout == b""
    assert len(err) == 2 and err[0].startswith(f"{TAG}warming up identity=") and "FATAL: canon.bin has 0 floats" in err[1]
    p = subprocess.run([str(exe)], capture_output=True, input=b"")
    assert p.returncode == 2 and p.stdout == b""


def test_speech_differs_from_silence_in_the_mouth(bundles):
    def mouth(frame):
        rgb = np.frombuffer(frame, np.uint8).reshape(720, 416, 3)
        return float(rgb[440:480, 180:236, 0].mean())
    with HostClient(bundles["combined"]) as host:
        host.audio(np.zeros(44000, np.float32))
        quiet = host.end()
        host.reset()
        host.audio(speech(44000))
        loud = host.end()
        assert host.close() == 0
    assert loud[0][0] == 3
    assert mouth(loud[40][1]) < mouth(quiet[40][1]) - 20
