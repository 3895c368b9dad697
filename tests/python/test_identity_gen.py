import json

import numpy as np
import pytest

from avatargen import AvatarSpec, build_avatar
from avatargen import identity

NT, CROP = 3, 16


def _build(tmp_path, name="a", **ident):
    spec = AvatarSpec(frames=NT, crop=CROP, width=32, height=32,
                      extra={"identity": ident, "manifest": ident.pop("manifest", {})})
    return build_avatar(tmp_path / name, spec)


@pytest.mark.parametrize("prior, present, absent", [
    ("raw", ["P.f16"], ["fs_red.f16"]),
    ("fs_red", ["fs_red.f16"], ["P.f16"]),
    ("video", ["P_hevc.mov"], ["P.f16", "fs_red.f16"]),
])
def test_prior_forms_write_their_members(tmp_path, prior, present, absent):
    out = _build(tmp_path, prior=prior)
    sizes = {"pooled64.f16": NT * 131072, "M.f32": NT * 24, "P.f16": NT * CROP * CROP * 6,
             "fs_red.f16": NT * 524288, "drive/xs.f32": NT * 252, "drive/xd.f32": NT * 252, "drive/si.i32": NT * 4}
    for name in ["pooled64.f16", "M.f32", "drive/xs.f32", "drive/xd.f32", "drive/si.i32"] + present:
        assert (out / name).exists(), name
        if name in sizes:
            assert (out / name).stat().st_size == sizes[name], name
    for name in absent:
        assert not (out / name).exists(), name
    m = json.loads((out / "manifest.json").read_text())
    assert ("P_hevc" in m) == (prior == "video")


def test_paste_matrices_are_authored_in_the_manifest_paste_space(tmp_path):
    canvas = np.fromfile(_build(tmp_path, "c") / "M.f32", np.float32).reshape(NT, 6)
    half = np.fromfile(_build(tmp_path, "h", manifest={"M_src_w": 16, "M_src_h": 8}) / "M.f32",
                       np.float32).reshape(NT, 6)
    np.testing.assert_array_equal(half[:, :3] * 2, canvas[:, :3])
    np.testing.assert_array_equal(half[:, 3:] * 4, canvas[:, 3:])


def test_missing_resized_and_descriptive_members(tmp_path):
    out = _build(tmp_path, missing=["M.f32"], resize={"P.f16": -1, "drive/si.i32": 4})
    assert not (out / "M.f32").exists()
    assert (out / "P.f16").stat().st_size == NT * CROP * CROP * 6 - 1
    assert (out / "drive/si.i32").stat().st_size == NT * 4 + 4
    alt = _build(tmp_path, "alt", alt_names=True)
    assert (alt / "source_frames.f16").exists() and not (alt / "P.f16").exists()
    assert (alt / "idle_loop/source_index.i32").exists()


def test_the_prior_is_a_face_whose_mouth_moves():
    spec = AvatarSpec(frames=8, crop=64)
    frames = identity.prior_frames(spec)
    assert frames.shape == (8, 3, 64, 64)
    x0, y0, x1, y1 = (int(v * 64) for v in identity.MOUTH)
    mouth = frames[:, :, y0:y1, x0:x1].astype(int)
    assert np.abs(mouth[4] - mouth[0]).sum() > 10 * np.abs(frames[4, :, :16] - frames[0, :, :16]).sum()
    xs, xd = identity.drive_arrays(spec, np.arange(8, dtype=np.int32))
    assert xs.shape == xd.shape == (8, 63)
    assert np.any(xs != xd)
