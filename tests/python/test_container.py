import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from avatargen import build_avatar
from avatargen.container import Entry, container_bytes, pack, read_container

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def test_pack_round_trips_every_member(tmp_path):
    bundle = build_avatar(tmp_path / "ava", frames=3)
    (bundle / "drive").mkdir(exist_ok=True)
    (bundle / "drive" / "xs.f32").write_bytes(b"\x00\x01\x02")
    out = pack(bundle, tmp_path / "ava.imx")
    data = out.read_bytes()
    assert data[:4] == b"IMX\0" and struct.unpack_from("<H", data, 4)[0] == 2
    members = read_container(out)
    assert members["drive/xs.f32"] == b"\x00\x01\x02"
    assert members["manifest.json"] == (bundle / "manifest.json").read_bytes()


def test_crafting_helpers_write_what_they_are_told():
    good = container_bytes([Entry("a", b"xyz")])
    assert len(good) == 8 + 2 + 1 + 16 + 3
    assert struct.unpack_from("<QQ", good, 11) == (27, 3)
    bad = container_bytes([Entry("a", b"xyz", size=1 << 40)], version=3, count=7, magic=b"IMY\0", truncate=20)
    assert bad[:4] == b"IMY\0" and struct.unpack_from("<HH", bad, 4) == (3, 7) and len(bad) == 20


def test_engine_opens_the_packed_demo(tmp_path):
    build = os.environ.get("VANTORIX_BUILD_DIR")
    inspect = Path(build or "") / "tools" / "zo_inspect"
    if not build or not inspect.exists():
        pytest.skip("VANTORIX_BUILD_DIR with zo_inspect is needed")
    subprocess.run([sys.executable, "-m", "avatargen", str(tmp_path / "demo"), "--frames", "5", "--width", "64",
                    "--height", "48", "--pack", str(tmp_path / "demo.imx")], cwd=TOOLS, check=True,
                   capture_output=True)
    run = subprocess.run([str(inspect), str(tmp_path / "demo.imx")], capture_output=True, text=True, check=True)
    assert "identity frames (NT): 5" in run.stdout
    assert "canvas: 64x48" in run.stdout
    # <stem>-<16 hex digits of a hash of the container's real path>.zobundle
    assert re.search(rf"bundle directory: {re.escape(str(tmp_path))}/demo-[0-9a-f]{{16}}\.zobundle\n", run.stdout)
    assert "[zo] unwrapped" in run.stderr
    again = subprocess.run([str(inspect), str(tmp_path / "demo.imx")], capture_output=True, text=True, check=True)
    assert again.stderr == ""
