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


def test_a_person_at_rest_drives_the_frames(tmp_path):
    import av
    import numpy as np

    from avatargen import driver, identity

    spec = AvatarSpec(width=64, height=48, crop=32, frames=4, drive_face=True)
    out = build_avatar(tmp_path / "a", spec)
    raw = driver.driver_frames(spec)
    with av.open(str(out / "target_frames.mp4")) as c:
        decoded = [f.to_ndarray(format="yuv420p").ravel() for f in c.decode(c.streams.video[0])]
    assert np.array_equal(np.stack(decoded), raw)   # lossless, as the test pattern
    # Each frame shows its source frame's face where the crop is pasted: crop pixel centres inside the
    # paste mask's solid middle, mapped by the paste matrix, land on canvas pixels of about the colour of
    # the prior as the paste sharpens it (a few levels off from the 2 x 2 sampling and the subsampled
    # chroma); the test pattern is far off.
    prior = np.stack([driver.sharpened(p.astype(float), spec.amount, spec.sigma, spec.ksize)
                      for p in identity.prior_frames(spec)]).transpose(0, 2, 3, 1)
    mats = identity.paste_matrices(spec, spec.width, spec.height)
    v, u = np.mgrid[10:22, 10:22]
    for name, frames in (("face", raw), ("pattern", driver.yuv_frames(64, 48, 4, 0))):
        errs = []
        for k in range(4):
            rgb = driver.yuv420_to_rgb(frames[k], 64, 48).astype(int)
            m = mats[k]
            X = np.rint(m[0] * u + m[1] * v + m[2]).astype(int)
            Y = np.rint(m[3] * u + m[4] * v + m[5]).astype(int)
            errs.append(float(np.median(np.abs(rgb[Y, X] - prior[k, v, u]))))
        assert (max(errs) <= 6) == (name == "face"), (name, errs)
    # At rest the mouth keeps its parting: frames 0 and 4 of 8 (the sway's two rest poses) are alike.
    frames = identity.prior_frames(AvatarSpec(frames=8, crop=64, drive_face=True)).astype(int)
    assert np.abs(frames[4] - frames[0]).mean() < 0.5
