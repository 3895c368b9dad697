"""The generator's default director: a P_rgb director at the bundle's crop.

Inputs `pooled64` [B,64,32,32], `P_rgb` [B,3,crop,crop], `kp_driving` and
`kp_source` [B,21,3]; output the face [B,3,crop,crop]. Pieces, each in the
form the engine's load-time rewrites look for:

* source cone: edge-padded second differences of P_rgb (three depthwise
  Convs) stacked with P_rgb by the one Concat that reads P_rgb ("src_planes",
  static shape);
* warp: a bilinear/border GridSample of the cone's tip at
  grid = Add(base, Transpose(Resize(flow))), four Slices and the curvature
  recombination, then the exit Slice and Clip(0, 1) into "warped_out";
* flow: from the keypoint Subs Sub(kp_grid [1,1,h,w,3], keypoints); per
  low-resolution cell a hand-set weight per keypoint (a Gaussian around the
  mouth keypoints' rest positions, zero for the other rows) times
  (source - driving), summed over the keypoints: moving the lip keypoints
  from kp_source to kp_driving drags the drawn lips with them, so lower lips
  moved down and upper lips moved up open the mouth, and nothing far from the
  mouth moves;
* head: AveragePool 2x2, a half-pixel cubic x2 Resize into one Conv;
* blend: the student blend MatMul "/s2/blend" on the pooled features
  ([1,64] x [64,3], a faint tint) added to the head.

The compose v2 structure (director.py) blends the face into "warped_out"
under lip_delivery, so outside the lip contour the crop is the warped source.

Options (spec.extra["director"]): "kind" "real" (default), "plain" (an
elementwise director whose keypoint rows can be chosen; its one Concat on
P_rgb gives a cone) or "featsynth" (a FeatSynth director on fs_red, pooled,
kd and ks; pair it with the identity option "prior": "fs_red"), "batch" (frames a run; a variant named "b<N>_..." such as
the steady-chunk director "b24_fp32" fixes it to N), "kp_rows", "two_concats",
"prgb_outside", "cone_gather" (the cone gathers from a two-entry table at
floor(max(P_rgb)): a frame with a value of 2 or more fails at run time),
"symbolic" (P_rgb with symbolic spatial dims).
"""
from __future__ import annotations

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from . import warpgraph
from .graphs import IR_VERSION, OPSET

KP_ROWS = 21
MOUTH_ROWS = range(13, 21)


class _G:
    def __init__(self):
        self.nodes, self.inits = [], []

    def node(self, op, inputs, outputs, name=None, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, name=name or outputs[0] + "_n", **attrs))
        return outputs[0]

    def const(self, name, value):
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name


def _depthwise(kernel):
    return np.tile(np.asarray(kernel, np.float32).reshape(1, 1, 3, 3), (3, 1, 1, 1))


def _cone(g: _G, opts) -> str:
    g.nodes.append(helper.make_node("Constant", [], ["pads"], name="pads_c",
                                    value=numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))))
    g.node("Pad", ["P_rgb", "pads"], ["p_pad"], mode="edge")
    g.const("k_xx", _depthwise([[0, 0, 0], [1, -2, 1], [0, 0, 0]]))
    g.const("k_yy", _depthwise([[0, 1, 0], [0, -2, 0], [0, 1, 0]]))
    g.const("k_xy", _depthwise([[1, -2, 1], [-2, 4, -2], [1, -2, 1]]))
    g.node("Conv", ["p_pad", "k_xx"], ["fxx"], group=3)
    g.node("Conv", ["p_pad", "k_yy"], ["fyy"], group=3)
    g.node("Conv", ["p_pad", "k_xy"], ["fxxyy0"], group=3)
    last = "fxxyy0"
    if opts.get("cone_gather"):
        g.node("ReduceMax", ["P_rgb"], ["p_max"], keepdims=0)
        g.node("Floor", ["p_max"], ["p_floor"])
        g.node("Cast", ["p_floor"], ["p_index"], to=TensorProto.INT64)
        g.node("Gather", [g.const("gather_table", np.zeros(2, np.float32)), "p_index"], ["p_gathered"])
        last = g.node("Add", ["fxxyy0", "p_gathered"], ["fxxyy_g"])
    g.node("Identity", [last], ["fxxyy"])
    g.node("Concat", ["P_rgb", "fxx", "fyy", "fxxyy"], ["src_planes"], name="src_concat", axis=1)
    if opts.get("two_concats"):
        g.node("Concat", ["P_rgb", "P_rgb"], ["p_twice"], axis=1)
    return "src_planes"


def rest_keypoints() -> np.ndarray:
    """The mouth keypoints' rest positions the flow weights are centred on (x, y in [-1, 1])."""
    from .identity import MOUTH
    x0, y0, x1, y1 = MOUTH
    mcy = (y0 + y1) / 2
    pts = {13: (x0, mcy), 14: (x1, mcy), 15: (0.45, mcy - 0.03), 16: (0.5, mcy - 0.035), 17: (0.55, mcy - 0.03),
           18: (0.45, mcy + 0.03), 19: (0.5, mcy + 0.035), 20: (0.55, mcy + 0.03)}
    kp = np.zeros((KP_ROWS, 2))
    for k, (px, py) in pts.items():
        kp[k] = (2 * px - 1, 2 * py - 1)
    return kp


def flow_weights(h: int, w: int, sigma: float = 0.07) -> np.ndarray:
    """[1, 21, h, w, 1]: per low-resolution cell, each mouth keypoint's share of the flow."""
    ys, xs = np.meshgrid((np.arange(h) + 0.5) / h * 2 - 1, (np.arange(w) + 0.5) / w * 2 - 1, indexing="ij")
    rest = rest_keypoints()
    wt = np.zeros((KP_ROWS, h, w))
    for k in MOUTH_ROWS:
        # Each lip keypoint pulls mostly the pixels on its own side of the mouth line.
        d2 = (xs - rest[k, 0]) ** 2 + (ys - rest[k, 1]) ** 2
        wt[k] = np.exp(-d2 / (2 * sigma * sigma))
    total = wt.sum(axis=0)
    wt = wt / np.maximum(total, 1.0)
    return wt.reshape(1, KP_ROWS, h, w, 1).astype(np.float32)


def _warp(g: _G, tip: str, H: int, W: int, up: int, batch: int = 1) -> str:
    h, w = H // up, W // up
    rng = np.random.default_rng(5)
    g.node("Reshape", ["kp_driving", g.const("kp_shape", np.array([batch, KP_ROWS, 1, 1, 3], np.int64))], ["kp_d5"])
    g.node("Reshape", ["kp_source", "kp_shape"], ["kp_s5"])
    g.const("kp_grid", rng.uniform(-1, 1, (1, 1, h, w, 3)).astype(np.float32))
    g.node("Sub", ["kp_grid", "kp_d5"], ["d_drv"], name="sub_drv")
    g.node("Sub", ["kp_grid", "kp_s5"], ["d_src"], name="sub_src")
    g.node("Sub", ["d_drv", "d_src"], ["kp_move"])           # source - driving, per keypoint and cell
    g.node("Mul", ["kp_move", g.const("flow_w", flow_weights(h, w))], ["kp_pull"])
    g.node("ReduceSum", ["kp_pull", g.const("axis1", np.array([1], np.int64))], ["m_diff"], keepdims=0)
    for i in range(4):
        g.const(f"c{i}", np.array([i], np.int64))
    g.node("Slice", ["m_diff", "c0", "c2", "c3"], ["m_xy"])
    g.node("Transpose", ["m_xy"], ["flow"], perm=[0, 3, 1, 2])
    g.node("Resize", ["flow", "", g.const("scales", np.array([1, 1, up, up], np.float32))], ["flow_up"],
           mode="linear", coordinate_transformation_mode="half_pixel")
    g.node("Transpose", ["flow_up"], ["flow_nhwc"], perm=[0, 2, 3, 1])
    ys, xs = np.meshgrid((np.arange(H) + 0.5) / H * 2 - 1, (np.arange(W) + 0.5) / W * 2 - 1, indexing="ij")
    g.const("base_grid", np.stack([xs, ys], -1)[None].astype(np.float32))
    g.node("Add", ["base_grid", "flow_nhwc"], ["grid"])
    g.node("GridSample", [tip, "grid"], ["warped_planes"], name="warp_gs", mode="bilinear", padding_mode="border",
           align_corners=0)
    for i, part in enumerate(["w_f", "w_xx", "w_yy", "w_xy"]):
        g.node("Slice", ["warped_planes", g.const(f"s{i}", np.array([3 * i], np.int64)),
                         g.const(f"e{i}", np.array([3 * i + 3], np.int64)), "c1"], [part])
    warpgraph.curvature_recombination(g, "grid", H, W)
    g.node("Slice", ["warped", "c0", g.const("slice_end", np.array([3], np.int64)),
                     g.const("slice_axes", np.array([1], np.int64))], ["warped_s"])
    g.node("Clip", ["warped_s", g.const("clip_lo", np.array(0.0, np.float32)),
                    g.const("clip_hi", np.array(1.0, np.float32))], ["warped_out"])
    return "warped_out"


def _head_and_blend(g: _G, warped: str, batch: int = 1) -> str:
    g.node("AveragePool", [warped], ["head_lo"], kernel_shape=[2, 2], strides=[2, 2])
    g.node("Resize", ["head_lo", "", g.const("head_scales", np.array([1, 1, 2, 2], np.float32))], ["head_up"],
           mode="cubic", coordinate_transformation_mode="half_pixel")
    wconv = np.zeros((3, 3, 3, 3), np.float32)
    for c in range(3):
        wconv[c, c, 1, 1] = 0.8
        wconv[c, c] += 0.2 / 9
    g.node("Conv", ["head_up", g.const("head_w", wconv), g.const("head_b", np.zeros(3, np.float32))], ["head"],
           pads=[1, 1, 1, 1])
    g.node("ReduceMean", ["pooled64"], ["pooled_vec"], axes=[2, 3], keepdims=0)
    blend_w = np.random.default_rng(11).normal(0.0, 0.002, (64, 3)).astype(np.float32)
    g.node("MatMul", ["pooled_vec", g.const("blend_w", blend_w)], ["blend"], name="/s2/blend")
    g.node("Reshape", ["blend", g.const("blend_shape", np.array([batch, 3, 1, 1], np.int64))], ["blend4"])
    return g.node("Add", ["head", "blend4"], ["face"])


def _inputs(crop, batch=1, kp_rows=KP_ROWS, symbolic=False):
    f32 = TensorProto.FLOAT
    side = ["ph", "pw"] if symbolic else [crop, crop]
    return [helper.make_tensor_value_info("pooled64", f32, [batch, 64, 32, 32]),
            helper.make_tensor_value_info("P_rgb", f32, [batch, 3] + side),
            helper.make_tensor_value_info("kp_driving", f32, [batch, kp_rows, 3]),
            helper.make_tensor_value_info("kp_source", f32, [batch, kp_rows, 3])]


def real_member(crop: int, opts: dict) -> onnx.ModelProto:
    b = int(opts.get("batch", 1))
    g = _G()
    tip = _cone(g, opts)
    up = 4 if crop >= 128 else 2
    warped = _warp(g, tip, crop, crop, up, b)
    face = _head_and_blend(g, warped, b)
    outputs = [helper.make_tensor_value_info(face, TensorProto.FLOAT, [b, 3, crop, crop])]
    if opts.get("prgb_outside"):
        g.node("ReduceMax", ["P_rgb"], ["p_max_out"], keepdims=0)
        outputs.append(helper.make_tensor_value_info("p_max_out", TensorProto.FLOAT, []))
    if opts.get("two_concats"):
        outputs.append(helper.make_tensor_value_info("p_twice", TensorProto.FLOAT, [1, 6, crop, crop]))
    graph = helper.make_graph(g.nodes, "director", _inputs(crop, b, symbolic=opts.get("symbolic", False)), outputs,
                              g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="avatargen",
                              ir_version=IR_VERSION)
    return model


def plain_member(crop: int, opts: dict) -> onnx.ModelProto:
    """An elementwise director of any batch: face = sigmoid(src + mean keypoint move + pooled mean), where src
    is P_rgb plus a faint edge term from the one Concat on P_rgb."""
    b, rows = opts.get("batch", 1), opts.get("kp_rows", KP_ROWS)
    g = _G()
    g.node("Concat", ["P_rgb", "P_rgb"], ["p_pair"], name="src_concat", axis=1)
    g.node("Slice", ["p_pair", g.const("c3", np.array([3], np.int64)), g.const("c6", np.array([6], np.int64)),
                     g.const("c1", np.array([1], np.int64))], ["p_copy"])
    g.node("Sub", ["kp_driving", "kp_source"], ["kp_delta"])
    g.node("ReduceMean", ["kp_delta"], ["kp_shift"], axes=[1, 2], keepdims=1)
    g.node("Unsqueeze", ["kp_shift", g.const("unsq_axes", np.array([3], np.int64))], ["kp_shift4"])
    g.node("ReduceMean", ["pooled64"], ["pooled_mean"], axes=[1, 2, 3], keepdims=1)
    g.node("Add", ["p_copy", "kp_shift4"], ["face_k"])
    g.node("Mul", ["pooled_mean", g.const("face_gain", np.array([0.01], np.float32))], ["pool_g"])
    g.node("Add", ["face_k", "pool_g"], ["face"])
    graph = helper.make_graph(g.nodes, "director", _inputs(crop, b, rows),
                              [helper.make_tensor_value_info("face", TensorProto.FLOAT, [b, 3, crop, crop])], g.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="avatargen",
                             ir_version=IR_VERSION)


def featsynth_member(crop: int, opts: dict) -> onnx.ModelProto:
    """A FeatSynth director: inputs `fs_red` [B,64,64,64], `pooled` [B,64,32,32], `kd` and `ks` [B,21,3];
    face = base + mean keypoint move + pooled mean, where base ("fs_base", which the compose blends into) is
    the sigmoid of fs_red's first three channels resized to the crop."""
    b = int(opts.get("batch", 1))
    f32 = TensorProto.FLOAT
    g = _G()
    g.node("Slice", ["fs_red", g.const("c0", np.array([0], np.int64)), g.const("c3", np.array([3], np.int64)),
                     g.const("c1", np.array([1], np.int64))], ["fs3"])
    g.node("Resize", ["fs3", "", "", g.const("fs_sizes", np.array([b, 3, crop, crop], np.int64))], ["fs_rs"],
           mode="linear")
    g.node("Sigmoid", ["fs_rs"], ["fs_base"])
    g.node("Sub", ["kd", "ks"], ["kp_delta"])
    g.node("ReduceMean", ["kp_delta"], ["kp_shift"], axes=[1, 2], keepdims=1)
    g.node("Unsqueeze", ["kp_shift", g.const("unsq_axes", np.array([3], np.int64))], ["kp_shift4"])
    g.node("ReduceMean", ["pooled"], ["pooled_mean"], axes=[1, 2, 3], keepdims=1)
    g.node("Add", ["fs_base", "kp_shift4"], ["face_k"])
    g.node("Mul", ["pooled_mean", g.const("face_gain", np.array([0.01], np.float32))], ["pool_g"])
    g.node("Add", ["face_k", "pool_g"], ["face"])
    inputs = [helper.make_tensor_value_info("fs_red", f32, [b, 64, 64, 64]),
              helper.make_tensor_value_info("pooled", f32, [b, 64, 32, 32]),
              helper.make_tensor_value_info("kd", f32, [b, KP_ROWS, 3]),
              helper.make_tensor_value_info("ks", f32, [b, KP_ROWS, 3])]
    graph = helper.make_graph(g.nodes, "director", inputs,
                              [helper.make_tensor_value_info("face", f32, [b, 3, crop, crop])], g.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="avatargen",
                             ir_version=IR_VERSION)


def variant_batch(variant: str) -> int | None:
    """The batch a variant name fixes: "b24_fp32" is the steady-chunk director of 24 frames a run."""
    head = variant.split("_", 1)[0]
    return int(head[1:]) if len(head) > 1 and head[0] == "b" and head[1:].isdigit() else None


def member(spec, variant: str | None = None) -> tuple[onnx.ModelProto, str, int]:
    """The director member for `spec` (and `variant`, whose name may fix the batch), the value the compose
    blends into and the batch."""
    opts = dict(spec.extra.get("director", {}))
    if variant is not None and variant_batch(variant):
        opts["batch"] = variant_batch(variant)
    if opts.get("kind", "real") == "plain":
        return plain_member(spec.crop, opts), "p_copy", opts.get("batch", 1)
    if opts.get("kind") == "featsynth":
        return featsynth_member(spec.crop, opts), "fs_base", int(opts.get("batch", 1))
    return real_member(spec.crop, opts), "warped_out", int(opts.get("batch", 1))
