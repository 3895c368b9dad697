"""vantorix._m2u.host: the model package (Pack), its eye-event parameters
(M3Params), the avatar identity (Identity) and cone, on packages and
identities written by the generator's m2u writer."""
import json
import os
import pickle
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import onnxruntime as ort
import pytest
from avatargen import m2u as gen

import m2u_ref as ref
from m2u_support import assert_bits
from vantorix._m2u import host

PACK_ATTRS = ["root", "j", "a", "R", "F", "W_TOK", "det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS",
              "base69", "W", "P", "d", "c", "pca_mu", "pca_V", "h", "stw", "m3", "s_trunk", "s_head", "s_det",
              "s_hctx", "s_hdraw", "flow_dims", "s_dflow", "flow_D", "motion_path", "lite_path", "trunk_in",
              "trunk_out"]
INT_MEMBERS = ["det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS"]
F64_MEMBERS = ["base69", "W", "P", "d", "c"]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return gen.write_package(tmp_path_factory.mktemp("m2u") / "pkg")


@pytest.fixture(scope="module")
def identity_file(tmp_path_factory):
    return gen.write_identity(tmp_path_factory.mktemp("m2u") / "idn.npz")


def test_classes_and_docstrings():
    for name, init in [("Pack", "__init__(self, root, threads=1)"), ("M3Params", "__init__(self, r, cal='eo')"),
                       ("Identity", "__init__(self, npz, doc)")]:
        cls = getattr(host, name)
        assert cls.__bases__ == (object,) and cls.__module__ == "vantorix._m2u.host"
        assert cls.__init__.__doc__ == init
    assert host.cone.__doc__ == "cone(P)"


def test_pack_attributes(package):
    pk = host.Pack(str(package), threads=2)
    assert list(vars(pk)) == PACK_ATTRS
    with np.load(package / "host.npz") as z:
        stored = {k: z[k] for k in z.files}
    assert list(pk.a) == list(stored)
    for k, v in stored.items():
        assert_bits(pk.a[k], v)
    for k in INT_MEMBERS:
        assert getattr(pk, k).dtype == np.int64 and np.array_equal(getattr(pk, k), stored[k])
        assert not np.shares_memory(getattr(pk, k), pk.a[k])
    for k in F64_MEMBERS:
        assert_bits(getattr(pk, k), stored[k].astype(np.float64))
    assert_bits(pk.pca_V, stored["pca_V"].astype(np.float32))
    assert (pk.R, pk.F, pk.W_TOK, pk.flow_D) == (5, 69, 4, 8)
    assert pk.h == gen.HEAD and pk.j["graphs"] == gen.GRAPHS
    assert [(w.shape, b.shape, w.dtype, b.dtype) for w, b in pk.stw] == \
        [((16, 126), (16,), np.float32, np.float32), ((65, 16), (65,), np.float32, np.float32)]
    assert all(type(p) is tuple for p in pk.stw)
    for s in ("s_trunk", "s_head", "s_det", "s_hctx", "s_hdraw", "s_dflow"):
        sess = getattr(pk, s)
        assert isinstance(sess, ort.InferenceSession)
        assert sess.get_session_options().intra_op_num_threads == 2
    assert pk.motion_path == os.path.join(str(package), "motion.onnx")
    assert pk.lite_path == os.path.join(str(package), "lite.onnx")
    assert (pk.trunk_in, pk.trunk_out) == ("wave", "trunk")
    assert isinstance(pk.m3, host.M3Params)
    want = ref.m3params(json.loads((package / "m3fit.json").read_text()), "eo")
    for k, v in want.items():
        got = getattr(pk.m3, k)
        assert_bits(got, v) if isinstance(v, np.ndarray) else (type(got) is type(v) and got == v) or \
            pytest.fail(k)


def _pack(tmp_path, name="pkg", **options):
    return host.Pack(str(gen.write_package(tmp_path / name, **options)))


@pytest.mark.parametrize("R,crop,loads", [(5, None, True), (6, None, False), (9, -1, True), (7, 7, True),
                                          (6, 5, False), ("6", "6", True)])
def test_trunk_check(tmp_path, R, crop, loads):
    if loads:
        assert _pack(tmp_path, R=R, trunk_crop_r=crop).R == int(R)
    else:
        with pytest.raises(ValueError) as e:
            _pack(tmp_path, R=R, trunk_crop_r=crop)
        assert str(e.value) == f"shared set: trunk crop R {crop} is not exact at host R {R}"


def test_trunk_check_fails_before_the_archive_is_read(tmp_path):
    root = gen.write_package(tmp_path / "pkg", R=6)
    (root / "host.npz").write_bytes(b"not an archive")
    with pytest.raises(ValueError, match="shared set: trunk crop R None is not exact at host R 6"):
        host.Pack(str(root))
    (root / "host.npz").unlink()
    with pytest.raises(ValueError, match="shared set"):
        host.Pack(str(root))


def test_pack_variants(tmp_path):
    pk = _pack(tmp_path, "noflow", flow=False)
    assert pk.s_dflow is None and pk.flow_dims.dtype == np.int64 and pk.flow_dims.size == 0
    assert "det_flow" not in pk.j["graphs"] and pk.flow_D == 0
    pk = _pack(tmp_path, "noD", json={"det_flow_D": None})
    assert pk.flow_D == 0 and pk.s_dflow is not None
    assert _pack(tmp_path, "st0", st_n=0).stw == []
    pk = _pack(tmp_path, "st2", st_n=2)
    assert len(pk.stw) == 2 and "st_w2" in pk.a and "st_b2" in pk.a
    pk = _pack(tmp_path, "i32", int32=True,
               npz={"P": np.float32([0.1, 0.2]), "pca_mu": np.float64([0.1, 0.3]), "extra": np.arange(3)})
    for k in INT_MEMBERS:
        assert pk.a[k].dtype == np.int32 and getattr(pk, k).dtype == np.int64
    assert_bits(pk.P, np.float32([0.1, 0.2]).astype(np.float64))
    assert_bits(pk.pca_mu, np.float32([0.1, 0.3]))
    assert_bits(pk.a["extra"], np.arange(3))
    pk = _pack(tmp_path, "names", trunk_names=("audio_in", "feat_out"))
    assert (pk.trunk_in, pk.trunk_out) == ("audio_in", "feat_out")
    pk = _pack(tmp_path, "utf8", json={"note": "Grüße, 日本"})
    assert pk.j["note"] == "Grüße, 日本"


@pytest.mark.parametrize("options,missing", [
    ({"json": {"graphs": {k: v for k, v in gen.GRAPHS.items() if k != "det_flow"}}}, "det_flow"),
    ({"npz": {"det_flow_dims": None}}, "det_flow_dims"),
    ({"npz": {"st_b1": None}}, "st_b1"),
    ({"json": {"graphs": {k: v for k, v in gen.GRAPHS.items() if k != "motion"}}}, "motion"),
    ({"json": {"graphs": {k: v for k, v in gen.GRAPHS.items() if k != "lite"}}}, "lite"),
    ({"json": {"det_F": None}}, "det_F"),
    ({"json": {"m3_cal": None}}, "m3_cal"),
    ({"npz": {"DRIVEN": None}}, "DRIVEN"),
])
def test_pack_missing_keys(tmp_path, options, missing):
    with pytest.raises(KeyError) as e:
        _pack(tmp_path, **options)
    assert e.value.args == (missing,)


@pytest.mark.parametrize("name", ["/etc/hostname", "../outside.onnx", "sub/../../x.onnx", "a/..", ".."])
def test_graph_path_may_not_leave_the_package(tmp_path, name):
    graphs = dict(gen.GRAPHS, head_draw=name)
    with pytest.raises(ValueError) as e:
        _pack(tmp_path, json={"graphs": graphs})
    assert str(e.value) == f"graph path leaves the package: {name}"


def test_graph_in_a_subfolder_loads(tmp_path):
    root = gen.write_package(tmp_path / "pkg")
    (root / "sub").mkdir()
    (root / "lite.onnx").rename(root / "sub" / "lite.onnx")
    doc = json.loads((root / "host.json").read_text())
    doc["graphs"]["lite"] = "sub/lite.onnx"
    (root / "host.json").write_text(json.dumps(doc))
    assert host.Pack(str(root)).lite_path == os.path.join(str(root), "sub/lite.onnx")


def test_package_reads_utf8_under_any_locale(tmp_path):
    root = gen.write_package(tmp_path / "pkg", json={"note": "Grüße"})
    code = textwrap.dedent(f"""
        import locale
        from vantorix._m2u import host
        assert locale.getpreferredencoding(False).lower() in ("ascii", "ansi_x3.4-1968"), locale.getpreferredencoding(False)
        print(host.Pack({str(root)!r}).j["note"])
    """)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0", PYTHONIOENCODING="utf-8")
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                         encoding="utf-8")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Grüße"


# --- M3Params ---------------------------------------------------------------------

def _fit(**over):
    doc = gen.m3fit()
    doc.update(over)
    return doc


def _same_m3(got, want):
    assert list(vars(got)) == list(want)
    for k, v in want.items():
        g = getattr(got, k)
        if isinstance(v, np.ndarray):
            assert_bits(g, v)
        else:
            assert type(g) is type(v) and g == v, k


def test_m3params_filter():
    ends = [0.05, -0.05, 0.0500001, float("nan"), 0.0, -0.0500001, 1e-9]
    lib = [[0.3, 0.1, e] for e in ends]
    doc = _fit(lib_rel=lib, lib_pre=list(range(7)), lib_flut=[1, 0, 1, 0, 1, 0, "x"])
    m = host.M3Params(doc)
    _same_m3(m, ref.m3params(doc))
    assert m.pre.tolist() == [0.0, 1.0, 4.0, 6.0] and m.flut.tolist() == [True, False, True, True]
    none = host.M3Params(_fit(lib_rel=[[0.1, 0.2], [0.3, 0.4]], lib_pre=[1, 2], lib_flut=[True, False]))
    assert none.lib.shape == (0, 2) and none.pre.shape == (0,) and none.flut.shape == (0,)


def test_m3params_values():
    doc = _fit(REFRACT=3.9, u=[1, 2], causal={"AWIN": [[0, 2], [3, 9]]})
    m = host.M3Params(doc)
    _same_m3(m, ref.m3params(doc))
    assert m.REF == 3 and m.u.dtype == np.int64 and m.aw == [(0, 2), (3, 9)] and m.k == 150
    assert host.M3Params(_fit(u=[1, 2.5])).u.dtype == np.float64
    assert host.M3Params(doc).b == -3.0 and host.M3Params(doc, "ec").b == -3.5
    assert host.M3Params(r=doc, cal="ec").b == -3.5
    with pytest.raises(KeyError):
        host.M3Params(doc, "nope")
    with pytest.raises(IndexError):
        host.M3Params(_fit(lib_pre=[1.0]))
    with pytest.raises(IndexError):
        host.M3Params(_fit(lib_rel=[0.0, 0.1]))
    with pytest.raises(KeyError):
        host.M3Params({k: v for k, v in doc.items() if k != "resid"})


# --- Identity and cone ------------------------------------------------------------

def _same_identity(got, want):
    assert list(vars(got)) == list(want)
    for k, v in want.items():
        g = getattr(got, k)
        if isinstance(v, dict):
            assert list(g) == list(v), k
            for kk, vv in v.items():
                assert_bits(g[kk], vv) if isinstance(vv, np.ndarray) else (type(g[kk]) is type(vv) and g[kk] == vv)
        elif isinstance(v, np.ndarray):
            assert_bits(g, v)
        else:
            assert g is v or (type(g) is type(v) and g == v), k


def test_identity_attributes(identity_file):
    doc = object()
    idn = host.Identity(str(identity_file), doc)
    _same_identity(idn, ref.identity(str(identity_file), doc))
    assert idn.doc is doc
    assert list(idn.src) == ["kp_c", "R", "exp", "t", "scale", "x_s"]
    assert list(idn.r) == ref.R_KEYS
    for v in idn.r.values():
        assert v.dtype == np.float32 and v.flags.c_contiguous
    assert idn.planes.shape == (1, 12, 512, 512) and idn.planes.flags.c_contiguous
    assert idn.src["x_s"].dtype == np.float32 and type(idn.src["scale"]) is float
    with open(identity_file, "rb") as f:  # an open file works too
        _same_identity(host.Identity(npz=f, doc=None), ref.identity(str(identity_file), None))


def test_identity_variants(tmp_path):
    p = gen.write_identity(tmp_path / "a.npz", proj=False, xcal=False, members={"extra": np.ones(3)})
    idn = host.Identity(str(p), None)
    assert idn.xcal_m is None and idn.bank_proj is None and idn.bank_mu is None
    _same_identity(idn, ref.identity(str(p), None))
    p = gen.write_identity(tmp_path / "b.npz", members={"xcal_m": np.float32([0.5]), "bank_mu": np.ones(1),
                                                        "bank_roi": np.int16([1, 2, 3, 4]),
                                                        "g_f32": np.asfortranarray(np.ones((3, 4)))})
    idn = host.Identity(str(p), None)
    assert_bits(idn.xcal_m, np.float64([0.5])) and idn.bank_mu.shape == (1,)
    assert_bits(idn.roi_m, np.float32([1, 2, 3, 4]))
    assert idn.r["g_f32"].flags.c_contiguous
    _same_identity(idn, ref.identity(str(p), None))
    with pytest.raises(KeyError) as e:
        host.Identity(str(gen.write_identity(tmp_path / "c.npz", drop=["src_kp_c"])), None)
    assert e.value.args == ("src_kp_c",)
    with pytest.raises(TypeError):
        host.Identity(str(gen.write_identity(tmp_path / "d.npz", members={"src_scale": np.ones(2)})), None)
    with pytest.raises(TypeError):
        host.Identity(str(gen.write_identity(tmp_path / "e.npz", members={"shift": np.ones((2, 2))})), None)


def test_cone_against_numpy():
    r = np.random.default_rng(9)
    cases = [r.standard_normal((2, 3, 17, 23)).astype(np.float32), r.standard_normal((1, 2, 9, 5)),
             r.standard_normal((1, 3, 1, 7)).astype(np.float32), r.standard_normal((1, 3, 6, 1)),
             r.standard_normal((1, 1, 1, 1)), np.zeros((0, 3, 4, 4), np.float32),
             r.standard_normal((2, 3, 8, 8)).astype(np.float32).transpose(0, 1, 3, 2),
             r.integers(-50, 50, (1, 2, 5, 6)).astype(np.int16), r.standard_normal((1, 3, 5, 4)).astype(np.float16),
             np.full((1, 1, 3, 3), 3e38, np.float32), [[[[1.0, 2.0], [4.0, 8.0]]]]]
    for P in cases:
        with np.errstate(all="ignore"):
            assert_bits(host.cone(P), ref.cone(P))
    flat = host.cone(np.arange(6.0).reshape(1, 1, 1, 6))
    assert not flat[0, 2].any() and not flat[0, 3].any()  # height 1: no vertical differences
    P = r.standard_normal((1, 1, 4, 5))
    assert host.cone(P)[0, 1, :, 0].tolist() == (P[0, 0, :, 1] - P[0, 0, :, 0]).astype(np.float32).tolist()


@pytest.mark.parametrize("shape", [(3, 4, 5), (1, 1, 2, 3, 4), (4,), ()])
def test_cone_needs_four_axes(shape):
    with pytest.raises(ValueError):
        host.cone(np.zeros(shape, np.float32))
    with pytest.raises(ValueError):
        ref.cone(np.zeros(shape, np.float32))


def test_cone_empty_image_axes():
    for shape in [(1, 1, 0, 3), (1, 1, 3, 0)]:
        with pytest.raises(ValueError) as mine:
            host.cone(np.zeros(shape, np.float32))
        with pytest.raises(ValueError) as theirs:
            ref.cone(np.zeros(shape, np.float32))
        assert str(mine.value) == str(theirs.value)


# --- refusals -----------------------------------------------------------------------

class _MakesFile:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_pickled_members_are_refused(tmp_path):
    marker = tmp_path / "created-by-unpickling"
    evil = np.array([_MakesFile(str(marker))], dtype=object)
    assert pickle.loads(pickle.dumps(_MakesFile(str(tmp_path / "probe")))) and (tmp_path / "probe").exists()
    with pytest.raises(ValueError):
        _pack(tmp_path, npz={"trap": evil})
    with pytest.raises(ValueError):
        host.Identity(str(gen.write_identity(tmp_path / "i.npz", members={"trap": evil})), None)
    with pytest.raises(ValueError):
        _pack(tmp_path, "p2", npz={"W": np.array([1, "x", None], dtype=object)})
    assert not marker.exists()


def _damaged(data, rng):
    yield data[: len(data) // 2]
    yield data[:30]
    yield b""
    for _ in range(12):
        b = bytearray(data)
        for pos in rng.integers(0, len(b), 3):
            b[pos] ^= 1 << int(rng.integers(0, 8))
        yield bytes(b)


# What a damaged archive or text may raise: the archive and text readers'
# own errors (a JSON or UTF-8 error is a ValueError), or a missing key for a
# name the damage changed. Nothing else, and never nothing.
_ARCHIVE_ERRORS = (zipfile.BadZipFile, EOFError, NotImplementedError, ValueError)
_TEXT_ERRORS = (ValueError, KeyError)


def test_damaged_files_raise_python_errors(tmp_path, package, identity_file):
    rng = np.random.default_rng(4)
    work = tmp_path / "pkg"
    gen.write_package(work)
    for name, errors in (("host.npz", _ARCHIVE_ERRORS), ("host.json", _TEXT_ERRORS), ("m3fit.json", _TEXT_ERRORS)):
        original = (package / name).read_bytes()
        for bad in _damaged(original, rng):
            (work / name).write_bytes(bad)
            with pytest.raises(errors):
                host.Pack(str(work))
            (work / name).write_bytes(original)
    original = identity_file.read_bytes()
    for bad in _damaged(original, rng):
        (tmp_path / "idn.npz").write_bytes(bad)
        with pytest.raises(_ARCHIVE_ERRORS):
            host.Identity(str(tmp_path / "idn.npz"), None)


@pytest.mark.parametrize("over", [{"R": "five"}, {"R": None}, {"graphs": ["det"]}, {"head": None, "st_n": "x"},
                                  {"det_window": [4]}, {"graphs": {**gen.GRAPHS, "det": 7}},
                                  {"graphs": {**gen.GRAPHS, "det": "missing.onnx"}}, {"hazard": 1}])
def test_wrongly_typed_package_values(tmp_path, over):
    m3 = over.pop("hazard", None) and {"hazard": []}
    with pytest.raises(Exception):
        _pack(tmp_path, json=over, m3=m3)


def test_negative_layer_count_reads_no_layer(tmp_path):
    assert _pack(tmp_path, json={"st_n": -1.5}).stw == []


def test_wrongly_typed_identity_members(tmp_path):
    for members in ({"src_kp_c": np.array(["a", "b"])}, {"g_src": np.zeros((2, 2), np.float32)},
                    {"bank_roi": np.array([b"x"])}):
        with pytest.raises((ValueError, TypeError)):
            host.Identity(str(gen.write_identity(tmp_path / "w.npz", members=members)), None)
