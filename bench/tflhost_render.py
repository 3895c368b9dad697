"""The render host's RGB888 conversion and one steady render step, one run.

- px_to_rgb888_chunk on a 32-frame chunk, 1 and 4 threads, without a colour
  table, with a gain-and-bias table and with a curve, against NumPy
  (clip(px * 255, 0, 255).astype(uint8), transposed, table by np.take), on
  the kernel copy this CPU picks and on AVX2 (switched in this process with
  _rgb888_target), taking turns within each repetition;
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


def _tables():
    """The colour tables the conversion rows run with: none; gain and bias,
    which the AVX2 copy computes as a formula; a gamma-like curve, which it
    looks up."""
    v = np.arange(256, dtype=np.float32)
    gain_bias = np.stack([np.clip(v * np.float32(g) + np.float32(b), 0, 255).astype(np.uint8)
                          for g, b in ((1.1, -12.5), (0.92, 8.0), (0.8, 20.0))])
    curve = np.stack([(255 * (np.arange(256) / 255) ** g + 0.5).astype(np.uint8) for g in (0.6, 0.75, 0.9)])
    return {"no table": None, "formula table": gain_bias, "curve table": curve}


def conversion():
    rng = np.random.default_rng(0)
    base = [rng.random((3, 720, 416), dtype=np.float32) * 1.2 - 0.1 for _ in range(32)]
    dispatched = t._rgb888_target()
    # The copy this CPU picks, and AVX2 beside it when that is another one.
    copies = [dispatched] + [c for c in ("AVX2",) if c != dispatched and _has_copy(c)]
    t.px_to_rgb888_chunk([f.copy() for f in base[:4]], None, 4)  # the pool exists before timing
    try:
        for what, lut in _tables().items():
            cc = None if lut is None else t.parse_color_correct({"lut": lut.tolist()})[0]

            def numpy_chunk():
                out = np.empty((32, 720, 416, 3), np.uint8)
                for i, f in enumerate(base):
                    u = np.clip(f * 255, 0, 255).astype(np.uint8).transpose(1, 2, 0)
                    if lut is None:
                        out[i] = u
                    else:
                        for c in range(3):
                            out[i, :, :, c] = np.take(lut[c], u[:, :, c])
                return out

            ref = numpy_chunk()
            ns = median(numpy_chunk, 5)
            # The 4-thread rows run against NumPy on one: CPU seconds of both
            # sides go beside the wall times.
            ncpu = median(numpy_chunk, 5, time.process_time)
            for threads in (1, 4):
                # The copies take turns within each repetition. The fast path
                # consumes its frames: every run gets fresh copies, made
                # outside the timing.
                times = {c: [] for c in copies}
                cpu = {c: [] for c in copies}
                for _ in range(reps(7)):
                    for copy in copies:
                        t._rgb888_target(copy)
                        frames = [f.copy() for f in base]
                        t0, c0 = time.perf_counter(), time.process_time()
                        out = t.px_to_rgb888_chunk(frames, cc, threads)
                        times[copy].append(time.perf_counter() - t0)
                        cpu[copy].append(time.process_time() - c0)
                        check_same(f"px_to_rgb888_chunk, {copy}, {what}, {threads} thread(s), against NumPy", out, ref)
                for copy in copies:
                    s = float(np.median(times[copy]))
                    label = f"px_to_rgb888_chunk {copy}, 32 frames, {what}, {threads} thread(s)"
                    print(f"{label}: {s * 1e3:.1f} ms; NumPy {ns * 1e3:.1f} ms; ratio {ns / s:.1f}x")
                    row(label, s, ns, "NumPy (1 thread)", float(np.median(cpu[copy])), ncpu)
    finally:
        t._rgb888_target("auto")


def _has_copy(name):
    was = t._rgb888_target()
    try:
        t._rgb888_target(name)
        return True
    except ValueError:
        return False
    finally:
        t._rgb888_target(was)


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
