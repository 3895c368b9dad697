"""vantorix._m2u.host: module layout, sessions, seeds and the exact numeric
helpers, each against the plain NumPy formulation in m2u_ref."""
import math
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import host

# Every name the module binds, in binding order.
ORDER = ["hashlib", "json", "math", "os", "np",
         "HOP", "C", "SWIN", "TW", "SP8", "GROUPS", "TBINS", "RAD2DEG", "BURN", "ROT",
         "_md5", "item_seed", "seed_of", "f16rt", "zscore_native",
         "_Np", "bweights", "tau_feat", "path_delta", "rotvec_to_rotmat",
         "ort_session", "LEGACY_TRUNK_CROP_R", "trunk_exact",
         "Pack", "M3Params", "Identity", "cone", "EyeMap", "XCal", "NumpyNoise", "RecNoise",
         "AR2Noise", "EncPair", "Enc", "DetS", "HeadL", "M3COpen", "M3XBOpen", "Retr",
         "compose", "ROWS_L", "ROWS_R", "Renderer", "_composite", "pose_track"]
HERE_NOW = ORDER[:ORDER.index("trunk_exact") + 1]

DOCS = {
    "_md5": "_md5(s: str) -> int",
    "item_seed": "item_seed(key: str) -> int",
    "seed_of": "seed_of(tag: str, key: str) -> int",
    "f16rt": "f16rt(x)",
    "zscore_native": "zscore_native(buf)",
    "_Np": "_Np(x, p)",
    "bweights": "bweights(u, p=3)",
    "tau_feat": "tau_feat(tau, started)",
    "path_delta": "path_delta(p, d, c, u)",
    "rotvec_to_rotmat": "rotvec_to_rotmat(w)",
    "ort_session": "ort_session(path, threads=1)",
    "trunk_exact": "trunk_exact(trunk_crop_r, R, R0=None) -> bool",
}


def test_names_bound_in_order():
    names = [n for n in vars(host) if n in ORDER]
    assert names == [n for n in ORDER if n in names]
    assert set(HERE_NOW) <= set(names)
    assert host.np is np and host.math is math
    for mod in ("hashlib", "json", "math", "os", "np"):
        assert isinstance(getattr(host, mod), types.ModuleType)


def test_sanitized_build_when_asked():
    """tools/sanitized_pytest.sh lays the sanitized module over a copy of the
    installed package."""
    if not os.environ.get("VANTORIX_SANITIZED"):
        pytest.skip("the plain build")
    maps = open("/proc/self/maps").read()
    assert "libasan" in maps and "libubsan" in maps
    assert host.__file__.startswith(os.environ["PYTHONPATH"])


def test_constants():
    want = [("HOP", 640, int), ("C", 4, int), ("SWIN", 32000, int), ("TW", 200, int),
            ("SP8", 1598 / 199, float), ("GROUPS", ((0, 4), (4, 8), (8, 12)), tuple),
            ("TBINS", ref.TBINS, list), ("RAD2DEG", 180.0 / math.pi, float), ("BURN", 200, int),
            ("ROT", (63, 64, 65), tuple), ("LEGACY_TRUNK_CROP_R", 5, int)]
    for name, value, kind in want:
        got = getattr(host, name)
        assert type(got) is kind and got == value, name
    assert host.RAD2DEG == 57.29577951308232 and host.SP8 == 8.030150753768844


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings_are_signature_lines(name):
    assert getattr(host, name).__doc__ == DOCS[name]


def test_import_needs_neither_onnxruntime_nor_opencv():
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("onnxruntime", "cv2"):
                    raise ImportError("blocked: " + name)
        sys.meta_path.insert(0, Block())
        from vantorix._m2u import host
        assert "onnxruntime" not in sys.modules and "cv2" not in sys.modules
        try:
            host.ort_session("model.onnx")
        except ImportError as e:
            print("ImportError", e)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError blocked: onnxruntime"), out.stdout + out.stderr


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    import onnx
    from onnx import TensorProto, helper
    g = helper.make_graph([helper.make_node("Neg", ["x"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    path = tmp_path_factory.mktemp("ort") / "neg.onnx"
    onnx.save(m, str(path))
    return str(path)


def test_ort_session_options(tiny_model):
    import onnxruntime as ort
    s = host.ort_session(tiny_model, 2.7)
    assert isinstance(s, ort.InferenceSession)
    o = s.get_session_options()
    assert o.intra_op_num_threads == 2 and o.inter_op_num_threads == 1
    assert o.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert o.log_severity_level == 3
    assert o.get_session_config_entry("session.intra_op.allow_spinning") == "0"
    assert s.get_providers() == ["CPUExecutionProvider"]
    assert s.run(None, {"x": np.array([1, -2], np.float32)})[0].tolist() == [-1, 2]
    assert host.ort_session(path=tiny_model).get_session_options().intra_op_num_threads == 1
    assert host.ort_session(tiny_model) is not host.ort_session(tiny_model)


def test_ort_session_failures(tiny_model, tmp_path):
    with pytest.raises(ValueError):
        host.ort_session(tiny_model, "two")
    with pytest.raises(TypeError):
        host.ort_session(tiny_model, None)
    with pytest.raises(Exception) as e:  # ONNX Runtime's own error, passed through
        host.ort_session(str(tmp_path / "missing.onnx"))
    assert "missing.onnx" in str(e.value)


@pytest.mark.parametrize("args,want", [
    ((None, 5), True), ((None, 6), False), ((-1, 99), True), ((-1, 99, 3), True),
    ((6, 6, 5), False), ((6, 6), True), (("6", 6), True), ((6.9, 6), True),
    ((6, 6.0), True), ((6, "6"), False), ((7, 7, 7), True), ((5, 5, None), True)])
def test_trunk_exact(args, want):
    assert host.trunk_exact(*args) is want
    assert ref.trunk_exact(*args) is want


def test_trunk_exact_refusals():
    with pytest.raises(ValueError):
        host.trunk_exact("5.0", 5)
    with pytest.raises(TypeError):
        host.trunk_exact([5], 5)


def test_seeds():
    assert host._md5("abc") == 2416005272
    assert host.item_seed("abc") == 268521624
    assert host.item_seed(key="abc") == 268521624
    assert host.seed_of("a", "bc") == host._md5("a:bc") == ref.seed_of("a", "bc")
    assert host.seed_of(1, "x") == host.seed_of("1", "x") == ref.seed_of(1, "x")
    assert host.seed_of(2.5, 7) == ref.md5_head("2.5:7")
    assert host.seed_of(tag=1e20, key=True) == ref.md5_head("1e+20:True")
    for key in ["", "ä", "日本語", "emoji 🙂", "a" * 1000]:
        assert host._md5(key) == ref.md5_head(key)
        assert host.item_seed(key) == ref.item_seed(key)
    assert max(host.seed_of("t", str(i)) for i in range(200)) >= 2 ** 31  # full 32-bit range
    with pytest.raises(AttributeError):
        host._md5(5)
    with pytest.raises(UnicodeEncodeError):
        host._md5("\ud800")


def _special_floats():
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2 ** 32, 200000, dtype=np.uint64).astype(np.uint32)
    edge = np.array([0.1, 1e-8, -1e-8, 65504, 65519.99, 65520, 65536, -70000, 2.0 ** -24, 2.0 ** -25,
                     3 * 2.0 ** -26, np.inf, -np.inf, np.nan, -np.nan, 0.0, -0.0, 6.1e-5], np.float32)
    return np.concatenate([bits.view(np.float32), edge])


def test_f16rt():
    x = _special_floats()
    x = x[~np.isnan(x) | (x.view(np.uint32) & 0x400000 != 0)]  # quiet NaNs: payload rules agree
    with np.errstate(over="ignore"):
        assert_bits(host.f16rt(x), ref.f16rt(x), nan_payload=True)
    assert host.f16rt(0.1).item() == 0.0999755859375 and host.f16rt(1e-8).item() == 0.0
    assert host.f16rt([70000.0, -70000.0]).tolist() == [np.inf, -np.inf]
    for arg in ([[1.5, 2.25], [3.0, 1e4]], 3, np.float64(0.3), np.arange(24.0).reshape(2, 3, 4)[:, ::2, 1:],
                np.asfortranarray(np.linspace(-9, 9, 30).reshape(5, 6)), np.zeros((0, 3))):
        assert_bits(host.f16rt(arg), ref.f16rt(arg), nan_payload=True)
    src = np.linspace(0, 1, 7, dtype=np.float32)
    keep = src.copy()
    out = host.f16rt(src)
    assert out is not src and np.array_equal(src, keep)
    assert host.f16rt(np.asfortranarray(np.ones((3, 4)))).flags.f_contiguous


@pytest.mark.parametrize("n", [0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 127, 128, 129, 130, 255, 256, 257,
                               500, 999, 1000, 8191, 8192, 8193, 32000])
def test_zscore_sizes(n):
    rng = np.random.default_rng(n)
    buf = rng.standard_normal(n) * 300 + 17
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning) if n == 0 else _nowarn():
        got = host.zscore_native(buf)
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning) if n == 0 else _nowarn():
        want = ref.zscore(buf)
    assert_bits(got, want)


class _nowarn:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_zscore_shapes_and_dtypes():
    rng = np.random.default_rng(5)
    cases = [rng.standard_normal((37, 29)), np.zeros(100), np.zeros((4, 5), np.float32),
             rng.integers(-30000, 30000, 32000).astype(np.int16), rng.standard_normal((6, 7, 8)).transpose(2, 0, 1),
             np.asfortranarray(rng.standard_normal((50, 40))), rng.standard_normal(3000)[::3],
             rng.standard_normal(1000).astype(np.float32), np.full(9, 1e300)]
    for buf in cases:
        keep = buf.copy()
        with np.errstate(all="ignore"):
            assert_bits(host.zscore_native(buf), ref.zscore(buf))
        assert np.array_equal(buf, keep)
    zero = host.zscore_native(np.zeros((3, 3)))
    assert zero.dtype == np.float32 and not zero.any()
    with pytest.raises(AttributeError):
        host.zscore_native([1.0, 2.0])


def test_basis_and_bweights():
    rng = np.random.default_rng(2)
    xs = [rng.uniform(-2, 7, 1000), np.arange(-1, 6, 0.5), 2.5, np.float64(0.25), [0.0, 1.0, 4.0, 5.0],
          np.array([np.nan, np.inf, -np.inf]), rng.uniform(-1, 5, (7, 9)), np.zeros(0)]
    for x in xs:
        for p in (0, 1, 2, 3, 4, 5):
            with np.errstate(all="ignore"):
                assert_bits(host._Np(x, p), ref.basis(x, p))
    us = [rng.uniform(0, 1, 500), rng.uniform(-3, 4, 500), 0.0, 1.0, 0.5, np.float32(0.3),
          rng.uniform(0, 1, (4, 6)), [-0.5, 1.5], np.zeros(0)]
    for u in us:
        for p in (3, 3.0, 2, 1, 4):
            assert_bits(host.bweights(u, p), ref.bweights(u, p))
        assert_bits(host.bweights(u), ref.bweights(u))
    assert host.bweights(0.0).tolist() == [1 / 6, 4 / 6, 1 / 6, 0.0]
    assert host.bweights(1.0).tolist() == [0.0, 1 / 6, 4 / 6, 1 / 6]
    assert host.bweights(0.5).tolist() == [1 / 48, 23 / 48, 23 / 48, 1 / 48]
    assert host.bweights(0.0, 2).tolist() == [0.5, 0.5, 0.0]
    assert host.bweights(np.zeros(5)).shape == (5, 4)
    assert not host.bweights(-3.0, 2).any()  # below the support, degree 2 vanishes
    for p in (2.0, 3.5, "3"):
        with pytest.raises(TypeError):
            host.bweights(0.5, p)


def test_tau_feat():
    for tau in [0, 3, 4, 4.5, 12, 24.999, 25, 63, 124, 125, 999999999, 1e9, 1e9 + 1, 1e300, np.int64(8),
                np.float32(30)]:
        for started in (False, True, 0, 1, "", "x", None):
            assert_bits(host.tau_feat(tau, started), ref.tau_feat(tau, started))
    v = host.tau_feat(4, True)
    assert v.dtype == np.float32 and v.shape == (26,) and v[14] == 1 and v.sum() == 1
    assert host.tau_feat(0, False)[0] == 1
    assert host.tau_feat(2e9, True)[25] == 1 and host.tau_feat(2e9, False)[12] == 1
    for bad in (-1, -1e-300, np.nan, -np.inf):
        with pytest.raises(ValueError, match="tau_feat: tau out of range"):
            host.tau_feat(bad, True)


def test_path_delta():
    rng = np.random.default_rng(3)
    c = np.array([0.0, 2.0, 3.5, 5.0, 9.0])
    d = rng.standard_normal((5, 4))
    u = rng.standard_normal(4)
    ps = [-1.0, 0.0, 1e-300, 1.0, 2.0, 3.5, 4.999, 5.0, 8.9, 9.0, 12.0, np.inf, -np.inf]
    assert_bits(host.path_delta(ps, d, c, u), ref.path_delta(ps, d, c, u))
    assert_bits(host.path_delta(2.0, d, c, u), ref.path_delta(2.0, d, c, u))
    q = rng.uniform(-3, 14, 500)
    for cc, uu in [(c, u), (c.astype(np.float32) + np.float32(0.1), 0.5), (c.astype(np.float16) + np.float16(0.3), u), (c.astype(int), u[None]), ([-1.0, 1e-10, 1, 1, 3], u)]:
        assert_bits(host.path_delta(q, d, cc, uu), ref.path_delta(q, d, cc, uu))
    for dd in (d.astype(np.float32), d.astype(np.float16), (d * 100).astype(np.int32)):
        assert_bits(host.path_delta(q, dd, c, u), ref.path_delta(q, dd, c, u))
    assert host.path_delta(9.0, d, c, u).tolist() == [d[-1].tolist()]
    assert np.array_equal(host.path_delta(-1.0, d, c, u)[0], -0.5 * d[1])
    assert host.path_delta([], d, c, u).shape == (0, 4)


def test_path_delta_refusals():
    d = np.ones((3, 2))
    with pytest.raises(IndexError):
        host.path_delta(-1.0, d, [0.0], [1, 1])       # c[1] missing
    with pytest.raises(IndexError):
        host.path_delta(4.5, d, [0.0, 2.0, 3.0, 4.0, 5.0], [1, 1])  # d[j] past d's rows
    with pytest.raises(IndexError):
        host.path_delta(np.nan, d, [0.0, 2.0, 3.0], [1, 1])  # NaN finds no knot
    with pytest.raises(IndexError):
        host.path_delta(1.0, np.ones(3), [0.0, 2.0], 1)      # knot values not 2-D
    with pytest.raises(ValueError):
        host.path_delta(5.0, d, [0.0, 2.0], [1, 2, 3])       # slope does not broadcast
    for case in [(-1.0, d, [0.0], [1, 1]), (4.5, d, [0.0, 2.0, 3.0, 4.0, 5.0], [1, 1])]:
        with pytest.raises(IndexError):
            ref.path_delta(*case)


def test_rotvec_to_rotmat():
    rng = np.random.default_rng(4)
    cases = [np.zeros(3), [0, 0, np.pi / 2], [1e-9, 0, 0], [3e-9, 4e-9, 0], rng.standard_normal((300, 3)),
             rng.standard_normal(30), rng.standard_normal((2, 5, 3)).astype(np.float32), np.zeros((0, 3)),
             [[np.nan, 0, 0], [np.inf, 0, 0]]]
    for w in cases:
        with np.errstate(all="ignore"):
            assert_bits(host.rotvec_to_rotmat(w), ref.rotvec_to_rotmat(w))
    assert np.array_equal(host.rotvec_to_rotmat(np.zeros(3)), np.eye(3)[None])
    r = host.rotvec_to_rotmat([0, 0, np.pi / 2])[0]
    assert np.allclose(r @ [1, 0, 0], [0, 1, 0])
    tiny = host.rotvec_to_rotmat([1e-9, 2e-9, 0])[0]
    K = np.array([[0, 0, 2e-9], [0, 0, -1e-9], [-2e-9, 1e-9, 0]])
    assert np.array_equal(tiny, np.eye(3) + K + 0.5 * (K @ K))
    assert host.rotvec_to_rotmat(np.zeros((7, 3))).shape == (7, 3, 3)
    assert host.rotvec_to_rotmat(np.zeros(21)).shape == (7, 3, 3)
    with pytest.raises(ValueError):
        host.rotvec_to_rotmat(np.zeros(4))
