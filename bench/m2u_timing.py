"""Timing helpers of the m2u benchmark scripts."""
import timeit

from benchlib import check_same, reps, row


def best(fn, number):
    """The fastest of seven runs of `number` calls, per call, in seconds."""
    return min(timeit.repeat(fn, number=reps(number), repeat=reps(7))) / reps(number)


def report(cases, unit="us"):
    """Checks, then prints native and NumPy times of (name, native, numpy,
    calls[, atol]) cases and their ratio. Each case's two results must be
    equal (within atol where the case gives one) before either is timed."""
    scale = {"us": 1e6, "ms": 1e3}[unit]
    for name, mine, theirs, _, *tol in cases:
        check_same(name, mine(), theirs(), *tol)
    print(f"{'case':32s} {'native ' + unit:>10s} {'numpy ' + unit:>10s} {'numpy/native':>13s}")
    for name, mine, theirs, n, *_ in cases:
        a, b = best(mine, n), best(theirs, n)
        print(f"{name:32s} {a * scale:10.2f} {b * scale:10.2f} {b / a:13.2f}")
        row(name, a, b, "NumPy")
