import base64
import hashlib
import json
import subprocess
import sys
from pathlib import Path

import onnx

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def _generate(out, *args):
    subprocess.run([sys.executable, "-m", "avatargen", str(out), *args], cwd=TOOLS, check=True)


def test_director_member_and_structure_are_bound(tmp_path):
    out = tmp_path / "avatar"
    _generate(out, "--crop", "32")
    member_bytes = (out / "model_render.onnx").read_bytes()
    onnx.checker.check_model(onnx.load_from_string(member_bytes), full_check=True)

    template = json.loads((out / "lip_template.v1.json").read_text())
    assert template["format"] == "lip-template-v1"
    assert template["canvas"] == 32
    block = template["compose_v2"]
    assert block["schema"] == "compose-v2-structure-v1"
    entry = block["graphs"]["model_render.onnx"]
    structure_bytes = base64.b64decode(entry["structure"], validate=True)
    assert entry["source_sha256"] == hashlib.sha256(member_bytes).hexdigest()
    assert entry["structure_sha256"] == hashlib.sha256(structure_bytes).hexdigest()

    structure = onnx.load_from_string(structure_bytes)
    props = {p.key: p.value for p in structure.metadata_props}
    assert props["compose_v2.source_sha256"] == entry["source_sha256"]
    lip = next(i for i in structure.graph.input if i.name == "lip_delivery")
    assert [d.dim_value for d in lip.type.tensor_type.shape.dim] == [1, 1, 32, 32]
    member = onnx.load_from_string(member_bytes)
    placeholders = [n for n in structure.graph.node if n.op_type == "MemberNode"]
    assert len(placeholders) == len(member.graph.node)


def test_existing_lip_template_keeps_its_other_keys(tmp_path):
    out = tmp_path / "avatar"
    out.mkdir()
    (out / "lip_template.v1.json").write_text(json.dumps({"format": "lip-template-v1", "canvas": 64, "mine": 1}))
    from avatargen import AvatarSpec, director

    director.write(out, AvatarSpec())
    template = json.loads((out / "lip_template.v1.json").read_text())
    assert template["mine"] == 1
    assert "model_render.onnx" in template["compose_v2"]["graphs"]
