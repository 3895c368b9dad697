"""vantorix._m2u.host: stitch, compose, bank retrieval, pose track, the patch
compositor and the frame renderer, against the NumPy and OpenCV formulation
in m2u_ref (both sides call the same cv2)."""
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from avatargen import m2u as gen

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import fullbody, host


@pytest.fixture(scope="module")
def pk(tmp_path_factory):
    return host.Pack(str(gen.write_package(tmp_path_factory.mktemp("m2u") / "pkg")))


@pytest.fixture(scope="module")
def idn(tmp_path_factory):
    return host.Identity(str(gen.write_identity(tmp_path_factory.mktemp("m2u") / "idn.npz")), None)


def _rows(T, seed=0):
    r = np.random.default_rng(seed)
    m = r.normal(0, 0.05, (T, 69))
    m[:, 63:66] = r.normal(0, 0.3, (T, 3))
    return m


# --- stitch and compose -------------------------------------------------------------

def test_stitch(pk):
    r = np.random.default_rng(1)
    xs = np.repeat(r.normal(0, 1, (1, 21, 3)).astype(np.float32), 5, 0)
    xd = r.normal(0, 1, (5, 21, 3))
    keep = xd.copy()
    for stw in (pk.stw, pk.stw[:1] and [(r.normal(0, 0.1, (70, 126)).astype(np.float32), np.ones(70, np.float32))]):
        pk_ = types.SimpleNamespace(stw=stw)
        got = host.Pack.stitch(pk_, xs, xd)
        assert_bits(got, ref.stitch(stw, xs, xd))
        assert_bits(host.Pack.stitch(pk_, xs, xd.reshape(5, 63)), got)
        assert_bits(host.Pack.stitch(pk_, xs, xd.astype(np.float32)), got)
    assert np.array_equal(xd, keep)
    zero = types.SimpleNamespace(stw=[(np.zeros((65, 126), np.float32), np.zeros(65, np.float32))])
    assert_bits(host.Pack.stitch(zero, xs, xd), xd.astype(np.float32))
    b = np.zeros(65, np.float32)
    b[63:65] = (0.5, -2.0)
    shift = host.Pack.stitch(types.SimpleNamespace(stw=[(np.zeros((65, 126), np.float32), b)]), xs, xd)
    assert np.array_equal(shift[..., 0], (xd[..., 0].astype(np.float32) + np.float32(0.5)))
    assert np.array_equal(shift[..., 2], xd[..., 2].astype(np.float32))
    assert host.Pack.stitch.__doc__ == "stitch(self, xs, xd)"
    with pytest.raises(ValueError):
        host.Pack.stitch(types.SimpleNamespace(stw=[(np.zeros((64, 126), np.float32), np.zeros(64, np.float32))]),
                         xs, xd)
    with pytest.raises(ValueError):
        pk.stitch(xs[:4], xd)


def test_stitch_of_any_memory_layout_matches_c_order(pk):
    r = np.random.default_rng(2)
    xs = r.normal(0, 1, (5, 21, 3)).astype(np.float32)
    xd = r.normal(0, 1, (5, 21, 3))
    want = pk.stitch(xs, xd)
    layouts = {
        "Fortran-ordered": np.asfortranarray(xd),
        "float32 Fortran-ordered": np.asfortranarray(xd.astype(np.float32)),
        "transposed twice": np.ascontiguousarray(xd.transpose(2, 1, 0)).transpose(2, 1, 0),
        "rows reversed twice": np.ascontiguousarray(xd[::-1])[::-1],
        "(N, 63) transposed": np.ascontiguousarray(xd.reshape(5, 63).T).T,
    }
    for name, v in layouts.items():
        assert np.array_equal(v.reshape(5, 21, 3), xd.astype(v.dtype)), name
        assert_bits(pk.stitch(xs, v), want if v.dtype == np.float64 else pk.stitch(xs, xd.astype(np.float32)))
        assert pk.stitch(xs, v).flags.c_contiguous, name
    assert_bits(pk.stitch(np.asfortranarray(xs), xd), want)


def test_compose(pk, idn):
    for T in (0, 1, 7):
        m = _rows(T, T)
        assert_bits(host.compose(pk, idn.src, m), ref.compose(pk, idn.src, m))
        assert_bits(host.compose(pk, idn.src, m.astype(np.float32)), ref.compose(pk, idn.src, m.astype(np.float32)))
    m = _rows(6, 3)
    other = m.copy()
    unlisted = [c for c in range(63) if c not in set(pk.DRIVEN) | set(pk.EYE_DIMS)]
    other[:, unlisted] += 5.0
    assert_bits(host.compose(pk, idn.src, other), host.compose(pk, idn.src, m))
    fake = types.SimpleNamespace(DRIVEN=np.array([52, 52, 1]), EYE_DIMS=np.array([1, -2]), stitch=pk.stitch)
    assert_bits(host.compose(fake, idn.src, m), ref.compose(fake, idn.src, m))
    zero = types.SimpleNamespace(DRIVEN=pk.DRIVEN, EYE_DIMS=pk.EYE_DIMS,
                                 stitch=lambda xs, xd: np.asarray(xd, np.float32))
    src = idn.src
    pose = src["scale"] * (src["kp_c"] @ src["R"] + src["exp"].reshape(21, 3)) + [src["t"][0], src["t"][1], 0]
    still = host.compose(zero, src, np.zeros((2, 69)))
    assert np.allclose(still, pose.astype(np.float32)[None], atol=1e-6)
    assert not np.any(still[..., 2] - (src["scale"] * (src["kp_c"] @ src["R"]))[:, 2].astype(np.float32))
    with pytest.raises(IndexError):
        host.compose(types.SimpleNamespace(DRIVEN=np.array([70]), EYE_DIMS=np.array([], int), stitch=pk.stitch),
                     idn.src, m)


# --- Retr -----------------------------------------------------------------------------

def _bank(keys, sd=None, proj=None, mu=None):
    keys = np.asarray(keys, np.float64)
    return types.SimpleNamespace(bank_key=keys, bank_sd=np.ones(keys.shape[1]) if sd is None else sd,
                                 bank_proj=proj, bank_mu=mu)


def test_retr_hysteresis():
    bank = _bank([[1.0], [1.1], [5.0]])
    r = host.Retr(bank)
    assert list(vars(r)) == ["Kb", "proj", "mu", "sd", "hyst", "prev"] and r.prev is None
    assert r([[0.0]]).tolist() == [0] and r.prev == 0
    r.prev = 1
    assert r([[0.0]]).tolist() == [1]          # 1.1 <= 1.0 / 0.85
    far = host.Retr(_bank([[1.0], [1.2]]))
    far.prev = 1
    assert far([[0.0]]).tolist() == [0]        # 1.2 > 1.0 / 0.85
    tie = host.Retr(_bank([[1.0], [-1.0]]))
    assert tie([[0.0]]).tolist() == [0]
    edge = host.Retr(_bank([[1.0], [2.0]]), hyst=0.5)
    edge.prev = 1
    assert edge([[0.0]]).tolist() == [1]       # exactly at the threshold
    out = host.Retr(bank)(np.zeros((0, 1)))
    assert out.dtype == np.float64 and out.shape == (0,)
    r = host.Retr(bank)
    assert r(np.zeros((0, 1))).shape == (0,) and r.prev is None


def test_retr_against_numpy(idn):
    rng = np.random.default_rng(6)
    keys = rng.normal(0, 1, (40, 12))
    plain = _bank(rng.normal(0, 1, (9, 12)), sd=rng.uniform(0.5, 2, (9, 12)))
    for bank in (idn, plain, _bank(rng.normal(0, 1, (5, 12)), sd=rng.uniform(0.5, 2, 12))):
        a, b = host.Retr(bank), ref.Retr(bank)
        assert_bits(a.Kb, b.Kb)
        assert_bits(a(keys), b(keys))
        split = host.Retr(bank)
        parts = np.concatenate([split(keys[i:i + 1]) for i in range(len(keys))])
        assert_bits(parts, host.Retr(bank)(keys))
        assert split.prev == a.prev
    with pytest.raises(TypeError):
        host.Retr(_bank(np.ones((3, 4)), proj=np.ones((4, 2))))
    r = host.Retr(idn)
    with pytest.raises(ValueError):
        r(np.ones((2, 5)))
    assert r.prev is None


# --- pose_track ------------------------------------------------------------------------

def test_pose_track(pk, idn, monkeypatch):
    m = _rows(5, 8)
    got = host.pose_track(pk, idn, m)
    rig = np.zeros((5, 69))
    rig[:, 63:66] = m[:, 63:66]
    assert_bits(got, fullbody.pose_T(idn.src["x_s"], ref.compose(pk, idn.src, rig)))
    seen = []
    monkeypatch.setattr(fullbody, "pose_T", lambda a, b: seen.append((a, b)) or "result")
    assert host.pose_track(pk, idn, _rows(0)) == "result"
    assert seen[0][0] is idn.src["x_s"] and seen[0][1].shape == (0, 21, 3)
    other = m.copy()
    other[:, :63] = 9
    host.pose_track(pk, idn, other)
    host.pose_track(pk, idn, m)
    assert_bits(seen[1][1], seen[2][1])
    with pytest.raises(IndexError):
        host.pose_track(pk, idn, np.zeros((3, 65)))
    monkeypatch.delattr(fullbody, "pose_T")
    with pytest.raises(ImportError, match="pose_T"):
        host.pose_track(pk, idn, m)


# --- _composite --------------------------------------------------------------------------

def _identity_grid(n=512):
    t = (2 * np.arange(n) + 1) / n - 1
    gx, gy = np.meshgrid(t, t)
    return np.stack([gx, gy], -1).astype(np.float32)


def test_composite_against_numpy():
    rng = np.random.default_rng(7)
    grid = _identity_grid() + rng.normal(0, 0.01, (512, 512, 2)).astype(np.float32)
    rgb = rng.uniform(-1, 1, (3, 40, 60)).astype(np.float32)
    mask = rng.uniform(0, 1, (2, 40, 60)).astype(np.float32)
    box = (300.0, 340.0, 200.0, 260.0)
    f64 = np.float64
    # roi, grid, mask, patch colours, frame type: float64 operands promote
    # operation by operation, as NumPy's expression does.
    for roi, g, mk, colours, frame in [
            (box, grid, mask, rgb, np.float32), ((0.0, 512.0, 0.0, 512.0), grid, mask, rgb, np.float32),
            ((-20.0, 30.5, 490.25, 530.0), grid, mask, rgb, np.float32), (box, grid.astype(f64), mask, rgb, np.float32),
            (box, grid, mask.astype(f64), rgb, np.float32), ((np.float32(300), 340, 200, 260), grid, mask, rgb, np.float32),
            (box, grid, mask, rgb, f64), (box, grid, mask, rgb.astype(f64), np.float32),
            (box, grid, mask.astype(f64), rgb, f64), (box, grid, mask, rgb.astype(f64), f64)]:
        a = rng.uniform(-1, 1, (3, 512, 512)).astype(frame)
        b = a.copy()
        assert host._composite(a, g, roi, colours, mk) is None
        ref.composite(b, g, roi, colours, mk)
        assert_bits(a, b)


def test_composite_identity_grid_samples_patch_centres():
    rgb = np.random.default_rng(2).uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    o = np.zeros((3, 512, 512), np.float32)
    host._composite(o, _identity_grid(), (0.0, 512.0, 0.0, 512.0), rgb, np.ones((1, 512, 512), np.float32))
    assert np.allclose(o, rgb, atol=1e-5)


def test_composite_without_overlap_touches_nothing():
    code = textwrap.dedent("""
        import sys, numpy as np
        from vantorix._m2u import host
        o = np.random.default_rng(0).uniform(-1, 1, (3, 64, 64)).astype(np.float32)
        keep = o.copy()
        g = np.full((64, 64, 2), -0.99, np.float32)
        assert host._composite(o, g, (300.0, 340.0, 200.0, 260.0), np.ones((3, 8, 8), np.float32),
                               np.ones((1, 8, 8), np.float32)) is None
        assert o.tobytes() == keep.tobytes() and "cv2" not in sys.modules
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


def test_composite_refusals_leave_the_frame():
    rng = np.random.default_rng(3)
    grid = _identity_grid()
    rgb = rng.uniform(-1, 1, (3, 40, 60)).astype(np.float32)
    mask = np.ones((1, 40, 60), np.float32)
    o = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    keep = o.copy()
    cases = [((300.0, 300.0, 200.0, 260.0), grid, rgb, mask, o, ZeroDivisionError),
             ((300.0, 340.0, 200.0), grid, rgb, mask, o, ValueError),
             ((300.0, 340.0, 200.0, 260.0, 1.0), grid, rgb, mask, o, ValueError),
             ((300.0, 340.0, 200.0, 260.0), grid, rgb[0, 0], mask, o, ValueError),
             ((300.0, 340.0, 200.0, 260.0), grid, rgb, mask, o[:, :320], ValueError),
             ((300.0, 340.0, 200.0, 260.0), grid, rgb[:2], mask, o, ValueError),
             ((300.0, 340.0, 200.0, 260.0), grid[..., :1], rgb, mask, o, IndexError),
             ((300.0, 340.0, 200.0, 260.0), grid[0], rgb, mask, o, ValueError)]
    for roi, g, c, mk, frame, err in cases:
        with pytest.raises(err):
            host._composite(frame, g, roi, c, mk)
        assert o.tobytes() == keep.tobytes()
    ro = o.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        host._composite(ro, grid, (300.0, 340.0, 200.0, 260.0), rgb, mask)


# --- Renderer -----------------------------------------------------------------------------

def test_renderer_construction(pk, idn):
    rd = host.Renderer(pk, idn, threads=2)
    assert list(vars(rd)) == ["s_mot", "s_lite", "idn", "planes4", "fixed", "f128", "roi_m", "roi_e"]
    assert rd.idn is idn and rd.fixed["f32"] is idn.r["g_f32"] and rd.f128 is idn.r["g_f128"]
    for a, b in zip(rd.planes4, ref.planes4(idn)):
        assert_bits(a, b)
        assert a.flags.c_contiguous
    assert type(rd.roi_m) is tuple and all(type(v) is float for v in rd.roi_m + rd.roi_e)
    assert rd.s_mot.get_session_options().intra_op_num_threads == 2


def test_inputs(pk, idn):
    rd = host.Renderer(pk, idn)
    xd = np.random.default_rng(1).normal(0, 1, (4, 21, 3))
    for sel, sL, sR in [([0, 1, 2, 3], [0, 0, 0, 0], [0, 0, 0, 0]), ([3, 2, 1, 0], [2, 0, 0, 4], [0, 3, 0, 1]),
                        (np.array([-1, 0, 1, 2], np.int8), np.array([0, 1, 2, 3], np.uint16), [-1, 0, 0, 0]),
                        (np.int32([1, 1, 1, 1]), np.int64([0, 0, 4, 0]), np.int16([0, 0, 0, 0]))]:
        got, want = rd.inputs(xd, sel, sL, sR), ref.inputs(idn, xd, sel, sL, sR)
        assert list(got) == ["x_d", "xk", "sel", "sL", "sR", "eyes"]
        for k in want:
            assert_bits(got[k], want[k]) if k != "eyes" else got[k] is want[k]
    plain = rd.inputs(xd, [0, 1, 2, 3], [0] * 4, [0] * 4)
    assert plain["eyes"] is False and np.array_equal(plain["xk"], idn.r["b_x"][[0, 1, 2, 3]])
    assert plain["x_d"].flags.c_contiguous and plain["x_d"].dtype == np.float32
    for bad in [([0, 1, 2, 9], [0] * 4, [0] * 4), ([0] * 4, [0, 0, 0, 5], [0] * 4), ([0] * 4, [0] * 4, [-6, 0, 0, 0])]:
        with pytest.raises(IndexError):
            rd.inputs(xd, *bad)
    with pytest.raises(IndexError):
        rd.inputs(xd, [0.5, 1, 2, 3], [0] * 4, [0] * 4)


def test_warp_cone(pk, idn):
    rd = host.Renderer(pk, idn)
    p4 = ref.planes4(idn)
    rng = np.random.default_rng(5)
    grids = [np.zeros((512, 512, 2), np.float32), _identity_grid(),
             _identity_grid() + rng.normal(0, 0.02, (512, 512, 2)).astype(np.float32),
             rng.uniform(-1.5, 1.5, (512, 512, 2)).astype(np.float32)]
    for g in grids:
        got = rd._warp_cone(g)
        assert got.shape == (3, 512, 512) and got.dtype == np.float32 and not got.flags.c_contiguous
        assert_bits(np.ascontiguousarray(got), np.ascontiguousarray(ref.warp_cone(p4, g)))
    exact = rd._warp_cone(_identity_grid())
    assert np.array_equal(exact, idn.planes[0, :3])
    g64 = rng.uniform(-1, 1, (512, 512, 2))
    with pytest.raises(Exception) as mine:
        rd._warp_cone(g64)
    with pytest.raises(Exception) as theirs:
        ref.warp_cone(p4, g64)
    assert type(mine.value) is type(theirs.value)


def test_run_against_numpy(tmp_path, idn):
    root = gen.write_package(tmp_path / "pkg")
    pk = host.Pack(str(root))
    rd = host.Renderer(pk, idn)
    xd = host.compose(pk, idn.src, _rows(3, 2))
    for sL, sR in [([0, 0, 0], [0, 0, 0]), ([1, 0, 3], [0, 2, 4])]:
        feeds = rd.inputs(xd, [0, 2, 3], sL, sR)
        got = rd.run(feeds)
        assert got.shape == (3, 512, 512, 3) and got.dtype == np.uint8 and got.flags.c_contiguous
        assert_bits(got, ref.run(rd.s_mot, rd.s_lite, idn, feeds))


def test_run_conversion_and_failures(tmp_path):
    pic = np.zeros((1, 3, 512, 512))
    pic[0, 1], pic[0, 2] = 1.0, -1.0
    idn = host.Identity(str(gen.write_identity(tmp_path / "i.npz", members={
        "g_src": pic, "b_mask": np.zeros((gen.BANK, 1, 64, 96))})), None)
    root = gen.write_package(tmp_path / "pkg")
    gen.write_stub_motion(root, "zero")
    gen.write_stub_lite(root)
    rd = host.Renderer(host.Pack(str(root)), idn)
    frames = rd.run(rd.inputs(np.zeros((2, 21, 3)), [0, 1], [0, 0], [0, 0]))
    assert frames.shape == (2, 512, 512, 3)
    assert (frames[..., 0] == 128).all() and (frames[..., 1] == 255).all() and (frames[..., 2] == 0).all()
    for value, want in [(3.0, 255), (-7.0, 0), (0.5, 191)]:
        pic[0, 0] = value
        i2 = host.Identity(str(gen.write_identity(tmp_path / "v.npz", members={
            "g_src": pic, "b_mask": np.zeros((gen.BANK, 1, 64, 96))})), None)
        r2 = host.Renderer(host.Pack(str(root)), i2)
        assert (r2.run(r2.inputs(np.zeros((1, 21, 3)), [0], [0], [0]))[..., 0] == want).all(), value
    gen.write_stub_motion(root, "four")
    rd = host.Renderer(host.Pack(str(root)), idn)
    with pytest.raises(ValueError):
        rd.run(rd.inputs(np.zeros((1, 21, 3)), [0], [0], [0]))
    gen.write_stub_motion(root, "short")
    rd = host.Renderer(host.Pack(str(root)), idn)
    with pytest.raises(IndexError):
        rd.run(rd.inputs(np.zeros((2, 21, 3)), [0, 1], [0, 0], [0, 0]))


def test_docstrings():
    assert host.Renderer.__init__.__doc__ == "__init__(self, pk, idn, threads=1)"
    assert host.Renderer.inputs.__doc__ == "inputs(self, xd, sel, sL, sR)"
    assert host.Renderer._warp_cone.__doc__ == "_warp_cone(self, g512)"
    assert host.Renderer.run.__doc__ == "run(self, feeds)"
    assert host.Retr.__init__.__doc__ == "__init__(self, idn, hyst=0.85)"
    assert host.Retr.__call__.__doc__ == "__call__(self, keys)"
    assert host.compose.__doc__ == "compose(pk, src, m)"
    assert host._composite.__doc__ == "_composite(o, gm, roi, rgb, mask)"
    assert host.pose_track.__doc__ == "pose_track(pk, idn, rows_m)"
    assert host.ROWS_L == (11, 13) and host.ROWS_R == (15, 16)
