"""Small ONNX graphs built from standard operators.

Building blocks for director-like models: each builder returns an onnx
ModelProto (or NodeProto) and takes the variant it should show as keyword
arguments, so a caller can ask for exactly the node shape it wants (an
attribute left out, an attribute present without a value, an explicit empty
domain, a name already taken, ...). The engine's load-time graph passes are
exercised on these models.
"""
from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

# Attribute sentinels: leave the attribute out, or write it without a value.
OMIT = None
NO_VALUE = "<no value>"


def attribute(name: str, value, kind: int | None = None) -> onnx.AttributeProto | None:
    """One AttributeProto; OMIT gives None, NO_VALUE an attribute carrying only its name and type."""
    if value is OMIT:
        return None
    if value is NO_VALUE:
        return onnx.AttributeProto(name=name, type=kind or onnx.AttributeProto.INT)
    return helper.make_attribute(name, value)


def node(op: str, inputs: Sequence[str], outputs: Sequence[str], name: str = "", domain: str | None = None,
         attrs: Iterable[onnx.AttributeProto | None] = ()) -> onnx.NodeProto:
    """A NodeProto; domain None writes no domain field, "" writes an empty one."""
    n = onnx.NodeProto(op_type=op, input=list(inputs), output=list(outputs))
    if name:
        n.name = name
    if domain is not None:
        n.domain = domain
    n.attribute.extend(a for a in attrs if a is not None)
    return n


def value_info(name: str, shape, elem: int = TensorProto.FLOAT) -> onnx.ValueInfoProto:
    return helper.make_tensor_value_info(name, elem, shape)


def model(nodes, inputs, outputs, initializers=(), opsets: dict[str, int] | None = None,
          name: str = "g", opset: int = OPSET) -> onnx.ModelProto:
    """A ModelProto over one graph; `opsets` adds imports beyond the default domain."""
    graph = helper.make_graph(list(nodes), name, list(inputs), list(outputs), initializer=list(initializers))
    imports = [helper.make_opsetid("", opset)]
    imports += [helper.make_opsetid(d, v) for d, v in (opsets or {}).items()]
    return helper.make_model(graph, opset_imports=imports, ir_version=IR_VERSION, producer_name="avatargen")


def rng(seed: int = 0) -> np.random.Generator:
    return np.random.default_rng(seed)


# --- GridSample ---------------------------------------------------------------

def grid_sample(inputs=("X", "G"), output="Y", name="", mode="bilinear", padding_mode="border", align_corners=0,
                domain=None, op="GridSample") -> onnx.NodeProto:
    """A GridSample node; each attribute may be OMIT or NO_VALUE."""
    return node(op, inputs, [output], name, domain, [
        attribute("mode", mode, onnx.AttributeProto.STRING),
        attribute("padding_mode", padding_mode, onnx.AttributeProto.STRING),
        attribute("align_corners", align_corners),
    ])


def grid_sample_model(variants: Sequence[dict], n=1, c=3, h=8, w=8, opsets=None) -> onnx.ModelProto:
    """One GridSample-like node per variant (keyword arguments of grid_sample), all sampling image X with grid G
    and each writing its own graph output Y<k>."""
    nodes = [grid_sample(output=f"Y{k}", name=f"/gs{k}", **v) for k, v in enumerate(variants)]
    outs = [value_info(f"Y{k}", [n, c, h, w]) for k in range(len(variants))]
    return model(nodes, [value_info("X", [n, c, h, w]), value_info("G", [n, h, w, 2])], outs, opsets=opsets)


# --- Blend MatMul -------------------------------------------------------------

def blend_model(variants: Sequence[dict] = ({},), m=4, k=6, n=5, seed=0) -> onnx.ModelProto:
    """Matrix products of graph input A [m, k] by initializer B [k, n], one per variant. A variant gives the
    node's `name` (default "/s2/blend"), `op` (default MatMul), `domain`, extra `inputs` and `attrs`."""
    b = rng(seed).standard_normal((k, n)).astype(np.float32)
    nodes, outs = [], []
    for i, v in enumerate(variants):
        out = f"Y{i}"
        nodes.append(node(v.get("op", "MatMul"), ["A", "B", *v.get("inputs", ())], [out], v.get("name", "/s2/blend"),
                          v.get("domain"), v.get("attrs", ())))
        outs.append(value_info(out, [m, n]))
    return model(nodes, [value_info("A", [m, k])], outs, [numpy_helper.from_array(b, "B")])


# --- Head cubic upsampling ----------------------------------------------------

def _scales_tensor(name, values, kind):
    dtype = {"float": np.float32, "int64": np.int64, "double": np.float64}[kind]
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def head_cubic_model(channels=8, height=5, width=7, group=1, out_channels=None, coeff_a=OMIT,
                     resize_name="/head/Resize", resize_domain=None, mode="cubic",
                     coordinate_transformation_mode="half_pixel", keep_aspect_ratio_policy=OMIT,
                     exclude_outside=OMIT, antialias=OMIT, axes=OMIT, scales=(1.0, 1.0, 2.0, 2.0),
                     scales_kind="float", scales_as="initializer", roi="", sizes=False, pre=(),
                     conv_weight_as="initializer", extra_consumer=None, second_resize=False, lead_nodes=0,
                     taken_names=(), opset=OPSET, seed=0) -> onnx.ModelProto:
    """X [1, C, H, W] -> `pre` ops -> Resize(cubic, x2) -> Conv 3x3 -> Y.

    pre: ops between the graph input and the Resize, in order: ("Mul", a) multiplies by a constant of shape
    [a, 1, 1], ("Relu",) is a plain step. lead_nodes: unrelated nodes placed before everything, so that the
    Resize stands at index len(pre) + lead_nodes. extra_consumer: "other" adds a Relu on the Resize output,
    "same" makes the Conv read it a second time. taken_names: graph initializers named so (collisions).
    """
    r = rng(seed)
    out_channels = out_channels or channels
    nodes, inits = [], []
    inputs = [value_info("X", [1, channels, height, width])]
    outputs = [value_info("Y", [1, out_channels, 2 * height, 2 * width])]

    for i in range(lead_nodes):
        nodes.append(node("Constant", [], [f"lead{i}"], f"/lead{i}",
                          attrs=[helper.make_attribute("value", numpy_helper.from_array(np.float32([i]), ""))]))
    cur = "X"
    for i, step in enumerate(pre):
        out = f"pre{i}"
        if step[0] == "Mul":
            k = f"pre{i}_k"
            inits.append(numpy_helper.from_array(r.uniform(0.5, 1.5, (step[1], 1, 1)).astype(np.float32), k))
            nodes.append(node("Mul", [cur, k], [out], f"/pre{i}"))
        else:
            nodes.append(node(step[0], [cur], [out], f"/pre{i}"))
        cur = out

    def resize(x, out, nm, sc_name):
        ins = [x, roi, sc_name] + (["sizes"] if sizes else [])
        return node("Resize", ins, [out], nm, resize_domain, [
            attribute("mode", mode), attribute("coordinate_transformation_mode", coordinate_transformation_mode),
            attribute("keep_aspect_ratio_policy", keep_aspect_ratio_policy), attribute("cubic_coeff_a", coeff_a),
            attribute("exclude_outside", exclude_outside), attribute("antialias", antialias),
            attribute("axes", axes)])

    scales_t = _scales_tensor("scales", scales, scales_kind)
    if scales_as == "initializer":
        inits.append(scales_t)
    else:
        scales_t.name = ""
        nodes.append(node("Constant", [], ["scales"], "/scales", attrs=[helper.make_attribute("value", scales_t)]))
    if roi:
        inits.append(numpy_helper.from_array(np.zeros(0, np.float32), roi))
    if sizes:
        inits.append(numpy_helper.from_array(np.int64([1, channels, 2 * height, 2 * width]), "sizes"))

    nodes.append(resize(cur, "R", resize_name, "scales"))
    w = r.standard_normal((out_channels, channels // group, 3, 3)).astype(np.float32) * 0.3
    if conv_weight_as == "initializer":
        inits.append(numpy_helper.from_array(w, "W"))
    elif conv_weight_as == "constant":
        nodes.append(node("Constant", [], ["W"], "/W", attrs=[helper.make_attribute("value", numpy_helper.from_array(w, ""))]))
    else:
        inputs.append(value_info("W", list(w.shape)))
    conv_in = ["R", "W"] + (["R"] if extra_consumer == "same" else [])
    nodes.append(node("Conv", conv_in, ["Y"], "/head/Conv", attrs=[
        helper.make_attribute("group", group), helper.make_attribute("kernel_shape", [3, 3]),
        helper.make_attribute("pads", [1, 1, 1, 1])]))
    if extra_consumer == "other":
        nodes.append(node("Relu", ["R"], ["R2"], "/head/other"))
        outputs.append(value_info("R2", [1, channels, 2 * height, 2 * width]))
    if second_resize:
        nodes.append(resize("X", "R_b", "/head/Resize_b", "scales"))
        nodes.append(node("Conv", ["R_b", "W"], ["Y_b"], "/head/Conv_b", attrs=[
            helper.make_attribute("group", group), helper.make_attribute("pads", [1, 1, 1, 1])]))
        outputs.append(value_info("Y_b", [1, out_channels, 2 * height, 2 * width]))
    for t in taken_names:
        inits.append(numpy_helper.from_array(np.float32([0]), t))
    return model(nodes, inputs, outputs, inits, opset=opset)
