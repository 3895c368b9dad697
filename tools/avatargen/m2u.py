"""The m2u edition's model package and avatar identity, small and synthetic.

`write_package(root, **options)` writes a package directory: "host.json",
"host.npz", "m3fit.json" and its eight ONNX graphs, each tiny but real:
speech energy passes the trunk and the head, "det" turns it into
mouth-opening offsets, "motion" turns keypoints into a sampling grid that
opens the drawn mouth, and "lite" returns the warped picture.
`write_identity(path, **options)` writes a 29-member identity archive whose
512 x 512 feature image is a drawn face. `write_avatar(root)` puts both into
a unified avatar directory with its "manifest.json".

Options give the variants tests need; `json` and `npz` override or, with the
value None, remove keys of "host.json" and members of "host.npz".
"""
from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper

from .graphs import model, node, value_info

C = 4            # frames per token
F = 69           # motion columns per frame
N_ID = 126       # identity width of the expression stream
N_HEAD_ID = 129  # identity width of the head model
LT = 400         # trunk steps over one 32000-sample window
D_EMB = 768
MOUTH = (17, 18, 19, 20)              # keypoints of the drawn mouth
EYE_ROWS = (11, 13, 15, 16)           # keypoints of the eyes
DET_DIMS = [3 * k + 1 for k in MOUTH]  # vertical offsets of the mouth
FLOW_DIMS = [3 * 17 + 2, 3 * 18 + 2]
EYE4 = [3 * k + c for k in EYE_ROWS for c in range(3)]
DRIVEN = [3 * k + c for k in MOUTH for c in range(3)]
HEAD = {"p": 3, "nk": 1, "S": 4, "D": 4, "pf": 3, "nkf": 2, "ncode": 4, "Lc": 4, "eps": 0.01, "hid_shape": [1, 8]}
GRAPHS = {"enc_trunk": "enc_trunk.onnx", "enc_head": "enc_head.onnx", "det": "det.onnx", "det_flow": "det_flow.onnx",
          "head_ctx": "head_ctx.onnx", "head_draw": "head_draw.onnx", "motion": "motion.onnx", "lite": "lite.onnx"}
GRID = 64        # side of the motion graph's grids
E_STATES = 5     # eye states of the identity
BANK = 4         # bank entries of the identity


def _f32(name, a):
    return numpy_helper.from_array(np.asarray(a, np.float32), name)


def _i64(name, a):
    return numpy_helper.from_array(np.asarray(a, np.int64), name)


def _save(m, path):
    onnx.checker.check_model(m)
    onnx.save(m, str(path))


# --- graphs -------------------------------------------------------------------

def trunk_graph(in_name="wave", out_name="trunk"):
    """(1, 32000) -> (1, 640, 400): the mean magnitude of every 80 samples,
    spread over 640 channels with fixed gains."""
    gains = np.linspace(0.5, 1.5, 640, dtype=np.float32).reshape(1, 640, 1)
    nodes = [node("Reshape", [in_name, "shape"], ["frames"]), node("Abs", ["frames"], ["mag"]),
             node("ReduceMean", ["mag"], ["energy"], attrs=[onnx.helper.make_attribute("axes", [2]),
                                                            onnx.helper.make_attribute("keepdims", 0)]),
             node("Unsqueeze", ["energy", "ax1"], ["e3"]), node("Mul", ["e3", "gains"], [out_name])]
    inits = [_i64("shape", [1, LT, 80]), _i64("ax1", [1]), _f32("gains", gains)]
    return model(nodes, [value_info(in_name, [1, 32000])], [value_info(out_name, [1, 640, LT])], inits)


def head_graph(layers=12):
    """x (B, 640) -> emb (B, layers, 768): a fixed projection per layer."""
    w = np.full((640, D_EMB), 1.0 / 640, np.float32)
    scales = np.linspace(0.5, 1.5, layers, dtype=np.float32).reshape(1, layers, 1)
    nodes = [node("MatMul", ["x", "w"], ["p"]), node("Unsqueeze", ["p", "ax1"], ["p3"]),
             node("Mul", ["p3", "scales"], ["emb"])]
    inits = [_f32("w", w), _i64("ax1", [1]), _f32("scales", scales)]
    return model(nodes, [value_info("x", ["B", 640])], [value_info("emb", ["B", layers, D_EMB])], inits)


def _reduce_all(src, dst, op="ReduceSum"):
    return node(op, [src], [dst], attrs=[onnx.helper.make_attribute("keepdims", 1)])


def _taps(feeds, out, seed, scale):
    """Nodes and initializers for `out` (rows, 1) = the sum over `feeds`
    (name, values a row, integer) of row-flattened value @ random weights:
    a small term through which every declared input reaches the outputs, so
    a wrong, shifted or swapped feed changes them."""
    r = np.random.default_rng(seed)
    nodes, inits, terms = [], [], []
    for name, width, integer in feeds:
        src = name
        if integer:
            nodes.append(node("Cast", [name], [f"{name}_f"], attrs=[onnx.helper.make_attribute("to", TensorProto.FLOAT)]))
            src = f"{name}_f"
        nodes += [node("Reshape", [src, f"{name}_rows"], [f"{name}_flat"]),
                  node("MatMul", [f"{name}_flat", f"{name}_tap"], [f"{name}_term"])]
        inits += [_i64(f"{name}_rows", [-1, width]),
                  _f32(f"{name}_tap", r.normal(0, scale / np.sqrt(width), (width, 1)))]
        terms.append(f"{name}_term")
    nodes.append(node("Sum", terms, [out]))
    return nodes, inits


def det_graph(window, n_det):
    """The newest token's feature energy opens the mouth; "h" carries the sums
    of valid, tokv, hist and idv."""
    gain = np.linspace(1.0, 2.0, n_det, dtype=np.float32).reshape(1, 1, n_det)
    wc = window * C
    nodes = [node("Slice", ["feat", "st", "en", "ax"], ["newest"]),
             node("ReduceMean", ["newest"], ["fm"], attrs=[onnx.helper.make_attribute("axes", [2, 3]),
                                                           onnx.helper.make_attribute("keepdims", 0)]),
             node("Unsqueeze", ["fm", "ax2"], ["fm3"]), node("Mul", ["fm3", "gain"], ["xo"]),
             node("Cast", ["valid"], ["vf"], attrs=[onnx.helper.make_attribute("to", TensorProto.FLOAT)]),
             node("Cast", ["tokv"], ["tf"], attrs=[onnx.helper.make_attribute("to", TensorProto.FLOAT)]),
             _reduce_all("vf", "vs"), _reduce_all("tf", "ts"), node("ReduceSum", ["hist"], ["hs3"],
                                                                     attrs=[onnx.helper.make_attribute("keepdims", 0)]),
             node("Reshape", ["hs3", "one1"], ["hs"]), _reduce_all("idv", "is"),
             node("Concat", ["vs", "ts", "hs", "is"], ["h"], attrs=[onnx.helper.make_attribute("axis", 1)])]
    inits = [_i64("st", [wc - C]), _i64("en", [wc]), _i64("ax", [1]), _i64("ax2", [2]), _f32("gain", gain),
             _i64("one1", [1, 1])]
    ins = [value_info("feat", [1, wc, 3, D_EMB]), value_info("hist", [1, window, C * F]),
           value_info("valid", [1, window], TensorProto.BOOL), value_info("tokv", [1, window], TensorProto.BOOL),
           value_info("idv", [1, N_ID])]
    return model(nodes, ins, [value_info("xo", [1, C, n_det]), value_info("h", [1, 4])], inits)


def det_flow_graph(flow_d, n_flow):
    wx = np.full((flow_d, C * n_flow), 0.01, np.float32)
    wh = np.full((4, C * n_flow), 0.001, np.float32)
    nodes = [node("MatMul", ["x0", "wx"], ["a"]), node("MatMul", ["h", "wh"], ["b"]), node("Add", ["a", "b"], ["fl"])]
    return model(nodes, [value_info("h", [1, 4]), value_info("x0", [1, flow_d])],
                 [value_info("fl", [1, C * n_flow])], [_f32("wx", wx), _f32("wh", wh)])


def head_ctx_graph(head, h_size=4):
    S, hid = head["S"], head["hid_shape"]
    width = int(np.prod(hid))
    logits = np.linspace(0.0, 1.0, max(head["ncode"], 1), dtype=np.float32).reshape(1, -1)
    taps, tap_inits = _taps([("hh", h_size, False), ("shist", S * 3, False), ("fhist", S * 3, False),
                             ("lprev", 1, False), ("tok", 1, True), ("idt", N_HEAD_ID, False),
                             ("pose_deg", 3, False), ("k0", 1, False)], "ctx", 31, 0.01)
    nodes = taps + [_reduce_all("f", "fm5", "ReduceMean"), node("Reshape", ["fm5", "one1"], ["fm"]),
                    node("Reshape", ["hid", "flat"], ["hidf"]), node("Add", ["hidf", "fm"], ["g0"]),
                    node("Add", ["g0", "ctx"], ["g"]),
                    node("Mul", ["hid", "half"], ["hh2"]), node("Add", ["hh2", "one"], ["hid_next"]),
                    node("Mul", ["fm", "zero"], ["z"]), node("Add", ["logits", "z"], ["lg"]),
                    node("Softmax", ["lg"], ["pr"], attrs=[onnx.helper.make_attribute("axis", 1)])]
    inits = tap_inits + [_i64("one1", [1, 1]), _i64("flat", [1, width]), _f32("half", 0.5), _f32("one", 1.0),
                         _f32("zero", 0.0), _f32("logits", logits)]
    ins = [value_info("f", [1, 1, C, 3, D_EMB]), value_info("hh", [1, 1, h_size]), value_info("shist", [1, 1, S, 3]),
           value_info("fhist", [1, 1, S, 3]), value_info("lprev", [1, 1]),
           value_info("tok", [1, 1], TensorProto.INT64), value_info("idt", [1, N_HEAD_ID]),
           value_info("hid", hid), value_info("pose_deg", [1, 3]), value_info("k0", [1])]
    outs = [value_info("g", [1, width]), value_info("hid_next", hid), value_info("pr", [1, logits.shape[1]])]
    return model(nodes, ins, outs, inits)


def head_draw_graph(head, nx0):
    """Near-constant fast and slow deltas and a next lprev near lpn + 0.1, each
    moved a little by g, code, u and x0."""
    width = int(np.prod(head["hid_shape"]))
    dfa = np.tile(np.float32([0.01, -0.02, 0.005]), (1, head["nkf"], 1))
    dsl = np.tile(np.float32([0.03, 0.01, -0.01]), (1, head["nk"], 1))
    taps, tap_inits = _taps([("g", width, False), ("code", 1, True), ("u", 1, False), ("x0", nx0, False)],
                            "draw", 37, 0.001)
    nodes = taps + [node("Reshape", ["draw", "one11"], ["draw3"]), node("Reshape", ["draw", "one"], ["draw1"]),
                    node("Add", ["cf", "draw3"], ["dfa"]), node("Add", ["cs", "draw3"], ["dsl"]),
                    node("Add", ["lpn", "step"], ["l0"]), node("Add", ["l0", "draw1"], ["l1"]),
                    node("Reshape", ["l1", "one1"], ["lk"])]
    inits = tap_inits + [_f32("cf", dfa), _f32("cs", dsl), _f32("step", [0.1]), _i64("one1", [1, 1]),
                         _i64("one11", [1, 1, 1]), _i64("one", [1])]
    ins = [value_info("g", [1, width]), value_info("code", [1], TensorProto.INT64), value_info("u", [1]),
           value_info("x0", [1, nx0]), value_info("lpn", [1])]
    outs = [value_info("dfa", [1, head["nkf"], 3]), value_info("dsl", [1, head["nk"], 3]), value_info("lk", [1, 1])]
    return model(nodes, ins, outs, inits)


def _base_grid():
    t = (np.arange(GRID, dtype=np.float32) + 0.5) / GRID * 2 - 1
    gx, gy = np.meshgrid(t, t)
    return np.stack([gx, gy], -1)[None].astype(np.float32)


def _mouth_field():
    """Vertical displacement of the sampling grid per unit of mouth opening:
    rows above the mouth line sample from higher up, rows below from lower
    down, so the dark mouth of the picture grows."""
    t = (np.arange(GRID, dtype=np.float32) + 0.5) / GRID * 2 - 1
    gx, gy = np.meshgrid(t, t)
    cy, rx, ry = 0.45, 0.35, 0.25
    w = np.clip(1 - ((gx / rx) ** 2 + ((gy - cy) / ry) ** 2), 0, 1)
    field = np.zeros((1, GRID, GRID, 2), np.float32)
    field[0, ..., 1] = -np.sign(gy - cy) * w * 0.5
    return field


def motion_graph(f32_width=8, bank_width=8):
    """x_d - xk at the mouth's vertical coordinates drives the grid."""
    nodes = [node("Sub", ["x_d", "xk"], ["dk"]), node("Slice", ["dk", "m0", "m1", "max"], ["dm"]),
             node("ReduceMean", ["dm"], ["open"], attrs=[onnx.helper.make_attribute("axes", [1, 2]),
                                                         onnx.helper.make_attribute("keepdims", 0)]),
             node("Reshape", ["open", "n111"], ["open4"]), node("Mul", ["open4", "field"], ["disp"]),
             node("Add", ["base", "disp"], ["grid64"]),
             node("ReduceMean", ["grid64"], ["occ"], attrs=[onnx.helper.make_attribute("axes", [3]),
                                                            onnx.helper.make_attribute("keepdims", 1)]),
             node("Reshape", ["open", "n1"], ["open2"]), node("Add", ["bf32", "open2"], ["z0"]),
             node("Add", ["z0", "src"], ["z"]),
             node("Add", ["z", "f32"], ["y0"]), node("Identity", ["grid64"], ["gm64"])]
    taps, tap_inits = _taps([("x_s", 63, False)], "src", 41, 0.01)
    nodes = taps + nodes
    inits = tap_inits + [_i64("m0", [MOUTH[0], 1]), _i64("m1", [MOUTH[-1] + 1, 2]), _i64("max", [1, 2]),
                         _i64("n111", [-1, 1, 1, 1]), _i64("n1", [-1, 1]), _f32("field", _mouth_field()),
                         _f32("base", _base_grid())]
    ins = [value_info("f32", [1, f32_width]), value_info("x_s", [1, 21, 3]), value_info("x_d", ["n", 21, 3]),
           value_info("bf32", ["n", bank_width]), value_info("xk", ["n", 21, 3])]
    outs = [value_info("grid64", ["n", GRID, GRID, 2]), value_info("occ", ["n", GRID, GRID, 1]),
            value_info("z", ["n", bank_width]), value_info("y0", ["n", bank_width]),
            value_info("gm64", ["n", GRID, GRID, 2])]
    return model(nodes, ins, outs, inits)


def lite_graph(f128_width=128, bank_width=8):
    """The warped picture, shifted a little per frame by its other inputs."""
    taps, inits = _taps([("grid64", GRID * GRID * 2, False), ("occ", GRID * GRID, False), ("y0", bank_width, False),
                         ("z", bank_width, False), ("f128", f128_width, False)], "shift", 43, 0.02)
    nodes = taps + [node("Reshape", ["shift", "n111"], ["shift4"]), node("Add", ["wrgb", "shift4"], ["o"])]
    inits.append(_i64("n111", [-1, 1, 1, 1]))
    return model(nodes, _lite_inputs(f128_width, bank_width), [value_info("o", ["n", 3, 512, 512])], inits)


def _lite_inputs(f128_width=128, bank_width=8):
    return [value_info("wrgb", ["n", 3, 512, 512]), value_info("grid64", ["n", GRID, GRID, 2]),
            value_info("occ", ["n", GRID, GRID, 1]), value_info("y0", ["n", bank_width]),
            value_info("z", ["n", bank_width]), value_info("f128", [1, f128_width])]


# --- package --------------------------------------------------------------------

def m3fit(n_paths=24, path_len=12, n_feat=30, seed=0):
    r = np.random.default_rng(seed)
    t = np.linspace(0, 1, path_len)
    lib = [list(np.sin(np.pi * t) * r.uniform(0.3, 1.0)) for _ in range(n_paths)]
    lib[0][-1] = 0.2  # one path that does not end near zero
    return {
        "hazard": {"w": list(r.normal(0, 0.1, n_feat)), "b": -3.0,
                   "cal": {"eo": {"delta": 0.0}, "ec": {"delta": -0.5}},
                   "mu_x": [0.0] * n_feat, "sd_x": [1.0] * n_feat},
        "lib_rel": lib, "lib_pre": list(r.uniform(0, 1, n_paths)),
        "lib_flut": [bool(i % 3 == 0) for i in range(n_paths)], "q_flut_val": 0.25,
        # Eye rows: pose through B (3 x 12) plus three AR(2) noise columns through V (3 x 12).
        "u": [0.0] * 12,
        "resid": {"ar": [{"a1": 1.6, "a2": -0.7, "sig": 0.002}, {"a1": 1.2, "a2": -0.3, "sig": 0.001},
                         {"a1": 0.5, "a2": 0.0, "sig": 0.001}],
                  "B": (r.normal(0, 0.01, (3, 12))).tolist(), "V": np.eye(3, 12).tolist()},
        "REFRACT": 6, "causal": {"AWIN": [[0, 2], [2, 6]]},
    }


def _eye_path():
    """Knot values of the eye path, one row per knot of "c": the eye
    keypoints' vertical offsets grow as the key moves towards closed."""
    d = np.zeros((4, 12))
    d[:, 1::3] = np.array([0.0, 0.01, 0.025, 0.04])[:, None]
    return d


def write_package(root, *, R=5, trunk_crop_r=None, st_n=2, det_window=4, flow=True, flow_D=8, int32=False,
                  trunk_names=("wave", "trunk"), head_layers=12, json=None, npz=None, m3=None):
    """Writes the package into root (created); returns its Path."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    r = np.random.default_rng(1)
    idx = np.int32 if int32 else np.int64
    host = {"R": R, "det_F": F, "det_window": det_window, "head": HEAD, "st_n": st_n, "m3_cal": "eo",
            "graphs": {k: v for k, v in GRAPHS.items() if flow or k != "det_flow"}}
    if trunk_crop_r is not None:
        host["trunk_crop_r"] = trunk_crop_r
    if flow:
        host["det_flow_D"] = flow_D
    arrays = {
        "det_dims": np.array(DET_DIMS, idx), "DRV": np.arange(63, dtype=idx), "EYE4": np.array(EYE4, idx),
        "DRIVEN": np.array(DRIVEN, idx), "RKEY": np.array(DRIVEN, idx), "EYE_DIMS": np.array(EYE4, idx),
        "base69": np.zeros(F, np.float32), "W": r.normal(0, 0.1, (12, 6)),
        "P": np.linspace(0.0, 1.0, E_STATES), "d": _eye_path(), "c": np.array([0.0, 0.3, 0.6, 1.0]), "pca_mu": np.zeros(12), "pca_V": np.eye(12),
        "det_flow_dims": np.array(FLOW_DIMS if flow else [], idx),
        "det_mu": np.zeros(F, np.float32), "det_sd": np.full(F, 0.5, np.float32),
        "det_id_mu": np.zeros(N_ID, np.float32), "det_id_sd": np.ones(N_ID, np.float32),
        "h2l_id_mu": np.zeros(N_HEAD_ID, np.float32), "h2l_id_sd": np.ones(N_HEAD_ID, np.float32),
        "h2l_l_mu": np.float32(-4.0), "h2l_l_sd": np.float32(2.0),
    }
    # Stitch layers: 126 inputs (source and driving keypoints), 16 hidden,
    # 65 outputs; layers past st_n are written too, and must be ignored.
    widths = [126] + [16] * (st_n - 1) + [65]
    for i in range(st_n + 1):
        out, inp = (widths[i + 1], widths[i]) if i < st_n else (3, 3)
        arrays[f"st_w{i}"] = r.normal(0, 0.01, (out, inp)).astype(np.float32)
        arrays[f"st_b{i}"] = r.normal(0, 0.01, out).astype(np.float32)
    for k, v in (npz or {}).items():
        if v is None:
            arrays.pop(k, None)
        else:
            arrays[k] = v
    for k, v in (json or {}).items():
        if v is None:
            host.pop(k, None)
        else:
            host[k] = v
    (root / "host.json").write_text(_json_text(host), encoding="utf-8")
    np.savez(root / "host.npz", **arrays)
    (root / "m3fit.json").write_text(_json_text(m3 if m3 is not None else m3fit()), encoding="utf-8")
    nx0 = 1 + 3 * HEAD["nkf"] + 3 * HEAD["nk"]
    graphs = {"enc_trunk": trunk_graph(*trunk_names), "enc_head": head_graph(head_layers),
              "det": det_graph(det_window, len(DET_DIMS)), "det_flow": det_flow_graph(flow_D, len(FLOW_DIMS)),
              "head_ctx": head_ctx_graph(HEAD), "head_draw": head_draw_graph(HEAD, nx0),
              "motion": motion_graph(), "lite": lite_graph()}
    for name, g in graphs.items():
        if flow or name != "det_flow":
            _save(g, root / GRAPHS[name])
    return root


def _json_text(doc):
    return json.dumps(doc, ensure_ascii=False, indent=1)


# --- identity -----------------------------------------------------------------

def face_picture(size=512):
    """The drawn face in [-1, 1], channel-first: skin, two dark eyes, a dark
    mouth on a lighter background."""
    t = (np.arange(size) + 0.5) / size * 2 - 1
    x, y = np.meshgrid(t, t)
    img = np.empty((3, size, size), np.float32)
    img[:] = np.array([-0.6, -0.5, -0.3], np.float32)[:, None, None]
    face = (x / 0.7) ** 2 + (y / 0.85) ** 2 < 1
    img[:, face] = np.array(SKIN, np.float32)[:, None]
    for ex in (-0.3, 0.3):
        eye = ((x - ex) / 0.12) ** 2 + ((y + 0.2) / 0.06) ** 2 < 1
        img[:, eye] = -0.9
    mouth = (x / 0.25) ** 2 + ((y - 0.45) / 0.04) ** 2 < 1
    img[:, mouth] = np.array([-0.7, -0.95, -0.95], np.float32)[:, None]
    return img


SKIN = (0.7, 0.35, 0.15)
EYE_ROI = (180, 232, 128, 384)  # (y0, y1, x0, x1) around both drawn eyes, 512 x 512 pixels


def drawn_eye_patches(eyes=E_STATES, h=32, w=128):
    """Eye patches over EYE_ROI: state s shows both drawn eyes closed by
    s / (eyes - 1) (skin over a shrinking dark ellipse), with one mask per eye."""
    y0, y1, x0, x1 = EYE_ROI
    py = y0 + (np.arange(h) + 0.5) * (y1 - y0) / h
    px = x0 + (np.arange(w) + 0.5) * (x1 - x0) / w
    x, y = np.meshgrid(px / 256.0 - 1.0, py / 256.0 - 1.0)
    rgb = np.empty((eyes, 3, h, w))
    rgb[:] = np.array(SKIN)[None, :, None, None]
    masks = []
    for ex in (-0.3, 0.3):
        masks.append((((x - ex) / 0.16) ** 2 + ((y + 0.2) / 0.1) ** 2 < 1).astype(np.float64))
        for s in range(eyes):
            open_ = max(1.0 - s / max(eyes - 1, 1), 0.08)
            rgb[s][:, ((x - ex) / 0.12) ** 2 + ((y + 0.2) / (0.06 * open_)) ** 2 < 1] = -0.9
    left, right = (np.repeat(m[None, None], eyes, 0) for m in masks)
    return rgb, left, right


def identity_members(seed=0, bank=BANK, eyes=E_STATES, proj=True, xcal=True, drawn=False):
    r = np.random.default_rng(seed)
    kp = r.uniform(-0.5, 0.5, (21, 3))
    kp[list(MOUTH), 1] = [0.4, 0.45, 0.5, 0.45]
    patch_h, patch_w = 64, 96
    eye_h, eye_w = 32, 128
    m = {
        "src_kp_c": kp, "src_R": np.eye(3), "src_exp": np.zeros((1, 63)), "src_t": np.array([0.01, -0.02, 0.0]),
        "src_scale": np.array(1.5), "src_x_s": (kp * 1.5).reshape(1, 21, 3),
        "idv": r.normal(0, 1, N_HEAD_ID), "pose": np.array([0.0, 2.0, -1.0]), "shift": np.array(0.1),
        "e_img": np.stack([np.linspace(0.1, 0.8, eyes), np.linspace(0.12, 0.78, eyes)], 1),
        "xcal_m": np.linspace(0.1, 0.9, eyes - 1) if xcal else np.zeros(0),
        "bank_key": r.normal(0, 1, (bank, 12)), "bank_sd": np.ones(6 if proj else 12),
        "bank_proj": r.normal(0, 1, (12, 6)) if proj else np.zeros((0,)),
        "bank_mu": r.normal(0, 0.1, 12) if proj else np.zeros(0),
        "bank_roi": np.array([300, 300 + patch_h, 208, 208 + patch_w], np.float32),
        "eb_roi": np.array([150, 150 + eye_h, 192, 192 + eye_w], np.float32),
        "g_src": face_picture()[None], "g_f32": r.normal(0, 1, (1, 8)), "g_f128": r.normal(0, 1, (1, 128)),
        "x_s_t": (kp * 1.5).reshape(1, 21, 3),
        "b_rgb": r.uniform(-1, 1, (bank, 3, patch_h, patch_w)), "b_mask": r.uniform(0, 1, (bank, 1, patch_h, patch_w)),
        "b_x": np.repeat((kp * 1.5)[None], bank, 0) + r.normal(0, 0.01, (bank, 21, 3)),
        "b_f32": r.normal(0, 1, (bank, 8)),
        "e_rgb": r.uniform(-1, 1, (eyes, 3, eye_h, eye_w)), "e_mL": r.uniform(0, 1, (eyes, 1, eye_h, eye_w)),
        "e_mR": r.uniform(0, 1, (eyes, 1, eye_h, eye_w)),
        "e_x": np.repeat((kp * 1.5)[None], eyes, 0) + r.normal(0, 0.01, (eyes, 21, 3)),
    }
    if drawn:  # patches that belong to the drawn face: no bank overlay, drawn closing eyes
        m["b_mask"] = np.zeros_like(m["b_mask"])
        m["eb_roi"] = np.array(EYE_ROI, np.float32)
        m["e_rgb"], m["e_mL"], m["e_mR"] = drawn_eye_patches(eyes, eye_h, eye_w)
    return m


def write_identity(path, *, seed=0, members=None, drop=(), **options):
    """Writes the identity archive; `members` overrides or adds members, `drop` removes some."""
    m = identity_members(seed, **options)
    m.update(members or {})
    for name in drop:
        m.pop(name)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, **m)
    return path


AVATAR_PACKAGE = "package"         # the unified avatar's model package folder
AVATAR_IDENTITY = "identity.npz"   # and its identity archive


def write_avatar(root, *, seed=0):
    """A unified avatar directory: "manifest.json" naming the engine
    "morvane2-unified", the model package and the identity archive."""
    root = Path(root)
    write_package(root / AVATAR_PACKAGE)
    write_identity(root / AVATAR_IDENTITY, seed=seed, drawn=True)
    (root / "manifest.json").write_text(_json_text({"engine": "morvane2-unified"}), encoding="utf-8")
    return root


# --- stub graphs for the renderer's tests ---------------------------------------

def stub_motion_graph(kind):
    """A "motion" graph with the package's inputs and a fixed grid: "zero"
    (every value 0), "centre" (64 x 64 pixel centres), "four" (only four
    outputs) or "short" (outputs of one frame whatever the batch)."""
    if kind == "centre":
        grid = _base_grid()
    else:
        grid = np.zeros((1, GRID, GRID, 2), np.float32)
    nodes = [node("Shape", ["x_d"], ["shp"]), node("Slice", ["shp", "z0", "z1"], ["n"]),
             node("Concat", ["n", "tail"], ["full"], attrs=[onnx.helper.make_attribute("axis", 0)])]
    target = "one" if kind == "short" else "full"
    nodes += [node("Expand", ["grid", target], ["grid64"]), node("Identity", ["grid64"], ["gm64"]),
              node("ReduceMean", ["grid64"], ["occ"], attrs=[onnx.helper.make_attribute("axes", [3]),
                                                             onnx.helper.make_attribute("keepdims", 1)]),
              node("Add", ["bf32", "f32"], ["z"]), node("Identity", ["z"], ["y0"])]
    inits = [_f32("grid", grid), _i64("z0", [0]), _i64("z1", [1]), _i64("tail", [GRID, GRID, 2]),
             _i64("one", [1, GRID, GRID, 2])]
    ins = [value_info("f32", [1, 8]), value_info("x_s", [1, 21, 3]), value_info("x_d", ["n", 21, 3]),
           value_info("bf32", ["n", 8]), value_info("xk", ["n", 21, 3])]
    outs = [value_info("grid64", [None, GRID, GRID, 2]), value_info("occ", [None, GRID, GRID, 1]),
            value_info("z", ["n", 8]), value_info("y0", ["n", 8]), value_info("gm64", [None, GRID, GRID, 2])]
    if kind == "four":
        outs = outs[:4]
        nodes = [nd for nd in nodes if nd.output[0] != "gm64"]
    return model(nodes, ins, outs, inits)


def write_stub_motion(root, kind):
    """Replaces the package's "motion" graph with a stub (see stub_motion_graph)."""
    _save(stub_motion_graph(kind), Path(root) / GRAPHS["motion"])


def write_stub_lite(root):
    """Replaces the package's "lite" graph with one that returns the warped
    picture unchanged, so a test can predict every output byte."""
    _save(model([node("Identity", ["wrgb"], ["o"])], _lite_inputs(), [value_info("o", ["n", 3, 512, 512])]),
          Path(root) / GRAPHS["lite"])
