"""The render host's RGB888 conversion and one steady render step, one run.

- px_to_rgb888_chunk on a 32-frame chunk, 1 and 4 threads, against NumPy
  (clip(px * 255, 0, 255).astype(uint8), transposed, LUT by np.take);
- Renderer.ready_chunks for one steady chunk against the bare interpreter
  runs of that chunk (WSOLA, encoder, tokeniser, 8 steps, decoder), with the
  tiny generated tamberline-2 model (its runs are cheap, so the overhead shows).

    .venv/bin/python -P bench/tflhost_render.py
"""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))  # -P leaves the script's folder off the path
from avatargen import tamberline2 as t2  # noqa: E402

import vantorix._tamberline2._tflhost as t  # noqa: E402
from benchlib import check_same, reps, row  # noqa: E402
from tflhost_wsola import median  # noqa: E402


def conversion():
    rng = np.random.default_rng(0)
    base = [rng.random((3, 720, 416), dtype=np.float32) * 1.2 - 0.1 for _ in range(32)]
    lut = np.tile((255 - np.arange(256)).astype(np.uint8), (3, 1))
    cc, _ = t.parse_color_correct({"lut": lut.tolist()})

    def numpy_chunk():
        out = np.empty((32, 720, 416, 3), np.uint8)
        for i, f in enumerate(base):
            u = np.clip(f * 255, 0, 255).astype(np.uint8).transpose(1, 2, 0)
            for c in range(3):
                out[i, :, :, c] = np.take(lut[c], u[:, :, c])
        return out

    ref = numpy_chunk()
    ns = median(numpy_chunk, 5)
    # The 4-thread rows run against NumPy on one: CPU seconds of both sides
    # go beside the wall times.
    ncpu = median(numpy_chunk, 5, time.process_time)
    t.px_to_rgb888_chunk([f.copy() for f in base[:4]], cc, 4)  # the pool exists before timing
    for threads in (1, 4):
        # The fast path consumes its frames: every repetition gets fresh copies, made outside the timing.
        times, cpu = [], []
        for _ in range(reps(7)):
            frames = [f.copy() for f in base]
            t0, c0 = time.perf_counter(), time.process_time()
            out = t.px_to_rgb888_chunk(frames, cc, threads)
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
            check_same(f"px_to_rgb888_chunk, {threads} thread(s), against NumPy", out, ref)
        s = float(np.median(times))
        print(f"px_to_rgb888_chunk 32 frames, {threads} thread(s): {s * 1e3:.1f} ms; NumPy {ns * 1e3:.1f} ms; "
              f"ratio {ns / s:.1f}x")
        row(f"px_to_rgb888_chunk, 32 frames, {threads} thread(s)", s, ns, "NumPy (1 thread)",
            float(np.median(cpu)), ncpu)


def render_step():
    d = Path(tempfile.mkdtemp())
    (d / "m.tflite").write_bytes(t2.combined_model())
    chain = t.LitertChain(str(d / "m.tflite"), t2.canon().reshape(-1), 4)
    audio = (np.random.default_rng(1).standard_normal(69600) * 0.3).astype(np.float32)

    def steady():
        r = t.Renderer(chain)
        r.feed(audio[:44000])
        r.ready_chunks()
        r.feed(audio[44000:])
        t0 = time.perf_counter()
        r.ready_chunks()  # chunk 2: one steady chunk
        return time.perf_counter() - t0

    def bare():
        h = chain.new_hist()
        w = audio[25600:69600].copy()
        t0 = time.perf_counter()
        tempo = t.tempo_wsola(w) * 3
        tok = chain.tok(args_0=chain.enc(args_0=tempo.reshape(1, -1))["output_0"])["output_0"].reshape(14, 16, 384)
        lats = []
        for i in range(8):
            lat = chain.step(args_0=h, args_1=tok[6 + i].reshape(1, 16, 384))["output_0"].reshape(16, 90, 52)
            lats.append(lat)
        xs, n = t.build_dec_inputs(lats, 8, lats[0])
        for i in range(0, n, 16):
            chain.dec16(args_0=xs[i:i + 16])
        return time.perf_counter() - t0

    ours = float(np.median([steady() for _ in range(reps(7))]))
    theirs = float(np.median([bare() for _ in range(reps(7))]))
    print(f"one steady chunk: renderer {ours * 1e3:.1f} ms, bare interpreter runs {theirs * 1e3:.1f} ms, "
          f"overhead {(ours - theirs) * 1e3:.1f} ms (conversion and history included)")


if __name__ == "__main__":
    conversion()
    render_step()
