"""Student blend MatMul "/s2/blend" -> Gemm on generated graphs."""
import numpy as np
import onnx
import pytest

from rewrite_support import field, fields, graphs, node_fields, run_ort, run_passes

G = graphs

# (node variant of graphs.blend_model, whether it is rewritten)
VARIANTS = [
    ({}, True),
    ({"domain": ""}, True),
    ({"domain": "ai.onnx"}, True),
    ({"domain": "com.example"}, False),
    ({"inputs": ["C"]}, False),
    ({"attrs": [G.attribute("transB", 0)]}, False),
    ({"name": "/s2/blend2"}, False),
    ({"name": "/s2/blen"}, False),
    ({"name": ""}, False),
    ({"op": "Gemm"}, False),
]


@pytest.mark.parametrize("variant,rewritten", VARIANTS, ids=[repr(v) for v, _ in VARIANTS])
def test_each_variant_alone(variant, rewritten, tmp_path):
    m = G.blend_model([variant]).SerializeToString()
    [count], out = run_passes(m, "blend-gemm", tmp_path)
    if not rewritten:
        assert (count, out) == ("0", m)
        return
    assert count == "1"
    [before], [after] = node_fields(m), node_fields(out)
    kept = b"".join(f.whole for f in fields(before) if f.number not in (4, 7))
    assert after == kept + b"\x22\x04Gemm"
    if "domain" not in variant:
        assert len(after) == len(before) - 2


def test_two_blends_rewritten_and_everything_else_byte_identical(tmp_path):
    model = G.blend_model([{}, {"name": "/s2/other"}, {"domain": "ai.onnx"}])
    model.graph.node[0].doc_string = "doc"
    model.metadata_props.add(key="k", value="v")
    m = model.SerializeToString()
    [first, second], out = run_passes(m, "blend-gemm,blend-gemm", tmp_path)
    assert (first, second) == ("2", "0")
    before, after = fields(m), fields(out)
    assert [f.number for f in before] == [f.number for f in after]
    assert all(a.whole == b.whole for a, b in zip(before, after) if a.number != 7)
    gb, ga = fields(field(m, 7).payload), fields(field(out, 7).payload)
    changed = [i for i, (a, b) in enumerate(zip(gb, ga)) if a.whole != b.whole]
    assert changed == [0, 2]  # the graph's first and third fields: the two blend nodes
    nodes = onnx.load_from_string(out).graph.node
    assert [(n.op_type, n.domain, n.name) for n in nodes] == \
        [("Gemm", "", "/s2/blend"), ("MatMul", "", "/s2/other"), ("Gemm", "", "/s2/blend")]
    assert nodes[0].doc_string == "doc"


def test_no_blend_node_leaves_bytes_untouched(tmp_path):
    m = G.model([], [], []).SerializeToString()
    assert run_passes(m, "blend-gemm", tmp_path) == (["0"], m)


@pytest.mark.parametrize("m,k,n", [(4, 6, 5), (1, 64, 32), (17, 3, 1)])
def test_gemm_computes_what_the_matmul_did(m, k, n, tmp_path):
    model = G.blend_model(m=m, k=k, n=n, seed=k).SerializeToString()
    [count], out = run_passes(model, "blend-gemm", tmp_path)
    assert count == "1"
    onnx.checker.check_model(onnx.load_from_string(out))
    a = np.random.default_rng(m).standard_normal((m, k)).astype(np.float32)
    [want], [got] = run_ort(model, {"A": a}), run_ort(out, {"A": a})
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
