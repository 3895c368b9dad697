"""Reads what tools/bench.sh collected from one run of the benchmarks and
prints the ratio table: benchmark, ours, reference, reference/ours (above 1:
ours is faster). Exits non-zero when a benchmark row stopped with an error
(an output check that failed, a set-up that failed), or when a comparison
below found none of its rows, so that a renamed benchmark cannot drop out of
the table unnoticed.

usage: bench_table.py OUT_DIR [PROGRAM ...]
  OUT_DIR holds, per C++ program, NAME.json (--benchmark_out) and
  NAME.stdout (--benchmark_format=json: the programs that run themselves
  again in child processes print one document per child there), and
  python_rows.jsonl, the rows the Python benchmarks handed over. PROGRAM
  names the C++ programs that ran: only their comparisons are expected."""
import json
import math
import re
import sys
from pathlib import Path

# Comparisons of the C++ programs: (program, ours, reference, what the
# reference is). ours is a regular expression over the row names (without the
# aggregate suffix); its groups fill {0}, {1}... of the reference's name.
# Rows with repetitions are compared by their median. A comparison with
# counters (ours and reference in milliseconds per frame, or frames per second
# for "fps:" counters) names the row and the two counters instead; "cpu:"
# adds two CPU-time counters (ms), "cores:" two busy-core counters and
# "bound:" one speed-up counter to the row's note.
PAIRS = [
    ("bench_paste", r"BM_ZoPaste/(frame:\d/threads:\d+)/real_time", "BM_OpenCvPaste/{0}/real_time", "OpenCV"),
    ("bench_paste", r"BM_ZoPaste/(frame:\d/threads:\d+)/real_time", "BM_PasteStream/{0}/real_time",
     "roofline: its traffic streamed"),
    ("bench_yuv420", r"yuv420_engine_dispatched/(\d+/\d+)", "yuv420_swscale/{0}", "libswscale"),
    ("bench_yuv420", r"yuv420_engine_dispatched/(\d+/\d+)", "yuv420_swscale_exact/{0}", "libswscale, exact"),
    ("bench_int8_conv", r"Int8ConvVNNI/(\w+)/threads:(\d+)/repeats:\d+/real_time",
     "OrtConvInteger/{0}/threads:{1}/repeats:\\d+/real_time", "ORT ConvInteger (like-for-like)"),
    ("bench_int8_conv", r"Int8ConvVNNI/(\w+)/threads:(\d+)/repeats:\d+/real_time",
     "OrtQLinearConv/{0}/threads:{1}/repeats:\\d+/real_time", "ORT QLinearConv (yardstick)"),
    ("bench_int8_conv", r"Int8ConvVNNI/(\w+)/threads:(\d+)/repeats:\d+/real_time",
     "MemoryStream/{0}/threads:{1}/repeats:\\d+/real_time", "roofline: its traffic streamed"),
    ("bench_gridsample", r"GridSampleFast/(\w+)/threads:(\d)/repeats:\d+/real_time",
     "OrtGridSample/{0}/threads:{1}/repeats:\\d+/real_time", "ORT GridSample"),
    ("bench_rgb888", r"Rgb888Frame/(?!scalar/|SCALAR/)(\w+)/(plain|formula|table)", "Rgb888Frame/scalar/{1}",
     "scalar form"),
    ("bench_teeth_head", r"HeadForward_(\w+)", "OrtSession_{0}", "ORT session"),
    ("bench_teeth_retrieve", r"Retrieve_(1Thread)", "NumpyShortlist", "NumPy shortlist"),
    ("bench_director", r"BM_RendererHoisted/(\d)/process_time/real_time", "BM_PlainSession/{0}/process_time/real_time",
     "ORT plain session"),
    ("bench_director", r"BM_EngineFrame/(\d)/real_time", "counters:paste_rgba_ms,copy_paste_widen_ms",
     "whole-frame copy, paste, widen"),
    ("bench_identity", r"BM_halfToFloatRow", "BM_opencvConvertTo", "OpenCV convertTo"),
    ("bench_lip_map", r"BM_RenderMask", "BM_OpenCvMask/1", "OpenCV, same box"),
    ("bench_jpeg", r"BM_TurboFromMemory/(\d+/\d+)", "BM_StbFromMemory/{0}", "stb_image"),
    ("bench_graph", r"BM_Sha256Zo/(\d+)", "BM_Sha256OpenSsl/{0}", "OpenSSL"),
    ("bench_plugin", r"Rgb24/plugin/(\d+)", "Rgb24/swscale/{0}", "libswscale"),
    ("bench_pool", r"BM_PoolEmpty/repeats:(\d+)/real_time/(workers:\d+)", "BM_TbbEmpty/repeats:{0}/real_time/{1}",
     "oneTBB parallel_for"),
    ("bench_pool", r"BM_PoolSmall/repeats:(\d+)/real_time/(workers:\d+)", "BM_TbbSmall/repeats:{0}/real_time/{1}",
     "oneTBB parallel_for"),
    ("bench_motion", r"BM_LogMelBlock", "BM_LogMelBlockNumpy/iterations:1/manual_time", "NumPy"),
    ("bench_a2x", r"A2xStream/(\w+/\w+/threads:\d)", "BareOrt/{0}", "bare ORT runs"),
    ("bench_cone_warp", r"BM_OrtPerFrameGraph/(\d)", "BM_OrtWholeDirector/{0}", "ORT whole director"),
    ("bench_stream", r"BM_StreamVsLoop/threads:(\d)/iterations:\d+/repeats:\d+/manual_time",
     "counters:stream_ms,loop_ms;cpu:stream_cpu_ms,loop_cpu_ms", "serial loop"),
    ("bench_utt_soak", r"BM_SessionVsLoop/threads:(\d)/paste:(\d)/iterations:1/real_time",
     "counters:fps:chunks_fps,loop_fps;cores:chunks_cores,loop_cores;bound:x_bound", "serial loop"),
]

# Thread scaling of the parallel kernels against their roofline rows:
# (program, ours with groups (case, threads), then ours', the stream row's
# and the reference's names as templates over those groups). The scaling table gives, per
# case, each side's time at 1 thread over its time at the highest count, and
# ours' share of the stream's bandwidth (stream time / our time) at both.
SCALING = [
    ("bench_int8_conv", r"Int8ConvVNNI/(\w+)/threads:(\d+)/repeats:\d+/real_time",
     "Int8ConvVNNI/{0}/threads:{1}/repeats:\\d+/real_time", "MemoryStream/{0}/threads:{1}/repeats:\\d+/real_time",
     "OrtConvInteger/{0}/threads:{1}/repeats:\\d+/real_time"),
    ("bench_paste", r"BM_ZoPaste/(frame:\d)/threads:(\d+)/real_time", "BM_ZoPaste/{0}/threads:{1}/real_time",
     "BM_PasteStream/{0}/threads:{1}/real_time", "BM_OpenCvPaste/{0}/threads:{1}/real_time"),
]

AGGREGATE = re.compile(r"_(mean|median|stddev|cv|min)$")


def load_runs(out, program):
    """Every benchmark entry the program reported, by run name: its file and
    the JSON documents among its standard output."""
    docs = []
    path = out / f"{program}.json"
    if path.exists() and path.stat().st_size:
        try:
            docs.append(json.loads(path.read_text()))
        except json.JSONDecodeError:
            pass
    text = (out / f"{program}.stdout").read_text() if (out / f"{program}.stdout").exists() else ""
    dec = json.JSONDecoder()
    for m in re.finditer(r"^\{", text, re.M):
        try:
            doc, _ = dec.raw_decode(text, m.start())
        except json.JSONDecodeError:
            continue
        if isinstance(doc, dict) and "benchmarks" in doc:
            docs.append(doc)
    runs = {}
    for doc in docs:
        for b in doc["benchmarks"]:
            # A label such as "workers:4" tells apart the same row run by
            # child processes in different settings.
            if re.fullmatch(r"\w+:\d+", b.get("label", "")):
                b = dict(b, name=f"{b['name']}/{b['label']}", run_name=f"{b.get('run_name', b['name'])}/{b['label']}")
            runs.setdefault(b["name"], b)
    return runs


def seconds(b, key="real_time"):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b[key] * scale


def time_of(runs, name_re):
    """Seconds of the row matching name_re: the median of its repetitions,
    else the single run; None when absent."""
    rx = re.compile(name_re + "$")
    med = [b for n, b in runs.items() if b.get("aggregate_name") == "median" and rx.match(b.get("run_name", n))]
    if med:
        return seconds(med[0]), med[0]
    one = [b for n, b in runs.items() if b.get("run_type") == "iteration" and rx.match(b.get("run_name", n))
           and not b.get("error_occurred")]
    if one:
        v = sorted(seconds(b) for b in one)
        return v[len(v) // 2], one[0]
    return None, None


def errors(runs):
    return [(n, b.get("error_message", "")) for n, b in runs.items()
            if b.get("error_occurred") and not b.get("error_message", "").startswith("skipped:")]


def fmt(s):
    if s is None or not math.isfinite(s):
        return "-"
    for unit, k in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= k:
            return f"{s / k:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def compare_rows(runs, ours_re, ref_tmpl):
    """(label, ours s, reference s, cpu note) for each row matching ours_re."""
    names = sorted({b.get("run_name", AGGREGATE.sub("", n)) for n, b in runs.items()})
    seen, rows = set(), []
    for name in names:
        m = re.fullmatch(ours_re, name)
        if not m or m.group(0) in seen:
            continue
        seen.add(m.group(0))
        if ref_tmpl.startswith("counters:"):
            _, b = time_of(runs, re.escape(name))
            if b is None:
                continue
            fields = dict(part.split(":", 1) for part in ref_tmpl.split(";"))
            wall = fields["counters"]
            if wall.startswith("fps:"):
                a, r = wall[4:].split(",")
                ours, ref = 1 / b[a], 1 / b[r]
            else:
                a, r = wall.split(",")
                ours, ref = b[a] * 1e-3, b[r] * 1e-3
            cpu = ""
            if "cpu" in fields:
                a, r = fields["cpu"].split(",")
                cpu = f"CPU {fmt(b[a] * 1e-3)} / {fmt(b[r] * 1e-3)}"
            if "cores" in fields:
                a, r = fields["cores"].split(",")
                cpu = f"cores {b[a]:.1f} / {b[r]:.1f}"
            if "bound" in fields:
                cpu += f", overlap bound x{b[fields['bound']]:.2f}"
            rows.append((name, ours, ref, cpu))
            continue
        ours, b = time_of(runs, re.escape(name))
        ref, rb = time_of(runs, ref_tmpl.format(*[re.escape(g) for g in m.groups()]))
        cpu = ""
        if b is not None and rb is not None and "/process_time" in name:
            # Rows measured with the whole process's CPU time carry it as cpu_time.
            cpu = f"CPU {fmt(seconds(b, 'cpu_time'))} / {fmt(seconds(rb, 'cpu_time'))}"
        rows.append((name, ours, ref, cpu))
    return rows


def scaling_rows(runs, ours_re, ours_tmpl, stream_tmpl, ref_tmpl):
    """(case, threads T, ours at 1 and T, stream at 1 and T, reference at 1
    and T) for each case with rows at 1 thread and at more."""
    names = sorted({b.get("run_name", AGGREGATE.sub("", n)) for n, b in runs.items()})
    cases = {}
    for name in names:
        m = re.fullmatch(ours_re, name)
        if m:
            cases.setdefault(m.group(1), set()).add(int(m.group(2)))
    rows = []
    for case, counts in sorted(cases.items()):
        if 1 not in counts or max(counts) < 2:
            continue
        t = max(counts)
        times = []
        for tmpl in (ours_tmpl, stream_tmpl, ref_tmpl):
            for n in (1, t):
                times.append(time_of(runs, tmpl.format(re.escape(case), n))[0])
        rows.append((case, t, *times))
    return rows


def ratio(a, b):
    return a / b if a and b else float("nan")


def print_scaling(out, ran):
    rows = []
    for program, *templates in SCALING:
        if program in ran:
            for row in scaling_rows(load_runs(out, program), *templates):
                rows.append((program[6:], *row))
    if not rows:
        return
    print(f"\n{'thread scaling':28s}  {'ours 1':>9s}  {'ours T':>9s}  {'T/1 ours':>8s}  {'stream':>8s}  "
          f"{'reference':>9s}  {'share 1':>7s}  {'share T':>7s}")
    for program, case, t, o1, ot, s1, st, r1, rt in rows:
        print(f"{program + ': ' + case + ' T=' + str(t):28s}  {fmt(o1):>9s}  {fmt(ot):>9s}  {ratio(o1, ot):8.2f}  "
              f"{ratio(s1, st):8.2f}  {ratio(r1, rt):9.2f}  {ratio(s1, o1):7.1%}  {ratio(st, ot):7.1%}")
    print("(T/1: time at 1 thread over time at T, for ours, its traffic streamed and the reference; "
          "share: stream time / our time, the fraction of the stream's bandwidth ours moves its bytes at)")


def main():
    out = Path(sys.argv[1])
    ran = set(sys.argv[2:])
    table, problems = [], []
    for program in sorted(ran):
        runs = load_runs(out, program)
        for name, msg in errors(runs):
            problems.append(f"{program}: {name}: {msg}")
    for program, ours_re, ref_tmpl, what in PAIRS:
        if program not in ran:
            continue
        runs = load_runs(out, program)
        rows = compare_rows(runs, ours_re, ref_tmpl)
        if not rows:
            problems.append(f"{program}: no rows matching {ours_re} (against {what})")
        for name, ours, ref, cpu in rows:
            table.append((f"{program[6:]}: {name}", ours, ref, what, cpu))
    rows_file = out / "python_rows.jsonl"
    if rows_file.exists():
        for line in rows_file.read_text().splitlines():
            r = json.loads(line)
            cpu = ""
            if "ours_cpu" in r:
                cpu = f"CPU {fmt(r['ours_cpu'])} / {fmt(r['reference_cpu'])}"
            table.append((r["name"], r["ours"], r["reference"], r["reference_name"], cpu))

    w = max([len(t[0]) for t in table] + [9])
    print(f"\n{'benchmark':{w}s}  {'ours':>10s}  {'reference':>10s}  {'ref/ours':>8s}  reference (CPU ours / ref)")
    for name, ours, ref, what, cpu in table:
        ratio = ref / ours if ours and ref else float("nan")
        print(f"{name:{w}s}  {fmt(ours):>10s}  {fmt(ref):>10s}  {ratio:8.2f}  {what}{'  ' + cpu if cpu else ''}")
    print_scaling(out, ran)
    if problems:
        print("\nFAILED:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
