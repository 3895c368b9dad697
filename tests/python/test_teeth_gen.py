"""The generator's teeth members: a lossless RGB bank in track order, a
sidecar that agrees with it, and a torch archive whose pickle reads back."""
import io
import json
import pickle
import zipfile

import numpy as np

from avatargen import AvatarSpec, build_avatar, teeth


def test_bank_track_is_lossless_rgb_in_track_order(tmp_path):
    import av

    out = build_avatar(tmp_path / "a", AvatarSpec(crop=64, frames=3))
    side = json.loads((out / "tessera_bank.v1.json").read_text())
    m = teeth.members(AvatarSpec(crop=64, frames=3))
    assert side["track_order"] != sorted(side["track_order"])
    assert sorted(side["track_order"]) == list(range(side["n_donors"]))
    order = side["track_order"]
    assert [order[d] for d in order] != sorted(order), "an order that is its own inverse hides a reversed reorder"
    with av.open(str(out / "tessera_bank.v1.mp4")) as c:
        frames = [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]
    assert len(frames) == side["n_donors"]
    bh, bw = teeth.band_size(side["geometry"])
    for i, donor in enumerate(side["track_order"]):
        assert frames[i].shape == (bh, bw, 3)
        assert np.array_equal(frames[i], m["bank"]["images"][donor])
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["tessera"]["geometry"] == side["geometry"]
    assert manifest["tessera"]["bank_pix_fmt"] == side["codec"]["pix_fmt"]


class _OrderedDict(dict):
    """Takes the BUILD state the way collections.OrderedDict does."""


class _Tensor:
    def __init__(self, storage, offset, shape):
        self.storage, self.offset, self.shape = storage, offset, shape


class _Unpickler(pickle.Unpickler):
    """Reads the archive's pickle with stand-ins for the two torch callables."""

    def __init__(self, data, storages):
        super().__init__(io.BytesIO(data))
        self.storages = storages

    def find_class(self, module, name):
        if (module, name) == ("collections", "OrderedDict"):
            return _OrderedDict
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return lambda storage, offset, shape, stride, grad, hooks: _Tensor(storage, offset, shape)
        if (module, name) == ("torch", "FloatStorage"):
            return "FloatStorage"
        raise pickle.UnpicklingError(f"{module}.{name}")

    def persistent_load(self, pid):
        assert pid[0] == "storage" and pid[1] == "FloatStorage"
        return np.frombuffer(self.storages[pid[2]], "<f4")


def test_head_archive_reads_back_with_python_pickle():
    t = teeth.head_tensors(3)
    z = zipfile.ZipFile(io.BytesIO(teeth.head_pt(t)))
    assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())
    assert z.testzip() is None
    storages = {n.rsplit("/", 1)[1]: z.read(n) for n in z.namelist() if "/data/" in n}
    sd = _Unpickler(z.read("tessera_head/data.pkl"), storages).load()
    assert list(sd) == list(teeth.SHAPES)
    for name, v in sd.items():
        got = v.storage[v.offset:v.offset + int(np.prod(v.shape))].reshape(v.shape)
        assert np.array_equal(got, t[name])
