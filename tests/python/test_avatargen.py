import json
import subprocess
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def test_generator_writes_a_manifest(tmp_path):
    out = tmp_path / "avatar"
    subprocess.run([sys.executable, "-m", "avatargen", str(out), "--frames", "5"], cwd=TOOLS, check=True)
    m = json.loads((out / "manifest.json").read_text())
    assert m["format"] == "zo-bundle-v0"
    assert m["NT"] == 5
