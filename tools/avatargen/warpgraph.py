"""A small director graph with the warp structure of the real director.

The graph computes, from the source image `P_rgb` [1,3,H,W] and two keypoint
sets [1,K,3]:

* the source cone: edge-padded second differences of `P_rgb` (three depthwise
  convolutions) stacked with `P_rgb` by one Concat into `src_planes`
  [1,12,H,W];
* the warp: one GridSample (bilinear, border, align_corners 0) of
  `src_planes` at `grid`, four Slices cutting the sampled stack into f, fxx,
  fyy, fxxyy and a Mul/Sub/Add recombination
  f - ax*fxx - ay*fyy + ax*ay*fxxyy into `warped`, with the curvature weights
  ax, ay computed from the grid;
* the grid: Add(base [1,H,W,2], Transpose(Resize(flow, scales [1,1,up,up])));
  the low-resolution flow comes from the keypoint Subs
  Sub(const [1,1,h,w,3], keypoints);
* the exit: an identity Slice on axis 1 and a Clip to (0, 1) into `out`.

`director(**options)` builds it; each option bends one piece so that a
rewrite refuses or takes another path (see OPTIONS); `python -m
avatargen.warpgraph OUT.onnx [name=value ...]` writes one graph file. A
bundle carries it as its director member when AvatarSpec.extra holds
"warp_graph" (a dict of options; see director.py).
"""
from __future__ import annotations

import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .graphs import IR_VERSION, OPSET

VANTORIX = "com.vantorix"

# Every option and its default. Values are plain JSON scalars so that the
# command line and the tests can pass them.
OPTIONS = {
    "H": 16, "W": 16, "up": 2, "K": 4, "seed": 0,
    # source cone
    "two_concats": False,        # a second Concat reads P_rgb
    "concat_output": "src_planes",  # the tip's name ("" gives the Concat no output)
    "cone_reads_input": False,   # the cone multiplies by a graph input
    "cone_leaf_missing": False,  # the cone reads a name nobody produces
    "prgb_outside": False,       # a node outside the cone reads P_rgb
    "cone_escape": False,        # a node outside the cone reads a cone value
    "prgb_initializer": False,   # P_rgb is an initializer, not a graph input
    "tip_value_info": True,      # value_info entries for the tip and four more values
    # GridSample
    "gs_op": "GridSample",       # or "GridSampleFast" (domain com.vantorix)
    "gs_mode": "bilinear",
    "gs_padding": "border",
    "gs_align": 0,
    "gs_second": False,          # a second GridSample on the tip
    "gs_output": "warped_planes",  # "" leaves the GridSample without output
    # recombination
    "two_exits": False,          # the recombination is read under two names
    "outside_reader": False,     # a node outside the recombination reads the GridSample output
    "grid_input": False,         # the grid is a graph input (no producer)
    # grid chain
    "base_dims": "1HW2",         # "HW2", "2HW2", "HW3"
    "base_dtype": "float",       # or "double"
    "base_both_const": False,    # the flow side of the Add is constant too
    "transpose_perm": [0, 2, 3, 1],
    "no_transpose": False,       # the Add reads the Resize directly
    "no_resize": False,          # the Transpose reads the flow directly
    "resize_mode": "linear",
    "resize_ctm": "half_pixel",  # "" leaves the attribute out
    "resize_antialias": 0,
    "resize_sizes": False,       # a fourth (sizes) input
    "resize_roi": False,         # a constant roi
    "scales": None,              # default [1,1,up,up]
    "resize_reader": False,      # a second node reads the Resize output
    "transpose_reader": False,   # a second node reads the Transpose output
    "grid_output": False,        # the grid is also a graph output
    "const_nodes": False,        # constants as Constant nodes instead of initializers
    # exit
    "exit": True,                # False: the warp output is the graph output itself
    "slice_axes": [1],           # None: no axes input
    "slice_ends": 3,
    "slice_steps": None,         # e.g. [1] or [2]
    "slice_bounds_input": False, # the Slice ends come from a graph input
    "clip_min": 0.0,
    "clip_max": 1.0,
    "clip_reader": "Clip",       # op type of the Slice's reader
    # keypoint Subs
    "sub_form": "const_first",   # "const_second", "both_const", "rank4", "count" (too few floats), "domain"
    "sub_names": True,           # False: the keypoint Subs have no name
}


def _opts(options):
    unknown = set(options) - set(OPTIONS)
    if unknown:
        raise ValueError(f"unknown warp graph option(s): {sorted(unknown)}")
    o = dict(OPTIONS)
    o.update(options)
    return o


class _Graph:
    """Collects nodes and constants; constants become initializers or Constant nodes."""

    def __init__(self, const_nodes: bool):
        self.nodes, self.inits, self.const_nodes = [], [], const_nodes

    def node(self, op, inputs, outputs, name=None, domain=None, **attrs):
        n = helper.make_node(op, inputs, outputs, name=name if name is not None else outputs[0] + "_n" if outputs
                             and outputs[0] else "", domain=domain, **attrs)
        self.nodes.append(n)
        return n

    def const(self, name, value, force_init=False):
        t = numpy_helper.from_array(np.asarray(value), name)
        if self.const_nodes and not force_init:
            self.nodes.append(helper.make_node("Constant", [], [name], name=name + "_c", value=t))
        else:
            self.inits.append(t)
        return name


def _depthwise(kernel):
    return np.tile(np.asarray(kernel, np.float32).reshape(1, 1, 3, 3), (3, 1, 1, 1))


def curvature_recombination(g, grid: str, H: int, W: int) -> str:
    """The warp's recombination f - ax*fxx - ay*fyy + ax*ay*fxxyy of the sampled
    planes w_f, w_xx, w_yy, w_xy into "warped", with the curvature weights
    a = 0.5 * fr * (1 - fr) (fr the fraction of the source position) computed
    from `grid`; the index constants c0..c3 must exist."""
    g.const("one", np.array(1, np.float32))
    g.const("half", np.array(0.5, np.float32))
    for k, (axis_name, extent) in enumerate([("x", W), ("y", H)]):
        g.node("Slice", [grid, f"c{k}" if k == 0 else "c1", "c1" if k == 0 else "c2", "c3"], [f"g{axis_name}"])
        g.node("Transpose", [f"g{axis_name}"], [f"g{axis_name}_t"], perm=[0, 3, 1, 2])
        g.node("Add", [f"g{axis_name}_t", "one"], [f"s{axis_name}1"])
        g.node("Mul", [f"s{axis_name}1", g.const(f"ext_{axis_name}", np.array(extent, np.float32))],
               [f"s{axis_name}2"])
        g.node("Sub", [f"s{axis_name}2", "one"], [f"s{axis_name}3"])
        g.node("Mul", [f"s{axis_name}3", "half"], [f"s{axis_name}"])
        g.node("Floor", [f"s{axis_name}"], [f"s{axis_name}_fl"])
        g.node("Sub", [f"s{axis_name}", f"s{axis_name}_fl"], [f"fr_{axis_name}"])
        g.node("Sub", ["one", f"fr_{axis_name}"], [f"om_{axis_name}"])
        g.node("Mul", [f"fr_{axis_name}", f"om_{axis_name}"], [f"a{axis_name}2"])
        g.node("Mul", [f"a{axis_name}2", "half"], [f"a{axis_name}"])
    g.node("Mul", ["ax", "ay"], ["axy"])
    g.node("Mul", ["ax", "w_xx"], ["t_xx"])
    g.node("Sub", ["w_f", "t_xx"], ["r1"])
    g.node("Mul", ["ay", "w_yy"], ["t_yy"])
    g.node("Sub", ["r1", "t_yy"], ["r2"])
    g.node("Mul", ["axy", "w_xy"], ["t_xy"])
    g.node("Add", ["r2", "t_xy"], ["warped"])
    return "warped"


def director(**options) -> onnx.ModelProto:
    o = _opts(options)
    H, W, up, K = o["H"], o["W"], o["up"], o["K"]
    h, w = H // up, W // up
    rng = np.random.default_rng(o["seed"])
    g = _Graph(o["const_nodes"])
    tip = o["concat_output"]

    # --- source cone -------------------------------------------------------
    g.nodes.append(helper.make_node("Constant", [], ["pads"], name="pads_c",
                                    value=numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))))
    g.node("Pad", ["P_rgb", "pads"], ["p_pad"], mode="edge")
    g.const("k_xx", _depthwise([[0, 0, 0], [1, -2, 1], [0, 0, 0]]), force_init=True)
    g.const("k_yy", _depthwise([[0, 1, 0], [0, -2, 0], [0, 1, 0]]), force_init=True)
    g.const("k_xy", _depthwise([[1, -2, 1], [-2, 4, -2], [1, -2, 1]]), force_init=True)
    g.node("Conv", ["p_pad", "k_xx"], ["fxx"], group=3)
    g.node("Conv", ["p_pad", "k_yy"], ["fyy"], group=3)
    fxxyy_src = "p_pad"
    if o["cone_reads_input"]:
        g.node("Mul", ["p_pad", "gain"], ["p_gain"])
        fxxyy_src = "p_gain"
    if o["cone_leaf_missing"]:
        g.node("Add", ["p_pad", "ghost"], ["p_ghost"])
        fxxyy_src = "p_ghost"
    g.node("Conv", [fxxyy_src, "k_xy"], ["fxxyy"], group=3)
    g.node("Concat", ["P_rgb", "fxx", "fyy", "fxxyy"], [tip], name="src_concat", axis=1)
    if o["two_concats"]:
        g.node("Concat", ["P_rgb", "P_rgb"], ["p_twice"], axis=1)
    # --- grid chain --------------------------------------------------------
    kp_grid = rng.uniform(-1, 1, (1, 1, h, w, 3)).astype(np.float32)
    sub_name = (lambda n: n) if o["sub_names"] else (lambda n: "")
    g.node("Reshape", ["kp_driving", g.const("kp_shape", np.array([1, K, 1, 1, 3], np.int64))], ["kp_d5"])
    g.node("Reshape", ["kp_source", "kp_shape"], ["kp_s5"])
    form = o["sub_form"]
    if form == "rank4":
        kp_grid = kp_grid.reshape(1, h, w, 3)
    if form == "count":  # dims [1,1,h,w,3] over one float too few
        t = numpy_helper.from_array(kp_grid, "kp_grid")
        t.raw_data = t.raw_data[:-4]
        g.inits.append(t)
    else:
        g.const("kp_grid", kp_grid)
    if form == "both_const":
        g.const("kp_grid_b", kp_grid * 0.5)

    def kp_sub(kp5, out, name):  # the keypoint Sub in the requested form; returns its value
        if form == "const_second":
            g.node("Sub", [kp5, "kp_grid"], [out + "_r"], name=sub_name(name))
            g.node("Neg", [out + "_r"], [out])
        elif form == "both_const":
            g.node("Sub", ["kp_grid", "kp_grid_b"], [out + "_c"], name=sub_name(name))
            g.node("Sub", [out + "_c", kp5], [out])
        else:
            g.node("Sub", ["kp_grid", kp5], [out], name=sub_name(name), domain="ai.custom" if form == "domain" else None)
        return out

    drv = kp_sub("kp_d5", "d_drv", "sub_drv")
    src = kp_sub("kp_s5", "d_src", "sub_src")
    g.node("ReduceMean", [drv], ["m_drv"], axes=[1], keepdims=0)
    g.node("ReduceMean", [src], ["m_src"], axes=[1], keepdims=0)
    g.node("Sub", ["m_drv", "m_src"], ["m_diff"])  # [1,h,w,3] (or broadcast)
    for i in range(4):
        g.const(f"c{i}", np.array([i], np.int64))
    g.node("Slice", ["m_diff", "c0", "c2", "c3"], ["m_xy"])
    g.node("Transpose", ["m_xy"], ["flow_t"], perm=[0, 3, 1, 2])
    g.node("Mul", ["flow_t", g.const("flow_gain", np.array(0.25, np.float32))], ["flow"])
    flow = "flow"

    scales = o["scales"] if o["scales"] is not None else [1, 1, up, up]
    resize_in = [flow, "", g.const("scales", np.array(scales, np.float32))]
    if o["resize_roi"]:
        resize_in[1] = g.const("roi", np.zeros(8, np.float32))
    if o["resize_sizes"]:
        resize_in.append(g.const("sizes", np.array([1, 2, H, W], np.int64)))
    resize_attrs = {"mode": o["resize_mode"]}
    if o["resize_ctm"]:
        resize_attrs["coordinate_transformation_mode"] = o["resize_ctm"]
    if o["resize_antialias"]:
        resize_attrs["antialias"] = o["resize_antialias"]
    if o["no_resize"]:
        flow_up = flow
    else:
        g.node("Resize", resize_in, ["flow_up"], **resize_attrs)
        flow_up = "flow_up"
    if o["no_transpose"]:
        g.node("Identity", [flow_up], ["flow_nhwc"])
    else:
        g.node("Transpose", [flow_up], ["flow_nhwc"], perm=o["transpose_perm"])
    ys, xs = np.meshgrid((np.arange(H) + 0.5) / H * 2 - 1, (np.arange(W) + 0.5) / W * 2 - 1, indexing="ij")
    base = np.stack([xs, ys], -1).astype(np.float32)  # [H,W,2]
    base = {"1HW2": base[None], "HW2": base, "2HW2": np.stack([base, base]),
            "HW3": np.concatenate([base, base[..., :1]], -1)}[o["base_dims"]]
    if o["base_dtype"] == "double":
        base = base.astype(np.float64)
    g.const("base_grid", base)
    add_in = ["base_grid", "flow_nhwc"]
    if o["base_both_const"]:
        g.const("flow_const", np.zeros((1, H, W, 2), np.float32))
        add_in = ["base_grid", "flow_const"]
    if o["grid_input"]:
        grid = "grid_in"
    else:
        g.node("Add", add_in, ["grid"])
        grid = "grid"
    if o["resize_reader"]:
        g.node("ReduceMax", [flow_up], ["flow_up_max"], keepdims=0)
    if o["transpose_reader"]:
        g.node("ReduceMax", ["flow_nhwc"], ["flow_nhwc_max"], keepdims=0)

    # --- warp ---------------------------------------------------------------
    gs = o["gs_output"]
    gs_domain = VANTORIX if o["gs_op"] == "GridSampleFast" else None
    gs_attrs = {} if gs_domain else {"mode": o["gs_mode"], "padding_mode": o["gs_padding"],
                                     "align_corners": o["gs_align"]}
    g.node(o["gs_op"], [tip, grid], [gs], name="warp_gs", domain=gs_domain, **gs_attrs)
    if o["gs_second"]:
        g.node(o["gs_op"], [tip, grid], ["warped_again"], name="warp_gs2", domain=gs_domain, **gs_attrs)
    for i, part in enumerate(["w_f", "w_xx", "w_yy", "w_xy"]):
        g.node("Slice", [gs, g.const(f"s{i}", np.array([3 * i], np.int64)),
                         g.const(f"e{i}", np.array([3 * i + 3], np.int64)), "c1"], [part])
    curvature_recombination(g, grid, H, W)

    # --- exit --------------------------------------------------------------
    outputs = []
    if o["exit"]:
        sl_in = ["warped", "c0", g.const("slice_end", np.array([o["slice_ends"]], np.int64))]
        if o["slice_bounds_input"]:
            sl_in[2] = "slice_end_in"
        if o["slice_axes"] is not None or o["slice_steps"] is not None:
            sl_in.append(g.const("slice_axes", np.array(o["slice_axes"], np.int64)) if o["slice_axes"] is not None
                         else "")
        if o["slice_steps"] is not None:
            sl_in.append(g.const("slice_steps", np.array(o["slice_steps"], np.int64)))
        g.node("Slice", sl_in, ["warped_s"])
        if o["clip_reader"] == "Clip":
            g.node("Clip", ["warped_s", g.const("clip_lo", np.array(o["clip_min"], np.float32)),
                            g.const("clip_hi", np.array(o["clip_max"], np.float32))], ["out"])
        else:
            g.node(o["clip_reader"], ["warped_s"], ["out"])
        outputs.append("out")
    else:
        outputs.append("warped")
    if o["two_exits"]:
        g.node("Mul", ["r2", "half"], ["r2_half"])  # r2 leaves the recombination a second way
        outputs.append("r2_half")
    if o["outside_reader"]:
        g.node("ReduceMean", [gs], ["planes_mean"], keepdims=0)
        outputs.append("planes_mean")
    if o["prgb_outside"]:
        g.node("ReduceMax", ["P_rgb"], ["p_max"], keepdims=0)
        outputs.append("p_max")
    if o["cone_escape"]:
        g.node("ReduceMin", ["fxx"], ["fxx_min"], keepdims=0)
        outputs.append("fxx_min")
    if o["gs_second"]:
        outputs.append("warped_again")
    if o["grid_output"]:
        outputs.append("grid")
    if o["resize_reader"]:
        outputs.append("flow_up_max")
    if o["transpose_reader"]:
        outputs.append("flow_nhwc_max")
    if o["two_concats"]:
        outputs.append("p_twice")

    f32 = TensorProto.FLOAT
    inputs = [helper.make_tensor_value_info("kp_driving", f32, [1, K, 3]),
              helper.make_tensor_value_info("kp_source", f32, [1, K, 3])]
    if o["prgb_initializer"]:
        g.inits.append(numpy_helper.from_array(np.zeros((1, 3, H, W), np.float32), "P_rgb"))
    else:
        inputs.insert(0, helper.make_tensor_value_info("P_rgb", f32, [1, 3, H, W]))
    if o["cone_reads_input"]:
        inputs.append(helper.make_tensor_value_info("gain", f32, [1]))
    if o["grid_input"]:
        inputs.append(helper.make_tensor_value_info("grid_in", f32, [1, H, W, 2]))
    if o["slice_bounds_input"]:
        inputs.append(helper.make_tensor_value_info("slice_end_in", TensorProto.INT64, [1]))
    value_info = []
    if o["tip_value_info"] and tip:
        value_info = [helper.make_tensor_value_info(tip, f32, [1, 12, H, W]),
                      helper.make_tensor_value_info("fxx", f32, [1, 3, H, W]),
                      helper.make_tensor_value_info("warped", f32, [1, 3, H, W])]
        value_info += [helper.make_tensor_value_info(n, f32, shape) for n, shape in
                       [("flow_up", [1, 2, H, W]), ("grid", [1, H, W, 2])] if not (n == "flow_up" and o["no_resize"])]
    shapes = {"out": [1, 3, H, W], "warped": [1, 3, H, W], "r2_half": [1, 3, H, W], "warped_again": [1, 12, H, W],
              "grid": [1, H, W, 2], "p_twice": [1, 6, H, W]}  # the rest are full reductions
    graph = helper.make_graph(g.nodes, "director", inputs,
                              [helper.make_tensor_value_info(n, f32, shapes.get(n, [])) for n in outputs], g.inits,
                              value_info=value_info)
    opsets = [helper.make_opsetid("", OPSET)]
    if gs_domain or form == "domain":
        opsets.append(helper.make_opsetid(gs_domain or "ai.custom", 1))
    return helper.make_model(graph, opset_imports=opsets, producer_name="avatargen", ir_version=IR_VERSION)


def feeds(model: onnx.ModelProto, seed: int = 1) -> dict:
    """Random inputs for every graph input of `model` (P_rgb in [0, 1], keypoints in [-1, 1])."""
    rng = np.random.default_rng(seed)
    out = {}
    for vi in model.graph.input:
        dims = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        if vi.type.tensor_type.elem_type == TensorProto.INT64:
            out[vi.name] = np.full(dims, 3, np.int64)
        elif vi.name == "P_rgb":
            out[vi.name] = rng.uniform(0, 1, dims).astype(np.float32)
        else:
            out[vi.name] = rng.uniform(-1, 1, dims).astype(np.float32)
    return out


def _parse(value: str):
    try:
        return json.loads(value)
    except json.JSONDecodeError:
        return value


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print("usage: python -m avatargen.warpgraph OUT.onnx [name=value ...]\noptions: "
              + ", ".join(f"{k}={json.dumps(v)}" for k, v in OPTIONS.items()))
        return 0 if argv else 2
    options = {}
    for arg in argv[1:]:
        name, sep, value = arg.partition("=")
        if not sep:
            raise SystemExit(f"warpgraph: expected name=value, got {arg!r}")
        options[name] = _parse(value)
    onnx.save(director(**options), argv[0])
    print(argv[0])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
