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


def tree(root):
    """Every file under `root`, by path, with its bytes (a symbolic link as
    the text it points to), to show that nothing there changed."""
    from pathlib import Path
    out = {}
    for p in sorted(Path(root).rglob("*")):
        if p.is_symlink():
            out[str(p)] = "-> " + os.readlink(p)
        elif p.is_file():
            out[str(p)] = p.read_bytes()
    return out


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


# The peak a refused hostile input may reach; the child's address space is
# capped well above an honest reader's need (not under a sanitizer, whose
# shadow memory needs the room).
HOSTILE_PEAK_BYTES = 256 << 20
_HOSTILE_AS_BYTES = 1 << 30

_HOSTILE_PRELUDE = """
import json, os, resource, sys
if not os.environ.get("VANTORIX_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))

def report(error):
    # This image's high-water mark (ru_maxrss would carry the parent's over
    # the fork and exec).
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    print(json.dumps({{"error": type(error).__name__, "text": str(error), "peak": peak}}))
"""


def run_hostile(call, tmp, env=None, timeout=60):
    """Runs the statement `call` in a fresh interpreter whose temporary
    folder is `tmp` (and OpenBLAS on one thread); returns the class name and
    text of what it raised and its peak resident bytes. Raises when `call`
    returns, and fails the test when it blocks past `timeout` seconds."""
    code = _HOSTILE_PRELUDE.format(cap=_HOSTILE_AS_BYTES) + textwrap.dedent(f"""
        try:
            {call}
        except BaseException as e:
            report(e)
        else:
            print(json.dumps({{"error": None}}))
        """)
    full = {"TMPDIR": str(tmp), "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", **(env or {})}
    out = run_python(code, env=full, timeout=timeout)
    import json
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["error"] is not None, f"{call} was accepted"
    return result["error"], result["text"], result["peak"]
