"""The render host's colour correction, WSOLA tempo change and LiteRT model
chain, against the tiny tamberline-2 models of the avatar generator."""
import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

import tflhost_reference as ref
from avatargen import tamberline2 as t2

import vantorix._tamberline2._tflhost as t

# --- colour correction

IDENTITY = np.tile(np.arange(256, dtype=np.uint8), (3, 1))


@pytest.mark.parametrize("value,on", [(None, True), ("", True), ("1", True), ("00", True), ("disabled", True),
                                      ("0", False), ("FALSE", False), ("  Off ", False), ("no", False), ("off", False)])
def test_color_enabled(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("TAMBERLINE2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("TAMBERLINE2_COLOR_CORRECT", value)
    assert t._color_enabled() is on


def _cc(obj):
    cc, reason = t.parse_color_correct(json.dumps(obj).encode())
    assert cc is not None, reason
    return cc


def test_table_apply_and_describe():
    frame = np.random.default_rng(1).integers(0, 256, (7, 5, 3), dtype=np.uint8)
    cc = _cc({"lut": IDENTITY.tolist()})
    out = cc.apply(frame)
    assert np.array_equal(out, frame) and out is not frame and out.flags.c_contiguous
    assert cc.describe().endswith("R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0")
    lut = IDENTITY.copy()
    lut[0] = np.minimum(np.arange(256) + 1, 255)
    lut[1, :64] += 1   # 64 entries off by one: mean 0.25 prints 0.2
    lut[2, :192] += 1  # 192 entries: mean 0.75 prints 0.8
    d = _cc({"lut": lut.tolist()}).describe()
    assert d == "per-channel LUT (model->driver), deviation from identity: R max 1 mean 1.0/G max 1 mean 0.2/B max 1 mean 0.8"
    inv = _cc({"lut": (255 - IDENTITY).tolist()})
    assert inv.describe().count("max 255 mean 128.0") == 3
    assert np.array_equal(inv.apply(frame), 255 - frame)
    assert np.array_equal(inv.apply(frame[:, ::2]), 255 - frame[:, ::2])  # any strides


def test_gain_bias_apply():
    cc = _cc({"gain": [1.5, 1.0, 1.0], "bias": [0.0, -10.0, 0.7]})
    frame = np.array([[[200, 5, 100], [3, 11, 254]]], np.uint8)
    assert cc.apply(frame).tolist() == [[[255, 0, 100], [4, 1, 254]]]
    assert cc.describe() == "per-channel gain=[1.5, 1.0, 1.0] bias=[0.0, -10.0, 0.7]"
    nan = t.ColorCorrect("gain_bias", gain=np.array([np.nan, 1, 1], np.float32), bias=np.zeros(3, np.float32))
    assert nan.apply(frame)[..., 0].tolist() == [[0, 0]]


def test_apply_refuses_misshapen_input():
    cc = _cc({"lut": IDENTITY.tolist()})
    for frame in (np.zeros((4, 4), np.uint8), np.zeros((4, 4, 4), np.uint8), np.zeros((4, 4, 3), np.float32)):
        with pytest.raises(ValueError):
            cc.apply(frame)
    short = t.ColorCorrect("lut", lut=IDENTITY[:, :100])
    for call in (lambda: short.apply(np.zeros((2, 2, 3), np.uint8)), short.describe, lambda: t.color_descriptor(short)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(ValueError):
        t.ColorCorrect("gain_bias", gain=np.ones(2, np.float32), bias=np.zeros(3, np.float32)).describe()


def test_record_is_slots_only_keyword_only():
    cc = t.ColorCorrect("x", source="s")
    assert (cc.kind, cc.lut, cc.gain, cc.bias, cc.source) == ("x", None, None, None, "s")
    assert t.ColorCorrect.__slots__ == ("kind", "lut", "gain", "bias", "source")
    with pytest.raises(AttributeError):
        cc.other = 1
    with pytest.raises(TypeError):
        t.ColorCorrect("lut", IDENTITY)


def test_descriptor_hashes():
    assert t.color_descriptor(None) is None
    d = t.color_descriptor(_cc({"lut": IDENTITY.tolist()}))
    assert list(d) == ["kind", "sha256"] and d["kind"] == "lut"
    assert d["sha256"] == hashlib.sha256(bytes(range(256)) * 3).hexdigest()
    g = t.color_descriptor(_cc({"gain": [1, 1, 1], "bias": [0, 0, 0]}))
    assert g == {"kind": "gain_bias", "sha256": hashlib.sha256(b"\x00\x00\x80\x3f" * 3 + bytes(12)).hexdigest()}


M = "color.json"
NOTJSON = f"{M} is present but is not parsable json ("


@pytest.mark.parametrize("raw,prefix", [
    (None, "this container carries no color.json"),
    (b"", NOTJSON), (b"\xff{}", NOTJSON), ("\ufeff{}".encode(), NOTJSON),
    (b"[1,2]", f"{M} is present but is not a json object (got list)"),
    (b'"s"', f"{M} is present but is not a json object (got str)"),
    (b"3", f"{M} is present but is not a json object (got int)"),
    (b"2.5", f"{M} is present but is not a json object (got float)"),
    (b"true", f"{M} is present but is not a json object (got bool)"),
    (b"null", f"{M} is present but is not a json object (got NoneType)"),
    (b"{}", f"{M} is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: [])"),
    (b'{"gain": [1, 1, 1], "gains": 1}', f"{M} is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain', 'gains'])"),
    (json.dumps({"lut": IDENTITY[:2].tolist()}).encode(),
     f"{M}: 'lut' has shape (2, 256), the contract is (3, 256) \u2014 refusing to apply a mis-shaped table"),
    (json.dumps({"lut": list(range(256)) * 3}).encode(), f"{M}: 'lut' has shape (768,), the contract"),
    (b'{"lut": 7}', f"{M}: 'lut' has shape (), the contract"),
    (b'{"lut": [["abc"]]}', f"{M}: 'lut' is not a uint8 array ("),
    (b'{"lut": [[1, 2], [3]]}', f"{M}: 'lut' is not a uint8 array ("),
    (json.dumps({"lut": [[256] * 256] * 3}).encode(), f"{M}: 'lut' is not a uint8 array ("),
    (json.dumps({"lut": [[-1] * 256] * 3}).encode(), f"{M}: 'lut' is not a uint8 array ("),
    (b'{"gain": [1, 1, 1, 1], "bias": [0, 0, 0]}', f"{M}: gain(4,)/bias(3,), the contract is (3,)/(3,)"),
    (b'{"gain": ["x", 1, 1], "bias": [0, 0, 0]}', f"{M}: 'gain'/'bias' are not float arrays ("),
])
def test_parse_refusals(raw, prefix):
    cc, reason = t.parse_color_correct(raw)
    assert cc is None and reason.startswith(prefix), reason
    if prefix == NOTJSON:
        assert reason.endswith(") \u2014 refusing to invent an identity LUT")


def test_parse_accepts_forms():
    obj = {"lut": IDENTITY.tolist(), "gain": [1, 1, 1], "bias": [0, 0, 0]}
    for raw in (json.dumps(obj).encode(), bytearray(json.dumps(obj).encode()), json.dumps(obj), obj):
        cc, reason = t.parse_color_correct(raw)
        assert cc.kind == "lut" and reason == "per-channel LUT (model->driver) from color.json"
    cc, reason = t.parse_color_correct(b'{"gain": [1, 2, 3], "bias": [0, 0, null]}', "b.imx!color.json")
    assert cc.kind == "gain_bias" and reason == "per-channel gain/bias from b.imx!color.json"
    assert cc.gain.dtype == np.float32 and np.isnan(cc.bias[2]) and cc.source == "b.imx!color.json"


def test_parse_survives_mutated_texts():
    base = json.dumps({"lut": IDENTITY.tolist(), "gain": [1.5, 1, 1], "bias": [0, 0, 0]}).encode()
    rng = np.random.default_rng(3)
    for _ in range(400):
        b = bytearray(base)
        for _ in range(int(rng.integers(1, 6))):
            b[int(rng.integers(0, len(b)))] = int(rng.integers(0, 256))
        cc, reason = t.parse_color_correct(bytes(b))
        assert isinstance(reason, str)
        if cc is not None:
            cc.describe()
            t.color_descriptor(cc)


# --- WSOLA

def test_wsola_grid_conversions():
    d = np.array([1.0, 2.0, -1.0, -3.0, 0.5], np.float32)
    assert t._wsola_from_buf(t._wsola_to_buf(d)).tolist() == [1.0, 1.0, -1.0, -1.0, 0.5]
    assert t._wsola_to_buf(np.array([1.0, -1.0, 0.5, np.inf, -np.inf])).tolist() == [16777216, -16777216, 8388608, 16777216, -16777216]
    assert t._wsola_to_buf(np.array([np.nan])).tolist() == [0.0]
    assert t._wsola_from_buf(np.array([np.nan])).tolist() == [0.0]
    assert t.tempo_wsola.__doc__ == "tempo_wsola(x: np.ndarray, factor: float = 1.25) -> np.ndarray"
    assert t._wsola_to_buf.__doc__ == "_wsola_to_buf(d: np.ndarray) -> np.ndarray"
    assert t._wsola_from_buf.__doc__ == "_wsola_from_buf(v: np.ndarray) -> np.ndarray"


def _signals():
    rng = np.random.default_rng(7)
    n = 44000
    yield "noise", (rng.standard_normal(n) * 0.2).astype(np.float32)
    yield "sine", (0.5 * np.sin(np.arange(n) * 0.031)).astype(np.float32)
    yield "silence", np.zeros(n, np.float32)
    yield "short", (rng.standard_normal(1400) * 0.1).astype(np.float32)
    yield "loud", (rng.standard_normal(9000) * 3).astype(np.float32)


@pytest.mark.parametrize("name,x", list(_signals()), ids=[n for n, _ in _signals()])
@pytest.mark.parametrize("factor", [1.25, 1.0, 0.8, 2.0])
def test_wsola_bit_exact(name, x, factor):
    got = t.tempo_wsola(x, factor)
    want = ref.wsola(x, factor)
    assert got.dtype == np.float32 and got.tobytes() == want.tobytes()


def test_wsola_lengths_and_factors():
    x = np.zeros(44000, np.float32)
    assert len(t.tempo_wsola(x)) == 35200
    assert t.tempo_wsola(np.zeros(0, np.float32)).shape == (0,)
    assert t.tempo_wsola(x, -1.0).shape == (0,) and t.tempo_wsola(x, float("inf")).shape == (0,)
    with pytest.raises(ZeroDivisionError):
        t.tempo_wsola(x, 0.0)
    with pytest.raises(ValueError):
        t.tempo_wsola(x, float("nan"))
    with pytest.raises(OverflowError):
        t.tempo_wsola(x, 1e-300)
    with pytest.raises(ValueError):
        t.tempo_wsola(np.zeros((2, 3), np.float32))
    y = (np.random.default_rng(0).standard_normal(2000) * 0.1).astype(np.float32)
    out = t.tempo_wsola(y)
    out[:] = 0
    assert y.any()
    nan = y.copy()
    nan[5] = np.nan
    assert np.isfinite(t.tempo_wsola(nan)).all()


def test_wsola_identity_factor_on_grid_signal():
    x = (0.5 * np.sin(np.arange(20000) * 0.0123 + np.arange(20000) ** 1.3 * 1e-4)).astype(np.float32)
    grid = ref.from_grid(ref.to_grid(x))
    out = t.tempo_wsola(grid, 1.0)
    assert len(out) == len(x)
    assert np.max(np.abs(out.astype(np.float64) - grid)) <= 2.0 ** -24


# --- the model chain

@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("t2")
    paths = {
        "combined": d / "combined_litert.tflite",
        "enc": d / "shared-enc.tflite",
        "id": d / "identity.tflite",
        "q8": d / "combined_litert_q8gd.tflite",
    }
    paths["combined"].write_bytes(t2.combined_model())
    paths["enc"].write_bytes(t2.shared_encoder_model())
    paths["id"].write_bytes(t2.identity_model())
    paths["q8"].write_bytes(t2.combined_model(t2.MARKERS["q8gd"]))
    return paths


CANON = t2.canon().reshape(-1)


@pytest.mark.parametrize("form", [str, os.fsencode, Path, lambda p: [str(p)]])
def test_chain_path_forms(models, form):
    c = t.LitertChain(form(models["combined"]), CANON, 1)
    assert len(c._its) == 1 and (c._hist_key, c._atok_key) == ("args_0", "args_1")
    assert c.canon.shape == (16, 4680) and c.canon.dtype == np.float32
    c.canon[0, 0] = 5  # the chain's own copy
    assert CANON[0] != 5


def test_chain_first_file_wins(models):
    c = t.LitertChain([models["q8"], models["combined"]], CANON, 1)
    lat = c.run_step(c.new_hist(), np.zeros((16, 384), np.float32))
    xs, n = t.build_dec_inputs([lat], 1, None)
    assert c.run_dec_frames(xs, n)[0][1, 0, 0] == np.float32(t2.MARKERS["q8gd"])


def test_chain_missing_signatures(models, monkeypatch):
    released = []
    monkeypatch.setattr(t, "_release_staged", lambda paths: released.append(list(paths)))
    with pytest.raises(RuntimeError) as e:
        t.LitertChain([models["enc"]], CANON, 1)
    assert str(e.value) == (f"LiteRT chain missing signature(s) ['step', 'dec16', 'dec8'] across ['{models['enc']}'] "
                            "(have ['enc', 'tok14']); need combined_litert.tflite OR shared-enc.tflite + identity.tflite")
    with pytest.raises(RuntimeError, match=r"missing signature\(s\) \['enc', 'tok14', 'step', 'dec16', 'dec8'\] across \[\] \(have \[\]\)"):
        t.LitertChain([], CANON, 1)
    assert released == [[models["enc"]], []]


def test_chain_split_runs_like_combined(models):
    a = t.LitertChain([models["enc"], models["id"]], CANON, 1)
    b = t.LitertChain(models["combined"], CANON, 1)
    audio = (0.3 * np.sin(np.arange(35200) * 0.05)).astype(np.float32)
    ta, tb = a.run_tok(a.run_enc(audio)), b.run_tok(b.run_enc(audio))
    assert ta.shape == (14, 16, 384) and np.array_equal(ta, tb)
    h = a.new_hist()
    la = a.run_step(h, ta[0])
    assert la.shape == (16, 90, 52) and np.array_equal(la, b.run_step(h, tb[0]))
    with pytest.raises(ValueError):
        a.run_enc(audio[:-1])


def test_chain_finds_the_history_by_rank(models, tmp_path):
    swapped = tmp_path / "swapped.tflite"
    swapped.write_bytes(t2.combined_model(step_names=("args_1", "args_0")))
    a, b = t.LitertChain(str(swapped), CANON, 1), t.LitertChain(models["combined"], CANON, 1)
    assert (a._hist_key, a._atok_key) == ("args_1", "args_0")
    tok = np.random.default_rng(3).uniform(0, 1, (16, 384)).astype(np.float32)
    assert np.array_equal(a.run_step(a.new_hist(), tok), b.run_step(b.new_hist(), tok))


def test_history():
    c = t.LitertChain.__new__(t.LitertChain)  # shift_hist needs no chain
    h = np.repeat(t2.canon()[:, None], 16, axis=1)[None].astype(np.float32).copy()
    canon = h.copy()
    lat = np.full((16, 90, 52), 7, np.float32)
    t.LitertChain.shift_hist(h, lat.reshape(-1))
    assert np.array_equal(h[0, :, :15], canon[0, :, 1:]) and (h[0, :, 15] == 7).all()
    for k in range(16):
        t.LitertChain.shift_hist(h, np.full(74880, k, np.float32))
    assert np.array_equal(h[0, :, :, 0, 0], np.tile(np.arange(16, dtype=np.float32), (16, 1)))
    with pytest.raises(ValueError):
        t.LitertChain.shift_hist(h, np.zeros(10, np.float32))
    assert np.array_equal(h[0, :, 14], h[0, :, 15])  # shifted, then refused
    # A history that is not contiguous float32 shifts the same, in place.
    f64 = np.repeat(t2.canon()[:, None], 16, axis=1)[None].astype(np.float64)
    t.LitertChain.shift_hist(f64, lat)
    assert (f64[0, :, 15] == 7).all() and np.array_equal(f64[0, :, 14], t2.canon())


def test_new_hist_independent(models):
    c = t.LitertChain(models["combined"], CANON, 1)
    h1, h2 = c.new_hist(), c.new_hist()
    assert h1.shape == (1, 16, 16, 90, 52) and h1.flags.c_contiguous and h1.flags.writeable
    assert all(np.array_equal(h1[0, ch, s], c.canon[ch].reshape(90, 52)) for ch in (0, 15) for s in (0, 15))
    h1[0] = 0
    assert h2.any() and c.canon.any()
    lat = c.run_step(h2, np.ones((1, 16, 384), np.float32))
    assert np.array_equal(h2, c.new_hist())  # run_step leaves hist alone


@pytest.mark.parametrize("blk,prev,n", [(0, False, 0), (1, False, 1), (1, True, 4), (6, False, 21), (8, True, 32)])
def test_build_dec_inputs(blk, prev, n):
    lats = [np.full((16, 90, 52), i + 1, np.float32) for i in range(max(blk, 1))]
    p = np.full((16, 90, 52), -1, np.float32) if prev else None
    xs, got = t.build_dec_inputs(lats, blk, p)
    assert got == n and xs.shape == (n, 36, 90, 52) and xs.dtype == np.float32
    rows = [(i, j) for i in range(blk) for j in range(3 if i == 0 and not prev else 0, 4)]
    for r, (i, j) in enumerate(rows):
        assert (xs[r, :16] == i + 1).all()
        assert (xs[r, 16:32] == (i if i > 0 else (-1 if prev else 1))).all()
        phases = xs[r, 32:36].reshape(4, -1)
        assert (phases[j] == 1).all() and (np.delete(phases, j, 0) == 0).all()


@pytest.mark.parametrize("n,calls", [(0, []), (1, [8]), (8, [8]), (9, [16]), (17, [16, 8]), (21, [16, 8]),
                                     (24, [16, 8]), (25, [16, 16]), (32, [16, 16])])
def test_decoder_batches(models, n, calls):
    c = t.LitertChain(models["combined"], CANON, 2)
    seen = []
    for key in ("dec16", "dec8"):
        runner = getattr(c, key)
        setattr(c, key, lambda args_0, runner=runner, key=key: (seen.append((key, args_0.shape[0])), runner(args_0=args_0))[1])
    rng = np.random.default_rng(n)
    xs = rng.random((n, 36, 90, 52), dtype=np.float32)
    frames = c.run_dec_frames(xs, n)
    assert [s for _, s in seen] == calls
    batch = c.run_dec_batch(xs, n)
    assert batch.shape == (n, 3, 720, 416) and len(frames) == n
    for r in range(n):
        assert np.array_equal(frames[r], batch[r])
        assert frames[r].base is not None and frames[r].flags.writeable and frames[r].dtype == np.float32


def test_decoder_phase_and_order(models):
    c = t.LitertChain(models["combined"], CANON, 2)
    lats = [c.canon.reshape(16, 90, 52) + i for i in range(6)]
    xs, n = t.build_dec_inputs(lats, 6, None)
    frames = c.run_dec_frames(xs, n)
    phases = [round((float(f[2, 0, 0]) - 0.2) * 10) for f in frames]
    assert phases == [3] + [0, 1, 2, 3] * 5
