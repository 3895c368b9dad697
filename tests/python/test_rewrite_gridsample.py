"""std GridSample -> com.vantorix::GridSampleFast on generated graphs."""
import onnx
import pytest

from rewrite_support import GraphtoolError, bytes_field, field, fields, graphs, node_fields, run_passes

G = graphs
OPSET_IMPORT = b"\x42\x10\x0a\x0ccom.vantorix\x10\x01"
FAST_TAIL = b"\x22\x0eGridSampleFast\x3a\x0ccom.vantorix"

# (GridSample keyword arguments, whether the node is replaced)
VARIANTS = [
    ({}, True),
    ({"mode": "linear"}, True),
    ({"align_corners": G.OMIT}, True),
    ({"align_corners": G.NO_VALUE}, True),
    ({"domain": ""}, True),
    ({"domain": "ai.onnx"}, True),
    ({"mode": "nearest"}, False),
    ({"mode": "cubic"}, False),
    ({"mode": G.OMIT}, False),
    ({"mode": G.NO_VALUE}, False),
    ({"padding_mode": "zeros"}, False),
    ({"padding_mode": "reflection"}, False),
    ({"padding_mode": G.OMIT}, False),
    ({"align_corners": 1}, False),
    ({"domain": "com.example"}, False),
    ({"domain": "com.vantorix"}, False),
    ({"op": "GridSample2"}, False),
]


def expected_fast_node(original: bytes) -> bytes:
    kept = b"".join(f.whole for f in fields(original) if f.number not in (4, 5, 7))
    return kept + FAST_TAIL


@pytest.mark.parametrize("variant,replaced", VARIANTS, ids=[repr(v) for v, _ in VARIANTS])
def test_each_variant_alone(variant, replaced, tmp_path):
    m = G.grid_sample_model([variant]).SerializeToString()
    [count, baked], out = run_passes(m, "gridsample-fast,has-baked-gridsample-fast", tmp_path)
    if not replaced:
        assert (count, baked, out) == ("0", "false", m)
        return
    assert (count, baked) == ("1", "true")
    assert node_fields(out) == [expected_fast_node(node_fields(m)[0])]
    assert out.endswith(OPSET_IMPORT)


def test_mixed_graph_rewrites_only_matching_nodes_and_keeps_every_other_byte(tmp_path):
    model = G.grid_sample_model([v for v, _ in VARIANTS])
    model.graph.node[0].doc_string = "kept"
    model.graph.doc_string = "graph doc"
    model.metadata_props.add(key="k", value="v")
    m = model.SerializeToString()
    [count], out = run_passes(m, "gridsample-fast", tmp_path)
    assert count == str(sum(r for _, r in VARIANTS))

    # Model fields: all as they were, in order, the new graph in place of the old, the opset import last.
    before, after = fields(m), fields(out)
    assert len(after) == len(before) + 1 and after[-1].whole == OPSET_IMPORT
    for b, a in zip(before, after):
        assert a.whole == b.whole or (a.number == b.number == 7)

    # Graph fields: replaced nodes rebuilt, every other field byte-identical and in place.
    gb, ga = fields(field(m, 7).payload), fields(field(out, 7).payload)
    assert len(ga) == len(gb)
    nodes = iter(r for _, r in VARIANTS)
    for b, a in zip(gb, ga):
        if b.number == 1 and next(nodes):
            assert a.payload == expected_fast_node(b.payload)
        else:
            assert a.whole == b.whole
    n0 = onnx.load_from_string(out).graph.node[0]
    assert (n0.op_type, n0.domain, n0.doc_string, list(n0.input), list(n0.attribute)) == \
        ("GridSampleFast", "com.vantorix", "kept", ["X", "G"], [])


def test_op_type_and_domain_stand_last_and_unknown_node_fields_survive(tmp_path):
    node = G.grid_sample(output="Y0", name="/gs0", domain="")
    node.doc_string = "d"
    unknown = b"\xfa\x01\x03abc"  # field 31, length-delimited: unknown to ONNX
    raw = G.grid_sample_model([{}]).SerializeToString()
    graph = b"".join(bytes_field(1, node.SerializeToString() + unknown) if f.number == 1 else f.whole
                     for f in fields(field(raw, 7).payload))
    raw = b"".join(bytes_field(7, graph) if f.number == 7 else f.whole for f in fields(raw))
    [count], out = run_passes(raw, "gridsample-fast", tmp_path)
    assert count == "1"
    [new] = node_fields(out)
    assert [f.number for f in fields(new)] == [1, 1, 2, 3, 6, 31, 4, 7]
    assert new.endswith(FAST_TAIL) and unknown in new


def test_existing_import_is_not_added_twice_and_nodes_are_still_counted(tmp_path):
    m = G.grid_sample_model([{}, {}], opsets={"com.vantorix": 1}).SerializeToString()
    [count], out = run_passes(m, "gridsample-fast", tmp_path)
    assert count == "2"
    assert [f.whole for f in fields(out) if f.number == 8] == [f.whole for f in fields(m) if f.number == 8]
    assert onnx.load_from_string(out).opset_import[-1].domain == "com.vantorix"


def test_second_run_changes_nothing(tmp_path):
    m = G.grid_sample_model([{}, {"mode": "nearest"}, {"mode": "linear"}]).SerializeToString()
    [first, second, baked], out = run_passes(m, "gridsample-fast,gridsample-fast,has-baked-gridsample-fast", tmp_path)
    assert (first, second, baked) == ("2", "0", "true")
    [again], out2 = run_passes(out, "gridsample-fast", tmp_path)
    assert again == "0" and out2 == out
    assert out.count(b"com.vantorix") == 3  # two nodes and one opset import


@pytest.mark.parametrize("op,domain,baked", [
    ("GridSampleFast", "com.vantorix", True),
    ("GridSampleFast", "com.other", False),
    ("GridSampleFast", None, False),
    ("GridSample", "com.vantorix", False),
])
def test_baked_models(op, domain, baked, tmp_path):
    m = G.model([G.node(op, ["X", "G"], ["Y"], "/baked", domain)],
                [G.value_info("X", [1, 3, 4, 4]), G.value_info("G", [1, 4, 4, 2])],
                [G.value_info("Y", [1, 3, 4, 4])], opsets={"com.vantorix": 1}).SerializeToString()
    [answer, count], out = run_passes(m, "has-baked-gridsample-fast,gridsample-fast", tmp_path)
    assert (answer, count, out) == (str(baked).lower(), "0", m)


def test_later_attribute_of_the_same_name_decides(tmp_path):
    node = G.grid_sample(mode="nearest")
    node.attribute.append(G.attribute("mode", "bilinear"))
    m = G.model([node], [G.value_info("X", [1, 1, 2, 2]), G.value_info("G", [1, 2, 2, 2])],
                [G.value_info("Y", [1, 1, 2, 2])]).SerializeToString()
    assert run_passes(m, "gridsample-fast", tmp_path)[0] == ["1"]
    node.attribute.append(G.attribute("padding_mode", "zeros"))
    m = G.model([node], [], []).SerializeToString()
    assert run_passes(m, "gridsample-fast", tmp_path) == (["0"], m)


def test_no_graph_and_empty_model(tmp_path):
    assert run_passes(b"", "gridsample-fast,has-baked-gridsample-fast", tmp_path) == (["0", "false"], b"")


def test_truncated_model_is_refused_and_nothing_written(tmp_path):
    m = G.grid_sample_model([{}]).SerializeToString()
    with pytest.raises(GraphtoolError, match="^graphtool: onnx: truncated$"):
        run_passes(m[:-3], "gridsample-fast", tmp_path)
    assert not (tmp_path / "out.onnx").exists()
