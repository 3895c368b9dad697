"""The shared audio encoders written by the generator: what their graphs compute from the audio."""
import numpy as np
import onnxruntime as ort
import pytest

from avatargen import audio_encoders as ae


def _run(path, feeds):
    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feeds)


@pytest.fixture(scope="module")
def encoders(tmp_path_factory):
    out = tmp_path_factory.mktemp("enc")
    ae.write_encoders(out)
    return out


def test_8s_encoder_turns_frame_energy_into_features(encoders):
    x = np.zeros((1, ae.W8_SAMPLES), np.float32)
    x[0, 640 * 3:640 * 4] = 2.0           # frame 3: energy 4
    x[0, 640 * 7 + 320:640 * 8] = 1.0     # frame 7: half the frame at 1, energy 0.5
    (emb,) = _run(encoders / ae.W8_NAME, {"input_values": x})
    assert emb.shape == (12, 200, 768) and emb.dtype == np.float32
    energy = emb.mean(axis=(0, 2))
    np.testing.assert_allclose(energy[[0, 3, 7, 199]], [0.0, 4.0, 0.5, 0.0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(emb[:, 3, :], 4.0 * ae.pattern(), rtol=1e-6)


@pytest.mark.parametrize("pair", ["new", "legacy", "none"])
def test_pair_names_beside_the_8s_encoder(tmp_path, pair):
    ae.write_encoders(tmp_path, pair)
    names = sorted(p.name for p in tmp_path.iterdir())
    expected = sorted([ae.W8_NAME, *ae.PAIR_NAMES.get(pair, ())])
    assert names == expected


def test_trunk_and_head_reproduce_frame_energy(encoders):
    trunk, head = (encoders / n for n in ae.PAIR_NAMES["new"])
    x = np.zeros((1, ae.WIN_SAMPLES), np.float32)
    x[0, 640 * 10:640 * 11] = 3.0          # one frame at energy 9, starting at position 80
    (hid,) = _run(trunk, {"input_values": x})
    assert hid.shape == (1, 640, 400) and hid.dtype == np.float16
    energy = hid[0].astype(np.float64).mean(axis=0)
    assert energy[80] == pytest.approx(9.0, rel=2e-3)
    assert energy[73] == pytest.approx(9.0 / 8, rel=2e-3) and energy[87] == pytest.approx(9.0 / 8, rel=2e-3)
    assert energy[72] == 0.0 and energy[88] == 0.0
    rows = hid[0, :, 76:84].T.astype(np.float32)
    (emb,) = _run(head, {"x": rows})
    assert emb.shape == (8, 9216)
    np.testing.assert_allclose(emb[4], energy[80] * ae.pattern().ravel(), rtol=2e-3)


def test_variants_have_another_layout(tmp_path):
    ae.write_encoders(tmp_path, "new", w8_frames=100, trunk_layout="transposed")
    (emb,) = _run(tmp_path / ae.W8_NAME, {"input_values": np.ones((1, ae.W8_SAMPLES), np.float32)})
    (hid,) = _run(tmp_path / ae.PAIR_NAMES["new"][0], {"input_values": np.ones((1, ae.WIN_SAMPLES), np.float32)})
    assert emb.shape == (12, 100, 768) and hid.shape == (1, 400, 640)


def test_gelu_trunk_is_refused_naming_gelu_and_float16(tmp_path):
    ae.write_encoders(tmp_path, "legacy", gelu_trunk=True)
    with pytest.raises(Exception) as err:
        ort.InferenceSession(str(tmp_path / "w2v_trunk32.onnx"), providers=["CPUExecutionProvider"])
    assert "Gelu" in str(err.value) and "float16" in str(err.value)
