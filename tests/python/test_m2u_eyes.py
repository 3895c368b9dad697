"""vantorix._m2u.host: the AR(2) noise track of the eye-event process,
against the NumPy formulation in m2u_ref."""
import numpy as np
import pytest

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import host

RES = {"ar": [{"a1": 1.6, "a2": -0.7, "sig": 0.1}, {"a1": 0.5, "a2": 0.2, "sig": 1.0},
              {"a1": 0.9, "a2": 0.0, "sig": 0}], "other": 1}


def test_rows_against_numpy():
    mine, theirs = host.AR2Noise(RES, 12345), ref.AR2Noise(RES, 12345)
    assert list(vars(mine)) == ["ar", "rng", "state", "buf", "b0"] and host.AR2Noise.BLOCK == 1024
    for t0, t1 in [(0, 10), (5, 1500), (1500, 1500), (3000, 5200), (9000, 9100), (9100, 9000), (9500, 12000)]:
        assert_bits(mine.rows(t0, t1), theirs.rows(t0, t1))
        assert mine.b0 == theirs.b0 and len(mine.buf) == len(theirs.buf)
    assert not mine.rows(9500, 9600)[:, 2].any()  # sig 0 stays exactly zero
    assert host.AR2Noise.__init__.__doc__ == "__init__(self, res, seed)"
    assert host.AR2Noise.rows.__doc__ == "rows(self, t0, t1)"


def test_one_call_equals_three_and_growth():
    a, b = host.AR2Noise(RES, 7), host.AR2Noise(RES, 7)
    whole = a.rows(0, 3000)
    parts = np.concatenate([b.rows(0, 1000), b.rows(1000, 2000), b.rows(2000, 3000)])
    assert_bits(whole, parts)
    c = host.AR2Noise(RES, 7)
    c.rows(0, 1)
    assert len(c.buf) == 1024
    c.rows(0, 1025)
    assert len(c.buf) == 2048


def test_release():
    n = host.AR2Noise(RES, 1)
    n.rows(4096, 4097)
    assert n.b0 == 0
    n.rows(0, 1)
    n.rows(5000, 5001)
    assert n.b0 == 5000
    with pytest.raises(IndexError, match="AR2Noise: rows already released"):
        n.rows(4999, 5000)
    with pytest.raises(IndexError, match="AR2Noise: rows already released"):
        host.AR2Noise(RES, 1).rows(-1, 3)


def test_seeds():
    s = 987654
    assert_bits(host.AR2Noise(RES, s).rows(0, 50), host.AR2Noise(RES, s + 2 ** 32).rows(0, 50))
    assert_bits(host.AR2Noise(RES, -1).rows(0, 50), host.AR2Noise(RES, 4294967295).rows(0, 50))
    assert not np.array_equal(host.AR2Noise(RES, 1).rows(0, 50), host.AR2Noise(RES, 2).rows(0, 50))
    assert host.AR2Noise({"ar": []}, 3).rows(10, 20).shape == (10, 0)
    with pytest.raises(TypeError):
        host.AR2Noise(RES, 1.5)
    with pytest.raises(KeyError):
        host.AR2Noise({"ar": [{"a1": 1, "a2": 0}]}, 1)


def test_reversed_range_and_copies():
    n, fresh = host.AR2Noise(RES, 5), host.AR2Noise(RES, 5)
    assert n.rows(3000, 10).shape == (0, 3)
    assert n.b0 == 0 and len(n.buf) == 3072   # grown to its start, nothing mislabelled
    assert_bits(n.rows(2000, 3100), fresh.rows(2000, 3100))
    out = n.rows(100, 110)
    out[:] = 99.0
    assert_bits(n.rows(100, 110), fresh.rows(100, 110))
