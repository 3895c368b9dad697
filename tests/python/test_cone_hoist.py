"""Source-cone hoist: the cone graph and the per-frame graph of a generated
director, their structure, their numerics against the whole graph, and every
refusal."""
import numpy as np
import onnx
import pytest
from onnx import helper

from rewrite_support import run_json_passes, run_ort
from avatargen import warpgraph

CONE_OPS = ["Pad", "Conv", "Conv", "Conv", "Concat"]


def hoist(model, pass_name, tmp_path):
    [result], out = run_json_passes(model, pass_name, tmp_path)
    return result, out


def dims_of(vi):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in vi.type.tensor_type.shape.dim]


@pytest.mark.parametrize("options", [{}, {"const_nodes": True}, {"H": 24, "W": 32, "up": 4}])
def test_the_hoisted_split_computes_the_whole_graph(tmp_path, options):
    model = warpgraph.director(**options)
    H, W = options.get("H", 16), options.get("W", 16)
    r_cone, cone = hoist(model, "cone-graph", tmp_path)
    r_frame, frame = hoist(model, f"cone-split=1x12x{H}x{W}", tmp_path)
    assert r_cone == r_frame == {"concats": 1, "tip": "src_planes", "ok": True, "reason": ""}
    onnx.checker.check_model(cone, full_check=True)
    onnx.checker.check_model(frame, full_check=True)

    feeds = warpgraph.feeds(model, seed=3)
    whole = run_ort(model.SerializeToString(), feeds)
    [tip] = run_ort(cone.SerializeToString(), {"P_rgb": feeds["P_rgb"]})
    assert tip.shape == (1, 12, H, W)
    per_frame = {k: v for k, v in feeds.items() if k != "P_rgb"} | {"src_planes": tip}
    split = run_ort(frame.SerializeToString(), per_frame)
    assert len(split) == len(whole)
    for a, b in zip(split, whole):
        np.testing.assert_array_equal(a, b)


def test_cone_graph_structure(tmp_path):
    model = warpgraph.director(const_nodes=True)
    _, cone = hoist(model, "cone-graph", tmp_path)
    g = cone.graph
    ops = [n.op_type for n in g.node]
    # the cone's nodes and every Constant node of the graph, in graph order
    assert [op for op in ops if op != "Constant"] == CONE_OPS
    assert ops.count("Constant") == sum(n.op_type == "Constant" for n in model.graph.node)
    assert [n.name for n in g.node] == [n.name for n in model.graph.node if n.op_type == "Constant" or
                                        n.name in {c.name for c in g.node}]
    assert [i.name for i in g.input] == ["P_rgb"]
    [out] = g.output
    assert out.name == "src_planes" and out.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert dims_of(out) == ["zo_hoist_d0", "zo_hoist_d1", "zo_hoist_d2", "zo_hoist_d3"]
    assert [t.name for t in g.initializer] == [t.name for t in model.graph.initializer]
    assert [v.name for v in g.value_info] == [v.name for v in model.graph.value_info if v.name != "src_planes"]
    # everything else of the model is kept as it was
    assert cone.opset_import == model.opset_import and cone.producer_name == model.producer_name


def test_per_frame_graph_structure(tmp_path):
    model = warpgraph.director(const_nodes=True)
    _, frame = hoist(model, "cone-split=1x12x16x16", tmp_path)
    g = frame.graph
    cone_names = {n.name for n in model.graph.node if n.op_type in CONE_OPS}
    assert [n.name for n in g.node] == [n.name for n in model.graph.node if n.name not in cone_names]
    assert [i.name for i in g.input] == ["kp_driving", "kp_source", "src_planes"]
    assert dims_of(g.input[-1]) == [1, 12, 16, 16]
    assert g.input[-1].type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert g.output == model.graph.output
    assert g.initializer == model.graph.initializer
    assert [v.name for v in g.value_info] == [v.name for v in model.graph.value_info if v.name != "src_planes"]


def test_split_writes_unknown_dims_as_symbols(tmp_path):
    _, frame = hoist(warpgraph.director(), "cone-split=1x0x16x-1", tmp_path)
    assert dims_of(frame.graph.input[-1]) == [1, "zo_hoist_d1", 16, "zo_hoist_d3"]


REFUSALS = [
    ({"cone_reads_input": True}, "cone reads graph input 'gain'"),
    ({"cone_leaf_missing": True}, "cone leaf 'ghost' has no producer"),
    ({"prgb_outside": True}, "P_rgb is also read outside the cone by ReduceMax"),
    ({"cone_escape": True}, "cone value 'fxx' escapes to ReduceMin"),
    ({"prgb_initializer": True}, "no P_rgb input"),
    # the first fault met wins: the cone is grown before the readers outside it
    # are checked, and those are checked in graph order (ReduceMax comes first)
    ({"cone_escape": True, "cone_reads_input": True}, "cone reads graph input 'gain'"),
    ({"cone_escape": True, "prgb_outside": True}, "P_rgb is also read outside the cone by ReduceMax"),
]


@pytest.mark.parametrize("options,reason", REFUSALS)
@pytest.mark.parametrize("pass_name", ["cone-graph", "cone-split=1x12x16x16"])
def test_refusals_name_their_reason(tmp_path, options, reason, pass_name):
    model = warpgraph.director(**options)
    result, out = hoist(model, pass_name, tmp_path)
    assert result == {"concats": 1, "tip": "src_planes", "ok": False, "reason": reason}
    assert out.SerializeToString() == model.SerializeToString()


@pytest.mark.parametrize("options,count", [({"two_concats": True}, 2), ({"concat_output": ""}, 0)])
def test_the_tip_needs_exactly_one_concat_with_an_output(tmp_path, options, count):
    result, _ = hoist(warpgraph.director(**options), "cone-graph", tmp_path)
    assert result == {"concats": count, "tip": "", "ok": False, "reason": ""}


def test_a_concat_of_any_domain_counts(tmp_path):
    model = warpgraph.director()
    [concat] = [n for n in model.graph.node if n.op_type == "Concat"]
    concat.domain = "x.other"
    result, _ = hoist(model, "cone-graph", tmp_path)
    assert result["concats"] == 1 and result["tip"] == "src_planes"


def test_a_node_outside_may_read_the_tip(tmp_path):
    model = warpgraph.director()
    model.graph.node.append(helper.make_node("ReduceMean", ["src_planes"], ["tip_mean"], keepdims=0))
    model.graph.output.append(helper.make_tensor_value_info("tip_mean", onnx.TensorProto.FLOAT, []))
    result, frame = hoist(model, "cone-split=1x12x16x16", tmp_path)
    assert result["ok"] and frame.graph.node[-1].input == ["src_planes"]
