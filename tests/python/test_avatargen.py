import json
import subprocess
import sys
from pathlib import Path

from avatargen import AvatarSpec, build_avatar

TOOLS = Path(__file__).resolve().parents[2] / "tools"


def test_generator_writes_a_manifest(tmp_path):
    out = tmp_path / "avatar"
    subprocess.run([sys.executable, "-m", "avatargen", str(out), "--frames", "5"], cwd=TOOLS, check=True)
    m = json.loads((out / "manifest.json").read_text())
    assert m["format"] == "zo-bundle-v0"
    assert m["NT"] == 5
    # Every key the engine requires, with the paste-space stamp on the canvas.
    for key in ("agent", "H", "W", "crop", "amount", "sigma", "ksize", "frames", "M_src_w", "M_src_h"):
        assert key in m
    assert (m["M_src_w"], m["M_src_h"]) == (m["W"], m["H"])


def test_manifest_overrides_add_and_remove_keys(tmp_path):
    spec = AvatarSpec(extra={"manifest": {"M_src_w": None, "paste_source_width": 77}})
    m = json.loads((build_avatar(tmp_path / "a", spec) / "manifest.json").read_text())
    assert "M_src_w" not in m
    assert m["paste_source_width"] == 77


def test_generator_writes_the_driver_and_the_warp_prior(tmp_path):
    import av
    import numpy as np

    from avatargen import driver

    out = build_avatar(tmp_path / "a", AvatarSpec(width=48, height=32, crop=24, frames=5))
    assert sorted(p.name for p in (out / "target_frames").iterdir()) == [f"frame_{k:06d}.jpg" for k in range(5)]
    with av.open(str(out / "target_frames.mp4")) as c:
        s = c.streams.video[0]
        assert (s.codec_context.name, s.width, s.height, s.frames) == ("h264", 48, 32, 5)
        # Lossless: the first frame decodes to exactly the generated samples.
        first = next(c.decode(s)).to_ndarray(format="yuv420p").ravel()
        assert np.array_equal(first, driver.yuv_frames(48, 32, 1, 0)[0])
    with av.open(str(out / "P_hevc.mov")) as c:
        s = c.streams.video[0]
        assert (s.codec_context.name, s.width, s.height, s.frames) == ("hevc", 24, 24, 5)
        assert next(c.decode(s)).format.name == "yuv444p"
