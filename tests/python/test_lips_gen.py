import json

import numpy as np

from avatargen import AvatarSpec, build_avatar, identity, lips


def test_lip_map_places_every_vertex_on_its_mouth_keypoint(tmp_path):
    spec = AvatarSpec(crop=48, frames=3)
    out = build_avatar(tmp_path / "a", spec)
    t = json.loads((out / "lip_template.v1.json").read_text())
    assert "compose_v2" in t and t["canvas"] == 48
    block = t["lip_map"]
    w, b = np.array(block["W"]), np.array(block["b"])
    assert w.shape == (2 * len(t["u_canon"]), 2 * len(block["lip_idx"]))
    xd = np.fromfile(out / "drive" / "xd.f32", np.float32).reshape(-1, 21, 3)
    for kp in xd:
        p = (kp[block["lip_idx"], :2].astype(np.float64) + 1.0) * 48 * 0.5
        c = p.mean(axis=0)
        contour = (np.tile(c, len(t["u_canon"])) + b + w @ (p - c).ravel()).reshape(-1, 2)
        expect = (kp[lips.CONTOUR_ROWS, :2].astype(np.float64) + 1.0) * 24
        np.testing.assert_allclose(contour, expect, atol=1e-9)


def test_u_canon_is_the_frame_zero_mouth(tmp_path):
    spec = AvatarSpec(crop=64)
    t = lips.lip_template(spec)
    kp = identity.base_keypoints(spec, 0)
    p = (kp[t["lip_idx"], :2] + 1.0) * 32
    c, e = p.mean(axis=0), np.abs(p - p.mean(axis=0)).max(axis=0)
    contour = c + e * np.array(t["u_canon"])
    np.testing.assert_allclose(contour, (kp[lips.CONTOUR_ROWS, :2] + 1.0) * 32, atol=1e-3)


def test_unified_block_and_its_options(tmp_path):
    m = json.loads((build_avatar(tmp_path / "a", crop=32) / "manifest.json").read_text())
    pi = m["unified"]["pi"]
    assert (pi["mode"], pi["lip_idx"], m["unified"]["crop"]["canvas"]) == ("prop", list(range(13, 21)), 32)
    assert len(pi["lip_geom_params"]) == 3
    spec = AvatarSpec(extra={"lips": {"unified": {"mode": "Prop", "corner_recovery": None}, "lip_map": False}})
    out = build_avatar(tmp_path / "b", spec)
    pi = json.loads((out / "manifest.json").read_text())["unified"]["pi"]
    assert pi["mode"] == "Prop" and "corner_recovery" not in pi
    assert "lip_map" not in json.loads((out / "lip_template.v1.json").read_text())
    out = build_avatar(tmp_path / "c", AvatarSpec(extra={"lips": {"unified": False}}))
    assert "unified" not in json.loads((out / "manifest.json").read_text())
