"""vantorix.open on tamberline-2 avatars: the package's tamberline-2 engine
drives the render host process, so open(...).render(...) serves them like
every other engine id of this build."""
import numpy as np
import pytest

import vantorix
from avatargen import tamberline2 as t2
from avatargen.container import pack
from test_open_speech import voice


@pytest.fixture(scope="module")
def avatars(tmp_path_factory):
    root = tmp_path_factory.mktemp("t2-open")
    bundle = t2.write_bundle(root / "t2", t2.bundle_members("combined", manifest={"engine": "tamberline2"}))
    return {"bundle": bundle, "packed": pack(bundle, root / "t2.imx")}


@pytest.mark.parametrize("form", ["bundle", "packed"])
def test_open_renders_tamberline2_frames(avatars, form):
    pcm = voice(2.0).tobytes()
    with vantorix.open(avatars[form]) as avatar:
        assert avatar._engine.frames_per_second == 20
        frames = list(avatar.render(pcm))
        stats = avatar._render_stats
        # A render stopped after one frame leaves nothing behind for the next.
        gen = avatar.render(pcm)
        next(gen)
        gen.close()
        again = list(avatar.render(pcm))
    assert len(frames) >= 39 and stats.frames == len(frames)
    assert all(f.shape == (720, 416, 3) and f.dtype == np.uint8 for f in frames)
    assert len(again) == len(frames) and all(np.array_equal(a, b) for a, b in zip(again, frames))
