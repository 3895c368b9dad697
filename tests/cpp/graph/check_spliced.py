"""Checks a spliced director model against its bundle.

usage: check_spliced.py BUNDLE MEMBER SPLICED

The spliced model must pass the onnx checker, its nodes must be the
structure's nodes with every MemberNode placeholder replaced by the member
node it names, and ONNX Runtime must run it to an "rgb" of the crop's size.
"""
import base64
import json
import sys
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort


def main(bundle, member_name, spliced_path):
    bundle = Path(bundle)
    member = onnx.load(bundle / member_name)
    entry = json.loads((bundle / "lip_template.v1.json").read_text())["compose_v2"]["graphs"][member_name]
    structure = onnx.load_from_string(base64.b64decode(entry["structure"]))
    spliced = onnx.load(spliced_path)
    onnx.checker.check_model(spliced, full_check=True)

    expected = []
    for n in structure.graph.node:
        if n.op_type == "MemberNode" and n.domain == "ai.vantorix.compose_v2":
            k = next(a.i for a in n.attribute if a.name == "k")
            expected.append(member.graph.node[k])
        else:
            expected.append(n)
    got = list(spliced.graph.node)
    assert got == expected, f"node list differs:\n{[n.op_type for n in got]}\n{[n.op_type for n in expected]}"

    sess = ort.InferenceSession(spliced.SerializeToString(), providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(0)
    feeds = {}
    for i in sess.get_inputs():
        feeds[i.name] = rng.uniform(0, 1, size=i.shape).astype(np.float32)
    (rgb,) = sess.run(["rgb"], feeds)
    crop = json.loads((bundle / "manifest.json").read_text())["crop"]
    assert rgb.shape == (1, 3, crop, crop), rgb.shape
    assert np.isfinite(rgb).all()
    print("spliced model OK:", len(got), "nodes")


if __name__ == "__main__":
    main(*sys.argv[1:])
