"""Director member model_<variant>.onnx and its compose v2 structure.

The member is the graph the bundle ships; the structure is what the engine
runs: the member's nodes, each named by a `MemberNode` placeholder
(domain "ai.vantorix.compose_v2", attribute k = the member node's index),
followed by the compose stage fed by the graph input "lip_delivery". The
structure is bound to the member by the SHA-256 of the member's bytes and is
stored, base64-encoded, in the `compose_v2` block of lip_template.v1.json.

`member_model(spec)` builds the member graph; `compose_structure(member, ...)`
works on any member, so a richer director graph only replaces the former.
"""
from __future__ import annotations

import base64
import hashlib
import json
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from . import lips, realdirector, warpgraph
from .graphs import IR_VERSION, OPSET

COMPOSE_DOMAIN = "ai.vantorix.compose_v2"
SCHEMA = "compose-v2-structure-v1"
BINDING_KEY = "compose_v2.source_sha256"
KP_ROWS = 21


def member_name(variant: str) -> str:
    return f"model_{variant}.onnx"


def _variants(spec) -> list[str]:
    return [spec.variant] + [v for v in spec.extra.get("director_variants", []) if v != spec.variant]


def _inputs(spec, batch: int = 1) -> list:
    c = spec.crop
    return [
        helper.make_tensor_value_info("pooled64", TensorProto.FLOAT, [batch, 64, 32, 32]),
        helper.make_tensor_value_info("P_rgb", TensorProto.FLOAT, [batch, 3, c, c]),
        helper.make_tensor_value_info("kp_driving", TensorProto.FLOAT, [batch, KP_ROWS, 3]),
        helper.make_tensor_value_info("kp_source", TensorProto.FLOAT, [batch, KP_ROWS, 3]),
    ]


def member_model(spec) -> onnx.ModelProto:
    """A small P_rgb-family director: output "rgb_face" [1, 3, crop, crop]."""
    rng = np.random.default_rng(spec.seed + 101)
    c = spec.crop
    bias = rng.uniform(-0.1, 0.1, size=(1, 3, 1, 1)).astype(np.float32)
    gain = np.array([0.5], dtype=np.float32)
    unused = np.zeros((2,), dtype=np.float32)
    nodes = [
        helper.make_node("Sub", ["kp_driving", "kp_source"], ["kp_delta"], name="kp_sub"),
        helper.make_node("ReduceMean", ["kp_delta"], ["kp_shift"], name="kp_mean", axes=[1, 2], keepdims=1),
        helper.make_node("Unsqueeze", ["kp_shift", "unsq_axes"], ["kp_shift4"], name="kp_unsq"),
        helper.make_node("ReduceMean", ["pooled64"], ["pooled_mean"], name="pool_mean", axes=[1, 2, 3], keepdims=1),
        helper.make_node("Add", ["P_rgb", "face_bias"], ["face_b"], name="face_add"),
        helper.make_node("Add", ["face_b", "kp_shift4"], ["face_k"], name="face_kp"),
        helper.make_node("Mul", ["pooled_mean", "face_gain"], ["pool_g"], name="pool_gain"),
        helper.make_node("Add", ["face_k", "pool_g"], ["face_p"], name="face_pool"),
        helper.make_node("Sigmoid", ["face_p"], ["rgb_face"], name="face_out"),
    ]
    inits = [
        numpy_helper.from_array(bias, "face_bias"),
        numpy_helper.from_array(gain, "face_gain"),
        numpy_helper.from_array(np.array([3], dtype=np.int64), "unsq_axes"),
        numpy_helper.from_array(unused, "unused_table"),
    ]
    graph = helper.make_graph(
        nodes, "director", _inputs(spec), [helper.make_tensor_value_info("rgb_face", TensorProto.FLOAT, [1, 3, c, c])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="avatargen")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    return model


def warp_member(spec) -> onnx.ModelProto:
    """The warp graph of warpgraph.py as the member, at the crop's size; the
    spec's extra "warp_graph" holds its options."""
    return warpgraph.director(**({"H": spec.crop, "W": spec.crop, "K": KP_ROWS} | spec.extra["warp_graph"]))


def placeholder(k: int, node: onnx.NodeProto) -> onnx.NodeProto:
    return helper.make_node("MemberNode", list(node.input), list(node.output), name=f"member_{k}",
                            domain=COMPOSE_DOMAIN, k=k)


def compose_structure(member: onnx.ModelProto, member_bytes: bytes, spec, base: str = "P_rgb",
                      batch: int = 1) -> onnx.ModelProto:
    """The structure for `member`: every member node as a placeholder, then the
    compose stage blending the member's face into `base` under lip_delivery."""
    c = spec.crop
    face = member.graph.output[0].name
    nodes = [placeholder(k, n) for k, n in enumerate(member.graph.node)]
    nodes += [
        helper.make_node("Sub", [face, base], ["compose_diff"], name="compose_diff"),
        helper.make_node("Mul", ["compose_diff", "lip_delivery"], ["compose_lip"], name="compose_mask"),
        helper.make_node("Mul", ["compose_lip", "compose_gain"], ["compose_scaled"], name="compose_gain"),
        helper.make_node("Add", [base, "compose_scaled"], ["rgb"], name="compose_out"),
    ]
    canvas = spec.extra.get("director", {}).get("lip_canvas", c)  # another value: a structure for another crop
    inputs = list(member.graph.input) + [
        helper.make_tensor_value_info("lip_delivery", TensorProto.FLOAT, [batch, 1, canvas, canvas])]
    graph = helper.make_graph(
        nodes, "director_compose_v2", inputs,
        [helper.make_tensor_value_info("rgb", TensorProto.FLOAT, [batch, 3, c, c])],
        initializer=[numpy_helper.from_array(np.array([1.0], dtype=np.float32), "compose_gain")])
    model = helper.make_model(
        graph, producer_name="avatargen",
        opset_imports=list(member.opset_import) + [helper.make_opsetid(COMPOSE_DOMAIN, 1)])
    model.ir_version = member.ir_version
    helper.set_model_props(model, {BINDING_KEY: hashlib.sha256(member_bytes).hexdigest()})
    return model


def compose_entry(member_bytes: bytes, structure_bytes: bytes) -> dict:
    return {
        "source_sha256": hashlib.sha256(member_bytes).hexdigest(),
        "structure": base64.b64encode(structure_bytes).decode("ascii"),
        "structure_sha256": hashlib.sha256(structure_bytes).hexdigest(),
    }


def write(out: Path, spec) -> None:
    graphs = {}
    for variant in _variants(spec):
        if "warp_graph" in spec.extra:
            member, base, batch = warp_member(spec), "P_rgb", 1
        else:
            member, base, batch = realdirector.member(spec, variant)
        member_bytes = member.SerializeToString()
        (out / member_name(variant)).write_bytes(member_bytes)
        structure_bytes = compose_structure(member, member_bytes, spec, base, batch).SerializeToString()
        graphs[member_name(variant)] = compose_entry(member_bytes, structure_bytes)

    path = out / "lip_template.v1.json"
    template = json.loads(path.read_text()) if path.exists() else lips.lip_template(spec)
    template["compose_v2"] = {"schema": SCHEMA, "graphs": graphs}
    path.write_text(json.dumps(template, indent=1) + "\n")
