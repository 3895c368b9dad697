"""Warp node rewrite and warp fuse on generated director graphs: the
WarpDirector graph, every WarpDirectorFused form, verify mode and every
reason and stage message."""
import json

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from rewrite_support import run_json_passes, run_ort
from avatargen import warpgraph

VANTORIX = "com.vantorix"
NO_FIRE = "no com.vantorix::WarpDirector(P_rgb, grid) in this graph (the warp node did not fire)"


def warp_node(model, tmp_path):
    [r], out = run_json_passes(model, "warp-node", tmp_path)
    assert r["reason"] == "" and r["removed"] > 0, r
    return out


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def node_named(model, name):
    [n] = [n for n in model.graph.node if n.name == name]
    return n


def imports(model):
    return [(o.domain, o.version) for o in model.opset_import]


# --- warp node ---------------------------------------------------------------

def test_the_warp_becomes_one_warp_director_node(tmp_path):
    model = warpgraph.director()
    [match], _ = run_json_passes(model, "warp-match", tmp_path)
    assert match == {"count": 11, "tip": "src_planes", "grid": "grid", "exit": "warped", "reason": ""}
    [r], out = run_json_passes(model, "warp-node", tmp_path)
    onnx.checker.check_model(out, full_check=True)
    assert r["removed"] == len(model.graph.node) - len(out.graph.node) + 1 and r["reason"] == ""

    wd = node_named(out, "zo_warp_director")
    assert (wd.op_type, wd.domain, list(wd.input), list(wd.output)) == \
        ("WarpDirector", VANTORIX, ["P_rgb", "grid"], ["warped"])
    assert not wd.attribute
    ops = [n.op_type for n in out.graph.node]
    # the cone, the GridSample, the Slices on it, the recombination and the grid's
    # curvature weights (now dead) are gone; the grid chain and the exit stay
    for gone in ["Pad", "Conv", "Concat", "GridSample", "Floor", "Constant"]:
        assert gone not in ops
    assert ops[-3:] == ["WarpDirector", "Slice", "Clip"]
    kept = [n.name for n in model.graph.node if n.name in {m.name for m in out.graph.node}]
    gs_index = [n.op_type for n in model.graph.node].index("GridSample")
    before = sum(n.name in kept for n in model.graph.node[:gs_index])
    assert out.graph.node[before].name == "zo_warp_director"  # the GridSample's place
    assert [i.name for i in out.graph.input] == [i.name for i in model.graph.input]
    assert out.graph.output == model.graph.output and out.graph.initializer == model.graph.initializer
    # the tip's value_info goes, those of other removed values stay
    assert [v.name for v in out.graph.value_info] == [v.name for v in model.graph.value_info if v.name != "src_planes"]
    assert imports(out) == imports(model) + [(VANTORIX, 1)]
    assert out.opset_import[-1].SerializeToString() == b"\x0a\x0c" + VANTORIX.encode() + b"\x10\x01"


def test_a_baked_gridsample_fast_is_matched_and_the_import_not_repeated(tmp_path):
    model = warpgraph.director(gs_op="GridSampleFast")
    model.opset_import[-1].version = 3
    out = warp_node(model, tmp_path)
    assert imports(out) == imports(model) == [("", warpgraph.OPSET), (VANTORIX, 3)]
    assert node_named(out, "zo_warp_director").op_type == "WarpDirector"


def test_linear_mode_is_bilinear(tmp_path):
    warp_node(warpgraph.director(gs_mode="linear"), tmp_path)


def test_a_warp_output_that_is_the_graph_output_is_the_exit(tmp_path):
    out = warp_node(warpgraph.director(exit=False), tmp_path)
    assert list(node_named(out, "zo_warp_director").output) == ["warped"]


def one_input_gridsample():
    model = warpgraph.director()
    del node_named(model, "warp_gs").input[1]
    return model


def late_one_input_gridsample():
    # The second search takes the last GridSample on the tip with any input: an
    # output-less one after the real warp is no warp to replace.
    model = warpgraph.director()
    model.graph.node.append(helper.make_node("GridSample", ["src_planes"], [], mode="bilinear",
                                             padding_mode="border"))
    return model


def no_graph():
    return onnx.ModelProto(ir_version=8, producer_name="x")


WARP_NODE_REFUSALS = [
    (no_graph, "no graph"),
    (lambda: warpgraph.director(two_concats=True), "not one Concat consuming P_rgb"),
    (lambda: warpgraph.director(concat_output=""), "not one Concat consuming P_rgb"),
    (lambda: warpgraph.director(gs_second=True), "two GridSamples on the cone's tip"),
    (one_input_gridsample, "no GridSample consuming 'src_planes'"),
    (lambda: warpgraph.director(gs_mode="nearest"), "the fused GridSample is not bilinear/border/align_corners=0"),
    (lambda: warpgraph.director(gs_padding="zeros"), "the fused GridSample is not bilinear/border/align_corners=0"),
    (lambda: warpgraph.director(gs_align=1), "the fused GridSample is not bilinear/border/align_corners=0"),
    (lambda: warpgraph.director(gs_output=""), "the fused GridSample has no output"),
    (late_one_input_gridsample, "the GridSample moved between passes"),
    (lambda: warpgraph.director(two_exits=True), "the recombination has 2 exits, not 1"),
    (lambda: warpgraph.director(grid_input=True), "the grid has no producer"),
    (lambda: warpgraph.director(cone_escape=True), "cone value 'fxx' escapes to ReduceMin"),
    (lambda: warpgraph.director(prgb_outside=True), "P_rgb is also read outside the cone by ReduceMax"),
    (lambda: warpgraph.director(cone_reads_input=True), "cone reads graph input 'gain'"),
    # a reader of the GridSample output outside the recombination would be left
    # reading a value the rewritten graph no longer produces
    (lambda: warpgraph.director(outside_reader=True),
     "'warped_planes' is still read by ReduceMean outside the recombination, and the warp node would remove its "
     "producer"),
]


@pytest.mark.parametrize("make,reason", WARP_NODE_REFUSALS, ids=[r for _, r in WARP_NODE_REFUSALS])
def test_warp_node_refusals_leave_the_model_as_it_was(tmp_path, make, reason):
    model = make()
    [r], out = run_json_passes(model, "warp-node", tmp_path)
    assert r == {"removed": 0, "reason": reason}
    assert out.SerializeToString() == model.SerializeToString()


def test_a_graph_output_computed_inside_the_warp_refuses(tmp_path):
    model = warpgraph.director()
    model.graph.output.append(helper.make_tensor_value_info("w_xx", onnx.TensorProto.FLOAT, [1, 3, 16, 16]))
    [r], out = run_json_passes(model, "warp-node", tmp_path)
    assert r["removed"] == 0 and r["reason"] == "the recombination has 2 exits, not 1"
    model.graph.output[-1].name = "fxx"  # a cone value that is a graph output
    [r], out = run_json_passes(model, "warp-node", tmp_path)
    assert r == {"removed": 0, "reason": "graph output 'fxx' is computed inside the warp, and the warp node would "
                                         "remove its producer"}
    assert out.SerializeToString() == model.SerializeToString()


# --- warp fuse ---------------------------------------------------------------

def fuse(options=None, verify=False, tmp_path=None, mutate=None):
    """The director with `options`, through the warp node, then (after `mutate`) the fuse."""
    model = warp_node(warpgraph.director(**(options or {})), tmp_path)
    if mutate:
        mutate(model)
    [r], out = run_json_passes(model, "warp-fuse-verify" if verify else "warp-fuse", tmp_path)
    return model, r, out


def fused_node(model):
    return node_named(model, "zo_warp_director_fused")


def test_full_fuse(tmp_path):
    before, r, out = fuse(tmp_path=tmp_path)
    onnx.checker.check_model(out, full_check=True)
    assert r == {"result": 7, "gridFused": 1, "exitFused": 1, "keypointSubs": 2, "nodesRemoved": 5,
                 "gridReason": "", "exitReason": "", "subsReason": "", "reason": ""}
    n = fused_node(out)
    assert (n.op_type, n.domain, list(n.input), list(n.output)) == \
        ("WarpDirectorFused", VANTORIX, ["P_rgb", "flow", "base_grid"], ["out"])
    assert [a.name for a in n.attribute] == ["up_h", "up_w", "clip", "verify"]
    assert attrs(n) == {"up_h": 2, "up_w": 2, "clip": 1, "verify": 0}
    assert all(a.type == onnx.AttributeProto.INT for a in n.attribute)
    ops = [m.op_type for m in out.graph.node]
    assert ops[-1] == "WarpDirectorFused" and "WarpDirector" not in ops
    assert "Resize" not in ops and "Clip" not in ops and ops.count("Transpose") == 1 and ops.count("Slice") == 1
    subs = [m for m in out.graph.node if m.op_type == "SubBcastKHWC"]
    assert [(m.name, m.domain, list(m.input), list(m.output)) for m in subs] == [
        ("sub_drv_khwc", VANTORIX, ["kp_grid", "kp_d5"], ["d_drv"]),
        ("sub_src_khwc", VANTORIX, ["kp_grid", "kp_s5"], ["d_src"])]
    # dropped values lose their value_info; inputs, outputs, initializers and imports stay
    assert [v.name for v in out.graph.value_info] == ["fxx"]
    assert out.graph.input == before.graph.input and out.graph.output == before.graph.output
    assert out.graph.initializer == before.graph.initializer and out.opset_import == before.opset_import


def test_verify_mode_keeps_the_grid_chain_and_hands_its_grid_over(tmp_path):
    _, r, out = fuse(verify=True, tmp_path=tmp_path)
    onnx.checker.check_model(out, full_check=True)
    assert (r["result"], r["gridFused"], r["exitFused"], r["keypointSubs"], r["nodesRemoved"]) == (4, 1, 1, 2, 2)
    n = fused_node(out)
    assert list(n.input) == ["P_rgb", "flow", "base_grid", "grid"] and list(n.output) == ["out"]
    assert attrs(n) == {"up_h": 2, "up_w": 2, "clip": 1, "verify": 1}
    ops = [m.op_type for m in out.graph.node]
    assert "Resize" in ops and ops.count("Transpose") == 2 and "Clip" not in ops
    assert [v.name for v in out.graph.value_info] == ["fxx", "flow_up", "grid"]


def test_grid_without_exit(tmp_path):
    _, r, out = fuse({"exit": False}, tmp_path=tmp_path)
    assert (r["result"], r["gridFused"], r["exitFused"], r["nodesRemoved"]) == (5, 1, 0, 3)
    assert r["exitReason"] == "the warp output is not read by one Slice"
    n = fused_node(out)
    assert list(n.input) == ["P_rgb", "flow", "base_grid"] and list(n.output) == ["warped"]
    assert attrs(n) == {"up_h": 2, "up_w": 2, "clip": 0, "verify": 0}
    assert [v.name for v in out.graph.value_info] == ["fxx", "warped"]


def test_exit_without_grid(tmp_path):
    _, r, out = fuse({"resize_mode": "nearest"}, tmp_path=tmp_path)
    assert (r["result"], r["gridFused"], r["exitFused"], r["nodesRemoved"]) == (4, 0, 1, 2)
    assert r["gridReason"] == "the Resize is not linear"
    n = fused_node(out)
    assert list(n.input) == ["P_rgb", "grid"] and list(n.output) == ["out"] and attrs(n) == {"clip": 1}


def test_subs_alone_keep_the_warp_node_byte_for_byte(tmp_path):
    before, r, out = fuse({"resize_mode": "nearest", "exit": False}, tmp_path=tmp_path)
    assert (r["result"], r["gridFused"], r["exitFused"], r["keypointSubs"]) == (2, 0, 0, 2)
    assert node_named(out, "zo_warp_director") == node_named(before, "zo_warp_director")


def test_nothing_to_fuse_leaves_the_model_as_it_was(tmp_path):
    before, r, out = fuse({"resize_mode": "nearest", "exit": False, "sub_form": "const_second"}, tmp_path=tmp_path)
    assert r["result"] == 0 and r["reason"] == (
        "nothing to fuse: grid (the Resize is not linear), exit (the warp output is not read by one Slice), "
        "subs (no Sub(const [1,1,H,W,C], tensor))")
    assert (r["gridReason"], r["subsReason"]) == ("the Resize is not linear", "no Sub(const [1,1,H,W,C], tensor)")
    assert out.SerializeToString() == before.SerializeToString()


def test_a_verify_fuse_of_the_grid_alone_reports_what_it_changed(tmp_path):
    # Only the grid matches; in verify mode nothing is removed, yet the warp node
    # is replaced: the result must say that the fuse applied.
    before, r, out = fuse({"exit": False, "sub_form": "const_second"}, verify=True, tmp_path=tmp_path)
    assert (r["gridFused"], r["exitFused"], r["keypointSubs"], r["nodesRemoved"], r["reason"]) == (1, 0, 0, 0, "")
    assert r["result"] == 1
    assert out.SerializeToString() != before.SerializeToString()
    assert list(fused_node(out).input) == ["P_rgb", "flow", "base_grid", "grid"]


def test_a_grid_with_another_reader_fuses_in_verify_mode_only(tmp_path):
    _, r, _ = fuse({"grid_output": True}, tmp_path=tmp_path)
    assert r["gridFused"] == 0 and r["gridReason"] == "the grid has another reader"
    _, r, out = fuse({"grid_output": True}, verify=True, tmp_path=tmp_path)
    assert r["gridFused"] == 1 and list(fused_node(out).input)[-1] == "grid"


@pytest.mark.parametrize("options", [{"base_dims": "HW2"}, {"scales": [1, 1, 1, 1], "up": 1},
                                     {"scales": [1, 1, 64, 64], "H": 64, "W": 64, "up": 64},
                                     {"resize_ctm": ""}, {"slice_ends": 2**63 - 1}, {"slice_steps": [1]},
                                     {"const_nodes": True}])
def test_accepted_variants_fuse_whole(tmp_path, options):
    _, r, out = fuse(options, tmp_path=tmp_path)
    assert (r["gridFused"], r["exitFused"]) == (1, 1), r
    scales = options.get("scales", [1, 1, 2, 2])
    assert attrs(fused_node(out))["up_h"] == scales[2]


def op_of(name, op):
    def mutate(model):
        [n] = [n for n in model.graph.node if name in n.output]
        n.op_type = op
    return mutate


def clear(name_in_output, field):
    def mutate(model):
        [n] = [n for n in model.graph.node if name_in_output in n.output]
        del getattr(n, field)[:]
    return mutate


def clear_transpose_inputs(model):
    [n] = [n for n in model.graph.node if n.op_type == "Transpose" and "flow_nhwc" in n.output]
    del n.input[:]


GRID_MESSAGES = [
    ({}, op_of("grid", "Sum"), "the grid is not an Add"),
    ({"base_both_const": True}, None, "the grid Add does not take exactly one constant"),
    ({"base_dtype": "double"}, None, "the base grid is not FLOAT"),
    ({"base_dims": "2HW2"}, None, "the base grid is not [H,W,2]"),
    ({"base_dims": "HW3"}, None, "the base grid is not [H,W,2]"),
    ({"no_transpose": True}, None, "the grid Add does not read a Transpose"),
    ({"transpose_perm": [0, 3, 2, 1]}, None, "the Transpose is not NCHW->NHWC"),
    ({"no_resize": True}, None, "the Transpose does not read a Resize"),
    ({}, clear_transpose_inputs, "the Transpose does not read a Resize"),  # no input at all: a mismatch, no crash
    ({"resize_mode": "cubic"}, None, "the Resize is not linear"),
    ({"resize_ctm": "align_corners"}, None, "the Resize is not half_pixel"),
    ({"resize_antialias": 1}, None, "the Resize antialiases"),
    ({"resize_sizes": True}, None, "the Resize does not take constant scales (and no sizes)"),
    ({"resize_roi": True}, None, "the Resize takes an roi"),
    ({"scales": [1, 1, 65, 2]}, None, "the Resize scales are not [1,1,integral,integral]"),
    ({"scales": [1, 1, 2.5, 2]}, None, "the Resize scales are not [1,1,integral,integral]"),
    ({"scales": [2, 1, 2, 2]}, None, "the Resize scales are not [1,1,integral,integral]"),
    ({"scales": [1, 1, float("nan"), 2]}, None, "the Resize scales are not [1,1,integral,integral]"),
    ({"resize_reader": True}, None, "the Resize output has another reader"),
    ({"transpose_reader": True}, None, "the Transpose output has another reader"),
    ({"grid_output": True}, None, "the grid has another reader"),
]

EXIT_MESSAGES = [
    ({"exit": False}, None, "the warp output is not read by one Slice"),
    ({"slice_bounds_input": True}, None, "the Slice bounds are not constant"),
    ({"slice_axes": None}, None, "the Slice is not on axis 1"),
    ({"slice_axes": [2]}, None, "the Slice is not on axis 1"),
    ({"slice_steps": [2]}, None, "the Slice steps are not 1"),
    ({"slice_ends": 2}, None, "the Slice is not [0, >=3) on the 3-channel output (not an identity)"),
    ({"clip_reader": "Relu"}, None, "the Slice is not read by one Clip"),
    ({}, clear("warped_s", "output"), "the Slice is not read by one Clip"),  # an output-less Slice
    ({"clip_min": -0.0}, None, "the Clip is not (0, 1)"),
    ({"clip_min": 0.5}, None, "the Clip is not (0, 1)"),
    ({"clip_max": 6.0}, None, "the Clip is not (0, 1)"),
    ({}, clear("out", "output"), "the Clip is not (0, 1)"),  # an output-less Clip
]


@pytest.mark.parametrize("options,mutate,message", GRID_MESSAGES, ids=[m for *_, m in GRID_MESSAGES])
def test_grid_stage_messages(tmp_path, options, mutate, message):
    _, r, out = fuse(options, tmp_path=tmp_path, mutate=mutate)
    assert (r["gridFused"], r["gridReason"]) == (0, message)
    assert r["exitFused"] == 1 or options.get("exit") is False


@pytest.mark.parametrize("options,mutate,message", EXIT_MESSAGES, ids=[m for *_, m in EXIT_MESSAGES])
def test_exit_stage_messages(tmp_path, options, mutate, message):
    _, r, out = fuse(options, tmp_path=tmp_path, mutate=mutate)
    assert (r["exitFused"], r["exitReason"]) == (0, message)
    assert r["gridFused"] == 1


@pytest.mark.parametrize("form", ["const_second", "both_const", "domain", "rank4", "count"])
def test_subs_that_stay_standard(tmp_path, form):
    _, r, out = fuse({"sub_form": form}, tmp_path=tmp_path)
    assert r["keypointSubs"] == 0 and r["subsReason"] == "no Sub(const [1,1,H,W,C], tensor)"
    assert "SubBcastKHWC" not in [n.op_type for n in out.graph.node]


def test_a_nameless_sub_becomes_khwc(tmp_path):
    _, r, out = fuse({"sub_names": False}, tmp_path=tmp_path)
    assert [n.name for n in out.graph.node if n.op_type == "SubBcastKHWC"] == ["_khwc", "_khwc"]


def add_warp_director(domain, inputs=("P_rgb", "grid")):
    def mutate(model):
        model.graph.node.append(helper.make_node("WarpDirector", list(inputs), ["warped2"], domain=domain))
    return mutate


def set_warp(domain=None, inputs=None):
    def mutate(model):
        n = node_named(model, "zo_warp_director")
        if domain is not None:
            n.domain = domain
        if inputs is not None:
            del n.input[:]
            n.input.extend(inputs)
    return mutate


FUSE_REFUSALS = [
    (add_warp_director(VANTORIX), "more than one WarpDirector"),
    (add_warp_director(VANTORIX, ("P_rgb",)), "more than one WarpDirector"),
    (set_warp(domain="x.other"), NO_FIRE),
    (set_warp(inputs=["P_rgb"]), NO_FIRE),
    (set_warp(inputs=["P_rgb", "grid", "grid"]), NO_FIRE),
]


@pytest.mark.parametrize("mutate,reason", FUSE_REFUSALS)
def test_fuse_refusals_leave_the_model_as_it_was(tmp_path, mutate, reason):
    before, r, out = fuse(tmp_path=tmp_path, mutate=mutate)
    assert r["result"] == 0 and r["reason"] == reason
    assert (r["gridFused"], r["exitFused"], r["keypointSubs"], r["nodesRemoved"]) == (0, 0, 0, 0)
    assert out.SerializeToString() == before.SerializeToString()


def test_fuse_without_graph_or_warp(tmp_path):
    [r], _ = run_json_passes(no_graph(), "warp-fuse", tmp_path)
    assert r["result"] == 0 and r["reason"] == "no graph"
    [r], out = run_json_passes(warpgraph.director(), "warp-fuse", tmp_path)
    assert r["result"] == 0 and r["reason"] == NO_FIRE


def test_the_warp_graph_samples_like_the_curvature_warp():
    """The generated graph computes the warp the WarpDirector operator stands for:
    bilinear samples of f, fxx, fyy, fxxyy recombined with the fraction weights."""
    model = warpgraph.director()
    feeds = warpgraph.feeds(model, seed=5)
    probe = onnx.ModelProto()
    probe.CopyFrom(model)
    probe.graph.output.append(helper.make_tensor_value_info("grid", onnx.TensorProto.FLOAT, [1, 16, 16, 2]))
    probe.graph.output.append(helper.make_tensor_value_info("warped", onnx.TensorProto.FLOAT, [1, 3, 16, 16]))
    out = run_ort(probe.SerializeToString(), feeds)
    grid, warped = out[-2][0], out[-1][0]
    src = feeds["P_rgb"][0]
    H, W = src.shape[1:]
    p = np.pad(src, ((0, 0), (1, 1), (1, 1)), mode="edge")
    C = p[:, 1:-1, 1:-1]
    fxx = p[:, 1:-1, :-2] - 2 * C + p[:, 1:-1, 2:]
    fyy = p[:, :-2, 1:-1] - 2 * C + p[:, 2:, 1:-1]
    fxy = (p[:, :-2, :-2] - 2 * p[:, 1:-1, :-2] + p[:, 2:, :-2]) - 2 * fyy + \
        (p[:, :-2, 2:] - 2 * p[:, 1:-1, 2:] + p[:, 2:, 2:])
    ref = np.zeros_like(warped)
    for y in range(H):
        for x in range(W):
            sx = ((grid[y, x, 0] + 1) * W - 1) * 0.5
            sy = ((grid[y, x, 1] + 1) * H - 1) * 0.5
            fx, fy = sx - np.floor(sx), sy - np.floor(sy)
            ax, ay = 0.5 * fx * (1 - fx), 0.5 * fy * (1 - fy)
            cx, cy = min(max(sx, 0), W - 1), min(max(sy, 0), H - 1)
            x0, y0 = int(np.floor(cx)), int(np.floor(cy))
            x1, y1 = min(x0 + 1, W - 1), min(y0 + 1, H - 1)
            wx, wy = cx - x0, cy - y0

            def b(a):
                return ((1 - wx) * (1 - wy) * a[:, y0, x0] + wx * (1 - wy) * a[:, y0, x1] +
                        (1 - wx) * wy * a[:, y1, x0] + wx * wy * a[:, y1, x1])
            ref[:, y, x] = b(C) - ax * b(fxx) - ay * b(fyy) + ax * ay * b(fxy)
    np.testing.assert_allclose(warped, ref, atol=2e-5)


def test_a_bundle_can_carry_the_warp_graph_as_its_director(tmp_path):
    from avatargen import AvatarSpec, build_avatar
    out = build_avatar(tmp_path / "avatar", AvatarSpec(crop=32, extra={"warp_graph": {"up": 4}}))
    member = onnx.load(str(out / "model_render.onnx"))
    assert [d.dim_value for d in member.graph.input[0].type.tensor_type.shape.dim] == [1, 3, 32, 32]
    [match], _ = run_json_passes(member, "warp-match", tmp_path)
    assert match["count"] == 11 and match["exit"] == "warped"
    assert "model_render.onnx" in json.loads((out / "lip_template.v1.json").read_text())["compose_v2"]["graphs"]
