"""vantorix._m2u.host: noise sources, audio encoder, expression stream and
head-motion model, against the NumPy formulation in m2u_ref (generators are
made in the test and called in the same order on both sides)."""
import math

import numpy as np
import pytest
from avatargen import m2u as gen

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import host


@pytest.fixture(scope="module")
def pk(tmp_path_factory):
    return host.Pack(str(gen.write_package(tmp_path_factory.mktemp("m2u") / "pkg")))


class Audio:
    """Speech-like samples on demand; zeros before 0."""

    def __init__(self, seed=0):
        self.rng = np.random.default_rng(seed)
        self.calls = []
        self.data = (np.sin(np.arange(400000) * 0.05) * 3000 + self.rng.normal(0, 500, 400000)).astype(np.int16)

    def window(self, start, end):
        self.calls.append((start, end))
        out = np.zeros(end - start, np.int16)
        lo, hi = max(start, 0), min(end, len(self.data))
        if hi > lo:
            out[lo - start:hi - start] = self.data[lo:hi]
        return out


# --- noise ------------------------------------------------------------------------------

def test_numpy_noise():
    a, b, c = host.NumpyNoise(7), host.NumpyNoise(7.9), ref.NumpyNoise(7)
    pr = np.array([[2.0, 6.0, 0.0], [9.0, 9.0, 9.0]])
    for _ in range(20):
        draws = [(n.code(pr), n.u(), n.x0(5)) for n in (a, b, c)]
        for got in draws[1:]:
            assert got[0] == draws[0][0] and type(got[0]) is int and got[0] != 2
            assert_bits(got[1], draws[0][1])
            assert_bits(got[2], draws[0][2])
    d, e = host.NumpyNoise(3), host.NumpyNoise(3)
    d.code(pr), e.code(pr)
    e.u()
    assert [d.code(pr) for _ in range(30)] != [e.code(pr) for _ in range(30)]
    counts = np.bincount([host.NumpyNoise(s).code([[2, 6]]) for s in range(400)], minlength=2)
    assert 60 < counts[0] < 140
    assert list(vars(a)) == ["rng"]
    with np.errstate(invalid="ignore"), pytest.raises(ValueError):
        host.NumpyNoise(1).code([[0.0, 0.0]])


def test_numpy_noise_matches_numpy_call_by_call():
    mine, theirs = host.NumpyNoise(11), ref.NumpyNoise(11)
    pr = np.array([[0.1, 0.2, 0.3, 0.4]])
    for i in range(30):
        if i % 3 == 0:
            assert mine.code(pr) == theirs.code(pr)
        assert_bits(mine.u(), theirs.u())
        assert_bits(mine.x0(7), theirs.x0(7))


def test_rec_noise():
    rec = {"code": [3, np.int64(1), "2"], "u": [0.5, np.array([0.25]), [[0.75]]],
           "x0": [np.arange(4.0), np.ones((1, 4)), np.zeros(5)], "other": 1}
    r = host.RecNoise(rec)
    assert list(vars(r)) == ["codes", "us", "x0s", "ic", "iu", "ix"]
    rec["code"].append(9)
    assert [r.code(None), r.code([[1.0]]), r.code(None)] == [3, 1, 2]
    with pytest.raises(IndexError):
        r.code(None)
    assert r.ic == 3
    assert_bits(r.u(), np.float32([0.5]))
    assert_bits(r.x0(4), np.arange(4, dtype=np.float32).reshape(1, 4))
    assert_bits(r.x0(4), np.ones((1, 4), np.float32))
    with pytest.raises(ValueError):
        r.x0(4)
    assert r.ix == 2
    assert_bits(r.x0(5), np.zeros((1, 5), np.float32))
    bad = host.RecNoise({"code": ["x"], "u": [[1, 2]], "x0": []})
    with pytest.raises(ValueError):
        bad.code(None)
    with pytest.raises(ValueError):
        bad.u()
    assert (bad.ic, bad.iu) == (0, 0)
    # A replayed record equals the source it was recorded from.
    src, pr = host.NumpyNoise(5), np.array([[1.0, 2.0, 3.0]])
    seen = {"code": [], "u": [], "x0": []}
    for _ in range(6):
        seen["code"].append(src.code(pr))
        seen["u"].append(src.u())
        seen["x0"].append(src.x0(3))
    again = host.RecNoise(seen)
    for i in range(6):
        assert again.code(pr) == seen["code"][i]
        assert_bits(again.u(), seen["u"][i])
        assert_bits(again.x0(3), seen["x0"][i])


# --- audio encoder ------------------------------------------------------------------------

@pytest.mark.parametrize("b0,B,R", [(0, 4, 0), (196, 4, 10), (296, 4, 10), (198, 4, 0), (96, 4, 10), (1000, 8, 5),
                                    (0, 1, 49)])
def test_enc_block(pk, b0, B, R):
    aud = Audio()
    got = host.Enc(pk).block(aud, b0, B, R)
    want = ref.enc_block(pk, Audio(), b0, B, R)
    assert_bits(got, want)
    assert got.dtype == np.float16 and got.shape == (B, 3, 768)
    assert aud.calls == [((b0 + B + R) * 640 - 32000, (b0 + B + R) * 640)]


def test_enc_pair_matches_pack(pk):
    pair = host.EncPair(pk, threads=2)
    assert list(vars(pair)) == ["s_trunk", "s_head", "trunk_in", "trunk_out"]
    assert pair.s_trunk is not pk.s_trunk and pair.s_trunk.get_session_options().intra_op_num_threads == 2
    assert_bits(host.Enc(pair).block(Audio(), 300, 4, 6), host.Enc(pk).block(Audio(), 300, 4, 6))


def test_enc_block_refusals(tmp_path, pk):
    enc = host.Enc(pk)
    with pytest.raises(ValueError, match="Enc.block: position outside the trunk output"):
        enc.block(Audio(), 0, 60, 0)         # the first rows would sit before the window
    few = host.Pack(str(gen.write_package(tmp_path / "few", head_layers=8)))
    with pytest.raises(ValueError, match="Enc.block: head output has fewer than 12 layers"):
        host.Enc(few).block(Audio(), 0, 4, 0)


# --- expression stream ------------------------------------------------------------------------

def _feat(i):
    return np.random.default_rng(100 + i).normal(0, 1, (4, 3, 768)).astype(np.float16)


@pytest.mark.parametrize("flow", [True, False])
def test_dets_against_numpy(tmp_path, flow):
    pk = host.Pack(str(gen.write_package(tmp_path / "pkg", flow=flow)))
    idv = np.linspace(-1, 1, 126)
    mine, theirs = host.DetS(pk, idv), ref.DetS(pk, idv)
    assert list(vars(mine)) == ["pk", "mu", "sd", "idt", "feats", "hist", "rec", "rng"]
    for i in range(pk.W_TOK + 3):
        rows, h = mine.step(_feat(i))
        rows2, h2 = theirs.step(_feat(i))
        assert_bits(rows, rows2)
        assert_bits(h, h2)
    valid_sum, tokv_sum = h[0, 0], h[0, 1]
    assert valid_sum == pk.W_TOK and tokv_sum == pk.W_TOK
    first = host.DetS(pk, idv)
    _, h1 = first.step(_feat(0))
    assert (h1[0, 0], h1[0, 1]) == (0, 1)
    _, h2 = first.step(_feat(1))
    assert (h2[0, 0], h2[0, 1]) == (1, 2)


def test_dets_record_and_dtypes(tmp_path):
    pk = host.Pack(str(gen.write_package(tmp_path / "pkg", npz={"det_mu": np.zeros(69), "det_sd": np.ones(69)})))
    rec = [np.full(8, 0.5), np.full((1, 8), -1.0)]
    d = host.DetS(pk, np.zeros(126), noise=rec)
    rows, _ = d.step(_feat(0))
    assert rows.dtype == np.float64
    d.step(_feat(1))
    assert d.rec == []
    with pytest.raises(IndexError):
        d.step(_feat(2))
    assert len(d.feats) == 2  # the failed token left the window again
    a, b = host.DetS(pk, np.zeros(126)), host.DetS(pk, np.zeros(126))
    assert_bits(a.step(_feat(0))[0], b.step(_feat(0))[0])


def test_dets_refuses_malformed_tokens(pk):
    d = host.DetS(pk, np.zeros(126))
    d.step(_feat(0))
    before = [f.copy() for f in d.feats]
    for bad in (np.zeros((4, 3, 767)), np.zeros((2, 2, 3, 768)), np.zeros(9216)):
        with pytest.raises(ValueError, match=r"DetS.step: feat4 must hold \(4, 3, 768\)"):
            d.step(bad)
    assert len(d.feats) == 1 and np.array_equal(d.feats[0], before[0]) and len(d.hist) == 1


# --- head motion ------------------------------------------------------------------------------

class Recording:
    """A noise source that logs the order of its draws."""

    def __init__(self, seed):
        self.inner, self.log = host.NumpyNoise(seed), []

    def code(self, pr):
        self.log.append("code")
        return self.inner.code(pr)

    def u(self):
        self.log.append("u")
        return self.inner.u()

    def x0(self, n):
        self.log.append(("x0", n))
        return self.inner.x0(n)


def test_headl_fresh(pk):
    idv = np.linspace(0, 2, 129)
    hl = host.HeadL(pk, idv, host.NumpyNoise(1))
    assert list(vars(hl)) == ["pk", "noise", "p", "nk", "S", "D", "pf", "nkf", "ncode", "Lc", "idt", "pose_deg",
                              "l_mu", "l_sd", "cap", "keep", "cps", "cpf", "lprev", "hid", "code", "k", "kb", "nx0"]
    h = gen.HEAD
    assert hl.cps.shape == (1, h["p"] + 1024 * h["nk"] + h["S"], 3) and not hl.cps.any()
    assert hl.cpf.shape == (1, h["pf"] + 1024 * h["nkf"] + h["S"], 3)
    assert hl.lprev == np.float32(math.log(h["eps"])) and type(hl.lprev) is np.float32
    assert hl.nx0 == 1 + 3 * h["nkf"] + 3 * h["nk"] and (hl.k, hl.kb, hl.code) == (0, 0, 0)
    assert_bits(hl.pose_deg, idv[None, 126:129].astype(np.float32))
    theirs = ref.HeadL(pk, idv, None)
    assert_bits(hl.idt, theirs.idt)


def test_headl_steps_against_numpy(pk):
    idv = np.linspace(0, 2, 129)
    mine = host.HeadL(pk, idv, Recording(4), cap_tokens=40, keep_tokens=5)
    theirs = ref.HeadL(pk, idv, Recording(4), cap_tokens=40, keep_tokens=5)
    h = np.arange(4, dtype=np.float32)
    for i in range(100):
        a, b = mine.step(_feat(i % 7), h), theirs.step(_feat(i % 7), h)
        assert_bits(a, b)
        if i == 0:
            assert not a[0].any()   # the first row sits on the zero lead-in points
    assert mine.kb == theirs.kb > 0 and mine.noise.log == theirs.noise.log
    assert_bits(mine.cps, theirs.cps)
    assert_bits(mine.hid, theirs.hid)
    assert mine.noise.log[:5] == ["code", "u", ("x0", mine.nx0), "u", ("x0", mine.nx0)]
    assert mine.noise.log.count("code") == 25  # tokens 0, 4, 8, ...


def test_headl_failed_step_leaves_the_state(pk):
    class Failing(Recording):
        armed = False

        def x0(self, n):
            if self.armed:
                raise RuntimeError("noise source gone")
            return super().x0(n)

    # Token 4 is a code token and, with room for 5 tokens, compacts first.
    hl = host.HeadL(pk, np.linspace(0, 2, 129), Failing(3), cap_tokens=5, keep_tokens=1)
    h = np.arange(4, dtype=np.float32)
    for i in range(4):
        hl.step(_feat(i), h)
    names = ("cps", "cpf", "hid", "code", "lprev", "k", "kb")
    before = {k: np.copy(getattr(hl, k)) for k in names}
    hl.noise.armed = True
    with pytest.raises(RuntimeError, match="noise source gone"):
        hl.step(_feat(4), h)
    assert hl.noise.log[-2:] == ["code", "u"]  # it failed after the code draw
    for k in names:
        assert_bits(np.asarray(getattr(hl, k)), before[k])


def test_headl_long_run_across_compaction(pk):
    idv = np.zeros(129)
    mine, theirs = host.HeadL(pk, idv, host.NumpyNoise(2)), ref.HeadL(pk, idv, host.NumpyNoise(2))
    h = np.zeros(4, np.float32)
    f = _feat(0)
    for _ in range(1100):
        a, b = mine.step(f, h), theirs.step(f, h)
    assert_bits(a, b)
    assert mine.kb == theirs.kb == 959 and mine.k == 1100


@pytest.mark.parametrize("keep", [0, 64, 1022])
def test_compact(pk, keep):
    mine = host.HeadL(pk, np.zeros(129), None, keep_tokens=keep)
    theirs = ref.HeadL(pk, np.zeros(129), None, keep_tokens=keep)
    r = np.random.default_rng(keep)
    for o in (mine, theirs):
        o.cps[:] = r.normal(0, 1, o.cps.shape).astype(np.float32) if o is mine else mine.cps
        o.cpf[:] = r.normal(0, 1, o.cpf.shape).astype(np.float32) if o is mine else mine.cpf
        o.k = 1023
    mine._compact()
    theirs._compact()
    assert_bits(mine.cps, theirs.cps)
    assert_bits(mine.cpf, theirs.cpf)
    assert mine.kb == theirs.kb == 1023 - keep


def test_headl_ncode_zero(tmp_path):
    pk = host.Pack(str(gen.write_package(tmp_path / "pkg", json={"head": dict(gen.HEAD, ncode=0)})))
    noise = Recording(1)
    hl = host.HeadL(pk, np.zeros(129), noise)
    for i in range(6):
        hl.step(_feat(i), np.zeros(4))
    assert "code" not in noise.log and hl.code == 0


@pytest.mark.parametrize("head,keep,message", [
    ({}, 1024, "HeadL: keep_tokens must lie in [0, cap_tokens)"),
    ({}, -1, "HeadL: keep_tokens must lie in [0, cap_tokens)"),
    ({"D": 8}, 64, "HeadL: package head breaks nk*D = C"),
    ({"nkf": 3}, 64, "HeadL: package head breaks nkf divides C"),
    ({"Lc": 0}, 64, "HeadL: package head breaks Lc > 0 when ncode != 0"),
])
def test_headl_refusals(pk, head, keep, message):
    saved = pk.h
    pk.h = dict(saved, **head)
    try:
        with pytest.raises(ValueError) as e:
            host.HeadL(pk, np.zeros(129), None, keep_tokens=keep)
        assert str(e.value) == message
    finally:
        pk.h = saved
