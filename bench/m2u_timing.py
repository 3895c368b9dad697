"""Timing helpers of the m2u benchmark scripts."""
import timeit


def best(fn, number):
    """The fastest of seven runs of `number` calls, per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def report(cases, unit="us"):
    """Prints native and NumPy times of (name, native, numpy, calls) cases and their ratio."""
    scale = {"us": 1e6, "ms": 1e3}[unit]
    print(f"{'case':32s} {'native ' + unit:>10s} {'numpy ' + unit:>10s} {'numpy/native':>13s}")
    for name, mine, theirs, n in cases:
        a, b = best(mine, n), best(theirs, n)
        print(f"{name:32s} {a * scale:10.2f} {b * scale:10.2f} {b / a:13.2f}")
