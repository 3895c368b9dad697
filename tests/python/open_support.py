"""Helpers shared by the tests of vantorix._open: WAV fixtures, a fresh
interpreter on the installed package, and the check that a refusal shows no
chained cause."""
import os
import subprocess
import sys
import textwrap
import wave


def write_wav(path, samples, rate=16000, channels=1):
    """A 16-bit PCM WAV of the given int16 sample values (interleaved)."""
    import numpy as np
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())
    return path


def ramp(n):
    """n int16 samples that differ from one another, for exact comparisons."""
    import numpy as np
    return ((np.arange(n) * 37) % 20000 - 10000).astype(np.int16)


def run_python(code, env=None, check=True, timeout=120):
    """Runs `code` in a fresh interpreter on the installed package."""
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=full, capture_output=True,
                          text=True, check=check, timeout=timeout)


def assert_unchained(err):
    """The error shows no cause and no context (raised outside any handler,
    or as `raise ... from None`)."""
    assert err.__cause__ is None
    assert err.__context__ is None or err.__suppress_context__ is True
