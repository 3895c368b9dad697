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


def _same(a, b):
    assert list(vars(a)) == list(vars(b))
    for k, v in vars(b).items():
        g = getattr(a, k)
        if isinstance(v, np.ndarray):
            assert_bits(g, v)
        elif k == "knots":
            for (e1, p1), (e2, p2) in zip(g, v):
                assert_bits(e1, e2)
                assert_bits(p1, p2)
        else:
            assert g == v and type(g) is type(v), k


def test_eye_map():
    e = np.array([[0.1, 0.12], [0.3, 0.3005], [0.25, 0.5], [0.9, 0.6], [0.95, 0.6002]])
    P = np.linspace(0, 1, 5)
    f = np.array([-0.5, 0.0, 0.2, 0.5, 1.0, 1.7])
    for a_ref in (0.73, 0.05, 2.0):
        mine, theirs = host.EyeMap(e, P, a_ref), ref.EyeMap(e, P, a_ref)
        _same(mine, theirs)
        assert_bits(mine.key(f), theirs.key(f))
    m = host.EyeMap(e, P)
    assert m.A == [0.73, 0.6002] and m.rest == [0.1, 0.12]
    assert m.key([]).shape == (0, 2)
    assert_bits(m.key([-1.0]), m.key([0.0]))
    flat = host.EyeMap(np.array([[0.0, 0.0], [0.0005, 0.1], [0.001, 0.2], [0.0015, 0.3]]), np.arange(4.0))
    assert not flat.key([0.0, 0.5, 1.0])[:, 0].any()
    single = host.EyeMap([[0.2, 0.3]], [0.5])
    assert not single.key([0.3]).any()
    with pytest.raises(IndexError):
        host.EyeMap(np.ones((3, 1)), np.arange(3.0))
    with pytest.raises(IndexError):
        host.EyeMap(e, np.arange(4.0))


def test_xcal():
    x = host.XCal([2, 2], [0, 0.5, 1])
    _same(x, ref.XCal([2, 2], [0, 0.5, 1]))
    assert x.b.tolist() == [0, 2, 2] and x.s.tolist() == [0, 1.5, 2]
    assert np.allclose(x.keys(np.array([[0.5, 0.5]])), [[1 / 3, 2 / 3]])
    rng = np.random.default_rng(3)
    kfl = rng.uniform(-0.2, 1.2, (50, 2))
    for m, P in [([2, 2], [0, 0.5, 1]), ([0.5, 1.5, 3.1], [0.0, 0.2, 0.7, 0.9]), ([], [0.4]),
                 ([1.0, 1.0 + 1e-12, 3], [0, 1, 2, 3])]:
        a, b = host.XCal(m, P), ref.XCal(m, P)
        _same(a, b)
        assert_bits(a.keys(kfl), b.keys(kfl))
        assert_bits(a.lev(kfl[:, 0]), b.lev(kfl[:, 0]))
        assert_bits(a.par(np.float64(1.5)), b.par(np.float64(1.5)))
    one = host.XCal([], [0.4])
    assert one.keys(np.array([[0.1, 0.9]])).tolist() == [[0.4, 0.4]]
    for m in ([[1.0, 2.0]], [1.0, np.nan], [1.0, np.inf], None, [1.0]):
        with pytest.raises(ValueError) as e:
            host.XCal(m, [0, 0.5, 1])
        assert str(e.value) == "xcal_m must hold 2 finite floats"
    with pytest.raises(IndexError):
        x.keys(np.ones(4))
