"""Head cubic x2 Resize -> Pad(edge, 2) + depthwise Conv 5x5 + DepthToSpace(2, CRD) on generated graphs."""
import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from rewrite_support import bytes_field, field, fields, graphs, run_ort, run_passes

G = graphs

# The phase kernels: even output rows/columns, odd output rows/columns.
PHASES = {
    -0.75: ([-0.03515625, 0.26171875, 0.87890625, -0.10546875, 0.0],
            [0.0, -0.10546875, 0.87890625, 0.26171875, -0.03515625]),
    -0.5: ([-0.0234375, 0.2265625, 0.8671875, -0.0703125, 0.0],
           [0.0, -0.0703125, 0.8671875, 0.2265625, -0.0234375]),
}


def rewrite(model, tmp_path):
    m = model.SerializeToString()
    [count], out = run_passes(m, "head-cubic", tmp_path)
    return m, count, out


def unchanged(model, tmp_path):
    m, count, out = rewrite(model, tmp_path)
    return count == "0" and out == m


def initializer(out: bytes, name: str) -> np.ndarray:
    [t] = [t for t in onnx.load_from_string(out).graph.initializer if t.name == name]
    return numpy_helper.to_array(t)


def feed(model: onnx.ModelProto, seed=0):
    x = model.graph.input[0]
    shape = [d.dim_value for d in x.type.tensor_type.shape.dim]
    return {"X": np.random.default_rng(seed).uniform(-1, 1, shape).astype(np.float32)}


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(coeff_a=-0.5, height=3, width=9),
    dict(channels=32, out_channels=64, group=4, height=4, width=4),
    dict(scales_as="constant", conv_weight_as="constant", height=1, width=2),
    dict(pre=[("Mul", 8), ("Relu",)], keep_aspect_ratio_policy="stretch", exclude_outside=0, antialias=0,
         opset=18),
    dict(channels=3, height=11, width=6, coeff_a=-0.6),
], ids=["default", "a-0.5", "group4", "constants", "per-channel-pre", "odd-a"])
def test_rewritten_graph_computes_the_cubic_resize(kwargs, tmp_path):
    model = G.head_cubic_model(**kwargs)
    m, count, out = rewrite(model, tmp_path)
    assert count == "1"
    onnx.checker.check_model(onnx.load_from_string(out), full_check=True)
    ops = [n.op_type for n in onnx.load_from_string(out).graph.node]
    assert "Resize" not in ops and ops.count("DepthToSpace") == 1
    for seed in range(3):
        x = feed(model, seed)
        [want], [got] = run_ort(m, x), run_ort(out, x)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=2e-6)


@pytest.mark.parametrize("a", sorted(PHASES))
def test_weights_are_the_phase_kernel_products(a, tmp_path):
    model = G.head_cubic_model(channels=3, coeff_a=a if a != -0.75 else G.OMIT)
    _, count, out = rewrite(model, tmp_path)
    assert count == "1"
    j = next(i for i, n in enumerate(model.graph.node) if n.op_type == "Resize")
    w = initializer(out, f"rz{j}_dw_w")
    assert w.dtype == np.float32 and w.shape == (12, 1, 5, 5)
    p = [np.array(v, np.float64) for v in PHASES[a]]
    for c in range(3):
        for i in range(2):
            for m in range(2):
                np.testing.assert_array_equal(w[4 * c + 2 * i + m, 0], np.outer(p[i], p[m]).astype(np.float32))
    pads = initializer(out, f"rz{j}_pads")
    assert pads.dtype == np.int64 and pads.tolist() == [0, 0, 2, 2, 0, 0, 2, 2]


def test_unnamed_resize_at_index_zero_gives_the_default_names(tmp_path):
    model = G.head_cubic_model(resize_name="")
    assert model.graph.node[0].op_type == "Resize"
    m, count, out = rewrite(model, tmp_path)
    assert count == "1"
    g = onnx.load_from_string(out).graph
    want = [("Pad", "/Resize/pad", ["X", "rz0_pads"], ["rz0_padout"]),
            ("Conv", "/Resize/dwconv", ["rz0_padout", "rz0_dw_w"], ["rz0_convout"]),
            ("DepthToSpace", "/Resize/d2s", ["rz0_convout"], ["R"])]
    assert [(n.op_type, n.name, list(n.input), list(n.output)) for n in g.node[:3]] == want
    attrs = [[(a.name, onnx.helper.get_attribute_value(a)) for a in n.attribute] for n in g.node[:3]]
    assert attrs == [[("mode", b"edge")],
                     [("dilations", [1, 1]), ("group", 8), ("kernel_shape", [5, 5]), ("pads", [0, 0, 0, 0]),
                      ("strides", [1, 1])],
                     [("blocksize", 2), ("mode", b"CRD")]]
    assert all(not n.domain for n in g.node[:3])


def test_only_the_resize_changes_and_the_initializers_come_last(tmp_path):
    model = G.head_cubic_model(pre=[("Relu",)], lead_nodes=2)
    model.graph.doc_string = "graph doc"
    m, count, out = rewrite(model, tmp_path)
    assert count == "1"
    j = next(i for i, n in enumerate(model.graph.node) if n.op_type == "Resize")
    assert j == 3  # two lead nodes, then the Relu
    before, after = fields(m), fields(out)
    assert [f.whole for f in before if f.number != 7] == [f.whole for f in after if f.number != 7]
    gb, ga = fields(field(m, 7).payload), fields(field(out, 7).payload)
    nb = [f for f in gb if f.number == 1]
    # Before the Resize: same; in its place three nodes; then the rest; then the old tail; then two initializers.
    assert [f.whole for f in ga[:j]] == [f.whole for f in gb[:j]]
    assert [f.whole for f in ga[j + 3:len(gb) + 2]] == [f.whole for f in gb[j + 1:]]
    assert [f.number for f in ga[len(gb) + 2:]] == [5, 5]
    assert len(ga) == len(gb) + 4 and len(nb) == len(model.graph.node)
    assert [t.name for t in onnx.load_from_string(out).graph.initializer][-2:] == ["rz3_pads", "rz3_dw_w"]


def test_group_four_conv_gives_thirty_two_channels(tmp_path):
    model = G.head_cubic_model(channels=32, out_channels=64, group=4)
    assert [d for d in model.graph.initializer if d.name == "W"][0].dims == [64, 8, 3, 3]
    _, count, out = rewrite(model, tmp_path)
    assert count == "1"
    assert initializer(out, "rz0_dw_w").shape == (128, 1, 5, 5)
    conv = [n for n in onnx.load_from_string(out).graph.node if n.op_type == "Conv"][0]
    assert onnx.helper.get_attribute_value([a for a in conv.attribute if a.name == "group"][0]) == 32


@pytest.mark.parametrize("kwargs", [
    dict(scales_kind="int64"),
    dict(scales_kind="double"),
    dict(scales=(1.0, 1.0, 2.0, 3.0)),
    dict(scales=(1.0, 1.0, 2.0)),
    dict(sizes=True),
    dict(roi="roi"),
    dict(coordinate_transformation_mode="pytorch_half_pixel"),
    dict(coordinate_transformation_mode="asymmetric"),
    dict(coordinate_transformation_mode=G.OMIT),
    dict(mode="linear"),
    dict(mode=G.OMIT),
    dict(exclude_outside=1),
    dict(antialias=1),
    dict(axes=[2, 3]),
    dict(keep_aspect_ratio_policy="not_larger"),
    dict(resize_domain="ai.onnx"),
    dict(resize_domain="com.example"),
    dict(second_resize=True),
    dict(extra_consumer="other"),
    dict(extra_consumer="same"),
    dict(conv_weight_as="input"),
    dict(channels=32, pre=[("Mul", 16)]),
    dict(channels=32, pre=[("Mul", 16), ("Relu",)]),
    dict(taken_names=["rz0_padout"]),
    dict(taken_names=["rz0_dw_w"]),
], ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_left_alone(kwargs, tmp_path):
    assert unchanged(G.head_cubic_model(**kwargs), tmp_path)


def test_explicit_empty_domain_is_a_candidate(tmp_path):
    assert rewrite(G.head_cubic_model(resize_domain=""), tmp_path)[1] == "1"


def test_matching_per_channel_constant_upstream_accepts(tmp_path):
    for pre in ([("Mul", 32)], [("Relu",), ("Mul", 32), ("Relu",)], [("Mul", 16)] + [("Relu",)] * 4):
        assert rewrite(G.head_cubic_model(channels=32, pre=pre), tmp_path)[1] == "1", pre


@pytest.mark.parametrize("where", ["node output", "node input", "graph input"])
def test_name_collision_at_index_five(where, tmp_path):
    model = G.head_cubic_model(lead_nodes=5)
    assert model.graph.node[5].op_type == "Resize"
    assert rewrite(model, tmp_path)[1] == "1"
    if where == "node output":
        model.graph.node[2].output[0] = "rz5_pads"
    elif where == "node input":
        model.graph.node.append(G.node("Relu", ["rz5_convout"], ["z"]))
    else:
        model.graph.input.append(G.value_info("rz5_padout", [1]))
    assert unchanged(model, tmp_path)


def test_second_run_finds_nothing(tmp_path):
    m = G.head_cubic_model().SerializeToString()
    [first, second], out = run_passes(m, "head-cubic,head-cubic", tmp_path)
    assert (first, second) == ("1", "0")
    assert run_passes(out, "head-cubic", tmp_path) == (["0"], out)


def test_a_second_graph_field_is_copied_as_it_stands(tmp_path):
    # A protobuf reader merges a second `graph` field into the first: its node
    # must stay what it was, not become another copy of the rewrite.
    model = G.head_cubic_model()
    m = model.SerializeToString()
    extra = onnx.GraphProto(node=[G.node("Relu", ["Y"], ["Z"], "/extra")])
    extra.output.append(G.value_info("Z", [1, 8, 10, 14]))
    m2 = m + bytes_field(7, extra.SerializeToString())
    [count], out = run_passes(m2, "head-cubic", tmp_path)
    assert count == "1"
    assert fields(out)[-1].whole == fields(m2)[-1].whole
    x = feed(model)
    want, got = run_ort(m2, x), run_ort(out, x)
    for w, g in zip(want, got):
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=2e-6)


def test_no_graph_gives_zero(tmp_path):
    m = onnx.ModelProto(ir_version=8).SerializeToString()
    assert run_passes(m, "head-cubic", tmp_path) == (["0"], m)
