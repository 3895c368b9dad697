"""What the Python benchmarks share: the output check they run before timing,
the repetition count of a smoke run, and the rows of tools/bench.sh's ratio
table."""
import json
import os
import sys

import numpy as np

# ZO_BENCH_SMOKE (set and not "0"): run every case once, only to show that
# it still runs and checks.
SMOKE = os.environ.get("ZO_BENCH_SMOKE", "0") not in ("", "0")


def reps(n):
    """n repetitions, or 1 in a smoke run."""
    return 1 if SMOKE else n


def _differs(a, b, atol):
    if isinstance(a, (tuple, list)) or isinstance(b, (tuple, list)):
        if not isinstance(a, (tuple, list)) or not isinstance(b, (tuple, list)) or len(a) != len(b):
            return "different structure"
        for i, (x, y) in enumerate(zip(a, b)):
            why = _differs(x, y, atol)
            if why:
                return f"item {i}: {why}"
        return None
    if a is None or b is None:
        return None if a is b else "one side returned nothing"
    x, y = np.asarray(a), np.asarray(b)
    if x.shape != y.shape:
        return f"shapes {x.shape} and {y.shape}"
    if x.dtype.kind in "fc" or y.dtype.kind in "fc":
        x, y = x.astype(np.float64), y.astype(np.float64)
        same = np.isclose(x, y, rtol=0, atol=atol, equal_nan=True) if atol else \
            (x == y) | (np.isnan(x) & np.isnan(y))
        if not same.all():
            worst = np.nanmax(np.where(same, 0, np.abs(x - y)))
            return f"{int((~same).sum())} values differ, max |diff| {worst:g} (allowed {atol:g})"
        return None
    if not np.array_equal(x, y):
        return f"{int((x != y).sum())} values differ"
    return None


def check_same(what, ours, theirs, atol=0.0):
    """Ends the run with exit status 1 when ours and theirs (arrays, numbers,
    or tuples and lists of them) differ: in any value with atol 0 (NaN
    matching NaN), else by more than atol anywhere."""
    why = _differs(ours, theirs, atol)
    if why:
        print(f"output differs: {what}: {why}", file=sys.stderr)
        sys.exit(1)


def row(name, ours_s, reference_s, reference, ours_cpu_s=None, reference_cpu_s=None):
    """Hands one comparison (seconds per run of each side; CPU seconds where
    the two sides run on different numbers of threads) to the ratio table:
    appended as a JSON line to $ZO_BENCH_ROWS when that is set."""
    path = os.environ.get("ZO_BENCH_ROWS")
    if not path:
        return
    r = {"name": name, "ours": ours_s, "reference": reference_s, "reference_name": reference}
    if ours_cpu_s is not None:
        r["ours_cpu"], r["reference_cpu"] = ours_cpu_s, reference_cpu_s
    with open(path, "a") as f:
        f.write(json.dumps(r) + "\n")
