"""vantorix._m2u.host: the eye-event process (M3COpen) and its calibrated
variant (M3XBOpen), against the NumPy formulation in m2u_ref. Each side gets
its own key map and noise track, built from the same arrays."""
from types import SimpleNamespace

import numpy as np
import pytest

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import host

NX = 12                                   # frames of a closure profile
EYE4 = np.array([33, 34, 35, 39, 40, 41, 45, 46, 47, 48, 49, 50])
P = np.linspace(0.0, 1.0, 5)              # eye-state values
E_IMG = np.stack([np.linspace(0.1, 0.8, 5), np.linspace(0.12, 0.78, 5)], 1)
D_KNOTS = np.random.default_rng(4).normal(0, 0.1, (4, 12))
C_KNOTS = np.array([0.0, 0.3, 0.6, 1.0])
AW = [(-4, 0), (0, 3), (2, 8)]
FEAT = 3                                  # fp columns + fe
STATE = ["g", "emap", "P", "d", "c", "shift", "ehyst", "noise", "rng", "pool_f", "pool_s", "NX", "B", "V", "aw",
         "amin", "f", "fb", "on", "n_on", "last", "th", "keep_onsets", "cs_last", "cs", "cb", "pend", "n", "done",
         "prev"]


def params(n_lib=20, seed=0, **over):
    r = np.random.default_rng(seed)
    lib = np.sin(np.pi * np.linspace(0, 1, NX))[None] * r.uniform(0.3, 1.0, (n_lib, 1))
    L = 26 + FEAT * len(over.get("aw", AW))
    g = dict(w=r.normal(0, 0.3, L), b=-2.0, mu_x=r.normal(0, 0.1, L), sd_x=r.uniform(0.5, 1.5, L), lib=lib,
             pre=r.uniform(0, 0.3, n_lib), flut=np.arange(n_lib) % 3 == 0, q=0.3, k=150,
             u=np.full(12, 0.01), REF=5, aw=AW,
             res={"ar": [{"a1": 1.2, "a2": -0.4, "sig": 0.05}, {"a1": 0.5, "a2": 0.1, "sig": 0.02}],
                  "B": r.normal(0, 0.1, (3, 12)), "V": r.normal(0, 1.0, (2, 12))})
    g.update(over)
    return SimpleNamespace(**g)


def pair(g, seed=11, shift=0.1, cls="M3COpen", emap=None, **kw):
    """The same process on both sides: (native, formulation)."""
    out = []
    for mod in (host, ref):
        em = emap if emap is not None else mod.EyeMap(E_IMG, P)
        out.append(getattr(mod, cls)(g, em, P, D_KNOTS, C_KNOTS, seed, shift, mod.AR2Noise(g.res, 5), **kw))
    return out


def block(r, k):
    return r.normal(0, 1, (k, 69)), r.normal(0, 1, (k, FEAT - 1)), r.uniform(0, 1, k)


def same_state(a, b, skip=("g", "emap", "noise", "rng", "xc")):
    assert list(vars(a)) == list(vars(b))
    for k, v in vars(b).items():
        if k in skip:
            continue
        got = getattr(a, k)
        if isinstance(v, np.ndarray):
            assert_bits(got, v)
        else:
            assert got == v and type(got) is type(v), k


def same_pop(got, want):
    assert (got is None) == (want is None)
    if want is not None:
        for x, y in zip(got, want, strict=True):
            assert_bits(x, y)


class Keys:
    """A key map that hands out scripted keys and records what it was given."""

    def __init__(self, script=None, rest=(0.1, 0.12), inner=None):
        self.rest, self.script, self.inner, self.seen = list(rest), script, inner, []

    def key(self, f):
        self.seen.append(np.array(f))
        if self.inner is not None:
            return self.inner.key(f)
        k, self.script = self.script[:len(f)], self.script[len(f):]
        return np.asarray(k, np.float64)


class Counting:
    """A generator stand-in that records every draw."""

    def __init__(self, seed):
        self.rng, self.calls = np.random.default_rng(seed), []

    def random(self):
        self.calls.append("random")
        return self.rng.random()

    def integers(self, n):
        self.calls.append("integers")
        return self.rng.integers(n)


# --- state, seeds, pools, intake ------------------------------------------------------

def test_construction_seeds_and_pools():
    g = params()
    mine, theirs = pair(g)
    same_state(mine, theirs)
    assert list(vars(mine)) == STATE and mine.amin == -4 and mine.NX == NX
    assert_bits(mine.f, np.zeros(4096 + NX))
    assert mine.pend.shape == (0, 69) and mine.pend.dtype == np.float32
    for a, b in [(-1, 4294967295), (5 + 2 ** 32, 5), (7.9, 7)]:
        x, y = pair(g, seed=a)[0], pair(g, seed=b)[0]
        assert_bits(x.rng.random(3), y.rng.random(3))
    names = list(vars(host))
    assert names.index("HeadL") < names.index("M3COpen") < names.index("M3XBOpen") < names.index("Retr")
    assert host.M3COpen.__bases__ == (object,) and host.M3XBOpen.__bases__ == (host.M3COpen,)
    for cls, name, doc in [("M3COpen", "add", "add(self, rows, fp, fe)"), ("M3COpen", "_f_need", "_f_need(self, hi)"),
                           ("M3COpen", "_hazard", "_hazard(self)"), ("M3COpen", "_base", "_base(self)"),
                           ("M3COpen", "_eyes", "_eyes(self, out, Rr, keys, EYE4)"), ("M3COpen", "pop", "pop(self, EYE4)"),
                           ("M3XBOpen", "__init__", "__init__(self, *a, xc, **kw)"), ("M3XBOpen", "pop", "pop(self, EYE4)")]:
        assert getattr(getattr(host, cls), name).__doc__ == doc
    # Fewer library rows than g.k: every row lands in one pool, nearest first.
    order = np.argsort(np.abs(g.pre - 0.5 * (0.1 + 0.12)))
    assert sorted(np.r_[mine.pool_f, mine.pool_s].tolist()) == list(range(20))
    assert_bits(mine.pool_f, order[g.flut[order]])
    small = pair(params(k=4))[0]
    assert len(small.pool_f) + len(small.pool_s) == 4
    empty = pair(params(flut=np.zeros(20, bool)))[0]
    assert empty.pool_f.shape == (0,) and len(empty.pool_s) == 20
    with pytest.raises(TypeError):
        host.M3XBOpen(g, host.EyeMap(E_IMG, P), P, D_KNOTS, C_KNOTS, 1, 0.0, host.AR2Noise(g.res, 1))


def test_add_blocks_and_refusals():
    g, r = params(), np.random.default_rng(1)
    rows, fp, fe = block(r, 15)
    one, two = pair(g)[0], pair(g)[0]
    one.add(rows, fp, fe)
    two.add(rows[:10], fp[:10], fe[:10])
    two.add(rows[10:], fp[10:], fe[10:])
    assert_bits(one.pend, two.pend)
    assert one.n == two.n == 15 and one.cs.shape == two.cs.shape == (16, FEAT)
    assert np.allclose(one.cs, two.cs, rtol=1e-12) and not one.cs[0].any()
    assert_bits(one.cs_last, one.cs[-1:])
    flat = pair(params(w=np.zeros(26 + 2 * len(AW)), mu_x=np.zeros(26 + 2 * len(AW)), sd_x=np.ones(26 + 2 * len(AW))))
    for side in flat:
        side.add(rows[:4], fp[:4, 0], fe[:4])  # a 1-D fp is one column
    same_state(*flat)
    assert flat[0].cs.shape == (5, 2)
    before = {k: v for k, v in vars(one).items()}
    for bad in [(rows[:0], fp[:0], fe[:0]), (rows[:3], fp[:2], fe[:3]), (rows[:3], fp[:3], fe[:4]),
                (rows[:2], fp[:2], 0.5)]:
        with pytest.raises(ValueError) as e:
            one.add(*bad)
        assert str(e.value) == "M3COpen.add: rows, fp and fe must hold the same number of frames"
        assert all(getattr(one, k) is v for k, v in before.items())
    with pytest.raises(ValueError):  # a wider feature row: refused by NumPy, nothing changed
        one.add(rows[:2], np.ones((2, 3)), fe[:2])
    assert all(getattr(one, k) is v for k, v in before.items())


def test_closure_buffer_growth():
    m = pair(params())[0]
    m.f[:] = np.arange(len(m.f), dtype=np.float64)
    f0 = m.f
    m._f_need(len(m.f))
    assert m.f is f0 and m.fb == 0
    m.done = 100
    m._f_need(len(f0) + 1)
    assert m.fb == 100 and len(m.f) == max(len(f0) + 1 - 100 + 4096, 2 * (len(f0) - 100))
    assert_bits(m.f[:len(f0) - 100], f0[100:])
    assert not m.f[len(f0) - 100:].any()


# --- blink hazard ------------------------------------------------------------------

def test_hazard_extremes_and_draws():
    r = np.random.default_rng(2)
    rows, fp, fe = block(r, 40)
    always = pair(params(b=50.0, q=None))[0]
    always.add(rows, fp, fe)
    always._hazard()
    assert always.on == list(range(0, 40, 5)) and always.n_on == 8 and always.last == 35 and always.th == 40
    for b in (-50.0, -1000.0):  # -1000: exp(-logit) overflows; h is 0, no error
        never = pair(params(b=b))[0]
        never.add(rows, fp, fe)
        never._hazard()
        assert never.on == [] and never.last is None and not never.f.any()
    # Draws per onset: r1 and the position; r2 too when q is set and pool_f is not empty.
    for over, per_onset in [({"q": None}, ["random", "integers"]), ({"q": 0.3}, ["random", "random", "integers"]),
                            ({"flut": np.zeros(20, bool)}, ["random", "integers"]),
                            ({"flut": np.ones(20, bool), "q": 0.0}, ["random", "random"])]:
        m = pair(params(b=50.0, **over))[0]
        m.rng = Counting(3)
        m.add(rows[:12], fp[:12], fe[:12])
        m._hazard()
        assert m.on == [0, 5, 10] and m.rng.calls == per_onset * 3, over
        if "flut" in over and over.get("q") == 0.0:
            assert not m.f.any()  # the chosen pool is empty: onsets without a profile
    refr = pair(params(b=0.0, q=None))[0]
    refr.rng = Counting(4)
    refr.add(rows[:30], fp[:30], fe[:30])
    refr._hazard()
    draws = [c for c in refr.rng.calls if c == "random"]
    skipped = sum(min(s + 5, 30) - (s + 1) for s in refr.on)
    assert refr.n_on > 1 and len(draws) == 30 - skipped  # refractory frames draw nothing


def test_overlapping_profiles_and_onset_cap():
    seg = np.sin(np.pi * np.linspace(0, 1, NX))
    g = params(n_lib=1, lib=seg[None], pre=np.zeros(1), flut=np.zeros(1, bool), b=50.0, REF=3, q=None)
    m = pair(g, keep_onsets=4)[0]
    rows, fp, fe = block(np.random.default_rng(5), 20)
    m.add(rows, fp, fe)
    m._hazard()
    onsets = list(range(0, 20, 3))
    assert m.on == onsets[-4:] and m.n_on == len(onsets)
    want = np.zeros(20 + NX)
    for s in onsets:
        want[s:s + NX] = np.maximum(want[s:s + NX], seg)
    assert_bits(m.f[:20 + NX], want)


def test_prefix_sum_trim():
    g = params(b=-50.0, aw=[(0, 2)])
    m = pair(g)[0]
    rows, fp, fe = block(np.random.default_rng(6), 2050)
    m.add(rows[:2049], fp[:2049], fe[:2049])
    m._hazard()  # lo_keep - cb == 2048: nothing trimmed
    assert m.cb == 0 and len(m.cs) == 2050
    full = m.cs
    m.add(rows[2049:], fp[2049:], fe[2049:])
    m._hazard()  # 2049: trimmed
    assert m.cb == 2049 and len(m.cs) == 2
    assert_bits(m.cs[0], full[2049])


# --- pop -------------------------------------------------------------------------

def test_pop_rows_and_none():
    mine, theirs = pair(params())
    assert mine.pop(EYE4) is None and mine.done == 0
    rows, fp, fe = block(np.random.default_rng(7), 9)
    for m in (mine, theirs):
        m.add(rows, fp, fe)
    got = mine.pop(EYE4)
    same_pop(got, theirs.pop(EYE4))
    out, sL, sR = got
    keep = np.setdiff1d(np.arange(69), EYE4)
    assert_bits(out[:, keep], rows.astype(np.float32)[:, keep])
    assert sL.dtype == np.int64 and sR.shape == (9,) and mine.done == mine.n == mine.th == 9
    assert mine.pop(EYE4) is None and mine.done == 9 and len(mine.pend) == 0
    same_state(mine, theirs)


def test_pop_hysteresis_ties_and_zero_distance():
    g = params(b=-50.0)
    rows, fp, fe = block(np.random.default_rng(8), 6)

    def run(script, P_, prev=None):
        m = host.M3COpen(g, Keys(np.array(script, np.float64)), P_, D_KNOTS, C_KNOTS, 1, 0.0, host.AR2Noise(g.res, 1))
        m.prev = prev
        picks = []
        for i in range(len(script)):
            m.add(rows[i:i + 1], fp[i:i + 1], fe[i:i + 1])
            _, sL, sR = m.pop(EYE4)
            picks.append((int(sL[0]), int(sR[0])))
        return picks

    # Left: 0.51 stays on 0 (0.51 <= 0.49 / 0.95), 0.53 moves to 1; right moves at once.
    assert run([[0.2, 0.2], [0.51, 0.9], [0.53, 0.9]], [0.0, 1.0]) == [(0, 0), (0, 1), (1, 1)]
    assert run([[0.5, 0.5]], [0.0, 1.0]) == [(0, 0)]                          # a tie, no previous: the lower
    assert run([[1.0, 1.0]], [0.0, 1.0, 1.0], prev=(0, 2)) == [(1, 2)]        # distance 0 overrides unless shared


def test_blink_spills_into_the_next_block():
    g = params(b=50.0, REF=100, q=None)
    seen = Keys(inner=host.EyeMap(E_IMG, P))
    m = host.M3COpen(g, seen, P, D_KNOTS, C_KNOTS, 3, 0.0, host.AR2Noise(g.res, 3))
    rows, fp, fe = block(np.random.default_rng(9), 15)
    m.add(rows[:5], fp[:5], fe[:5])
    m.pop(EYE4)
    m.add(rows[5:], fp[5:], fe[5:])
    m.pop(EYE4)
    assert m.on == [0]
    j = np.flatnonzero([np.array_equal(m.f[0:NX], row) for row in g.lib])
    assert len(j) == 1
    assert_bits(seen.seen[0], g.lib[j[0]][:5])
    assert_bits(seen.seen[1][:NX - 5], g.lib[j[0]][5:]) and not seen.seen[1][NX - 5:].any()


# --- calibrated variant ----------------------------------------------------------

def test_calibrated_levels():
    g = params(b=-50.0)
    levels = np.arange(5.0)
    xc = host.XCal([1.0, 2.0, 3.0, 4.0], levels)
    rows, fp, fe = block(np.random.default_rng(10), 3)

    def run(key, prev=None):
        m = host.M3XBOpen(g, Keys(np.array([[key, key]])), levels, D_KNOTS, C_KNOTS, 2, 0.0,
                          host.AR2Noise(g.res, 2), ehyst=0.95, xc=xc)
        m.prev = prev
        m.add(rows[:1], fp[:1], fe[:1])
        return m, m.pop(EYE4)

    fresh = host.M3XBOpen(g, Keys(), levels, D_KNOTS, C_KNOTS, 2, 0.0, host.AR2Noise(g.res, 2), xc=xc)
    assert fresh.pop(EYE4) is None and fresh.prev is None and fresh.done == 0
    assert int(run(1.5)[1][1][0]) == 1
    assert int(run(2.51, (2, 2))[1][1][0]) == 2
    m, (out, bst, bst2) = run(2.52, (2, 2))
    assert int(bst[0]) == 3 and m.prev == (3, 3) and m.done == 1 and list(vars(m))[-1] == "xc"
    assert bst is not bst2 and bst.dtype == np.int64
    bst2[0] = 0
    assert bst[0] == 3
    # An identity calibration hands _eyes the parameter of the mean level for both eyes.
    got = []
    m = host.M3XBOpen(g, Keys(np.array([[1.0, 3.0]])), levels, D_KNOTS, C_KNOTS, 2, 0.0, host.AR2Noise(g.res, 2),
                      xc=xc)
    m._eyes = lambda out, Rr, keys, EYE4: got.append(np.array(keys))
    m.add(rows[:1], fp[:1], fe[:1])
    m.pop(EYE4)
    assert got[0].tolist() == [[2.0, 2.0]]


# --- long runs against the formulation, mended faults ------------------------------

@pytest.mark.parametrize("cls", ["M3COpen", "M3XBOpen"])
def test_500_frames_in_varying_blocks(cls):
    g = params(b=-1.0)
    kw = {}
    if cls == "M3XBOpen":
        kw = {"xc": None}
    mine, theirs = pair(g, seed=21, cls=cls, **kw)
    if cls == "M3XBOpen":
        mine.xc, theirs.xc = host.XCal([0.5, 1.5, 3.1, 3.9], P), ref.XCal([0.5, 1.5, 3.1, 3.9], P)
    r = np.random.default_rng(12)
    sizes = r.integers(1, 40, 60)
    t, pops = 0, 0
    for i, k in enumerate(sizes):
        if t >= 500:
            break
        rows, fp, fe = block(r, int(k))
        mine.add(rows, fp, fe)
        theirs.add(rows, fp, fe)
        t += int(k)
        if i == 7:  # a swapped generator is used from the next draw on
            mine.rng, theirs.rng = np.random.default_rng(99), np.random.default_rng(99)
        if r.random() < 0.6:
            same_pop(mine.pop(EYE4), theirs.pop(EYE4))
            pops += 1
            same_state(mine, theirs)
    same_pop(mine.pop(EYE4), theirs.pop(EYE4))
    same_state(mine, theirs)
    assert pops > 5 and mine.n_on > 10 and mine.done == mine.n >= 500


class Flaky:
    """A noise track that refuses its first request."""

    def __init__(self, inner):
        self.inner, self.fail = inner, True

    def rows(self, t0, t1):
        if self.fail:
            self.fail = False
            raise RuntimeError("noise unavailable")
        return self.inner.rows(t0, t1)


class FlakyKeys(Keys):
    def key(self, f):
        if not self.seen:
            self.seen.append(None)
            raise RuntimeError("key map unavailable")
        return self.inner.key(f)


def test_failed_pop_keeps_its_rows():
    g = params(b=-1.0)
    rows, fp, fe = block(np.random.default_rng(13), 30)
    clean = host.M3COpen(g, host.EyeMap(E_IMG, P), P, D_KNOTS, C_KNOTS, 4, 0.0, host.AR2Noise(g.res, 4))
    flaky = host.M3COpen(g, host.EyeMap(E_IMG, P), P, D_KNOTS, C_KNOTS, 4, 0.0, Flaky(host.AR2Noise(g.res, 4)))
    keys = host.M3COpen(g, FlakyKeys(inner=host.EyeMap(E_IMG, P)), P, D_KNOTS, C_KNOTS, 4, 0.0,
                        host.AR2Noise(g.res, 4))
    for m in (clean, flaky, keys):
        m.add(rows[:20], fp[:20], fe[:20])
    want = clean.pop(EYE4)
    for m in (flaky, keys):
        with pytest.raises(RuntimeError):
            m.pop(EYE4)
        assert m.done == 0 and len(m.pend) == 20 and m.prev is None
        same_pop(m.pop(EYE4), want)
    for m in (clean, flaky, keys):
        m.add(rows[20:], fp[20:], fe[20:])
    want = clean.pop(EYE4)
    same_pop(flaky.pop(EYE4), want)
    same_pop(keys.pop(EYE4), want)
