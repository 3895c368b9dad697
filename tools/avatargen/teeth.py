"""The avatar's four teeth members and the manifest's "tessera" block.

- tessera_bank.v1.mp4: drawn mouths with teeth, one donor per frame, encoded
  losslessly in RGB (H.264 RGB at qp 0, pix_fmt rgb24) in track order;
- tessera_bank.v1.json: the bank sidecar (geometry stamp, donor tables, a
  track_order that is not the identity, the track's codec and pixel format);
- tessera_head.v1.pt: the blend head's weights as a torch archive, written by
  our own stored-ZIP writer around our own protocol-2 pickle of the state dict
  (folder/data.pkl and folder/data/<storage key>);
- tessera_head.v1.json: the head's retrieval and temporal settings.

`python -m avatargen.teeth variants OUT_DIR` writes the good archive and the
bad variants the readers' tests refuse, plus their seed inputs.
"""
from __future__ import annotations

import argparse
import json
import struct
import zlib
from pathlib import Path

import numpy as np

from . import manifest
from .driver import _encode

SHAPES = {
    "cand.0.weight": (16, 7, 3, 3), "cand.0.bias": (16,),
    "cand.2.weight": (16, 16, 3, 3), "cand.2.bias": (16,),
    "cand.4.weight": (1, 16, 3, 3), "cand.4.bias": (1,),
    "syn.0.weight": (16, 3, 3, 3), "syn.0.bias": (16,),
    "syn.2.weight": (1, 16, 3, 3), "syn.2.bias": (1,),
}
HEAD_CONFIG = {"retrieval": {"kshort": 8, "aperture_tol": 0.6, "cut": 6, "K": 4},
               "temporal": {"hysteresis": 2, "lookahead": 2},
               "decode": {"envelope_clamp_255": 12}}


def stamp_for(canvas: int) -> dict:
    """A window in the lower middle of the crop, its band and margins, all even."""
    u = max(canvas // 32, 1)  # 4 px for a 128 crop
    window_w, window_h = 12 * u, 8 * u
    return {"canvas_w": canvas, "canvas_h": canvas,
            "window_x0": (canvas - window_w) // 2 // 2 * 2, "window_y0": canvas * 9 // 16 // 2 * 2,
            "window_w": window_w, "window_h": window_h, "pad": 2 * u,
            "band_r0": 2 * u, "band_r1": 6 * u, "band_c0": 2 * u, "band_c1": 10 * u,
            "shift_margin": u}


def band_size(stamp: dict) -> tuple[int, int]:
    m = stamp["shift_margin"]
    return stamp["band_r1"] - stamp["band_r0"] + 2 * m, stamp["band_c1"] - stamp["band_c0"] + 2 * m


def draw_mouth(h: int, w: int, aperture: float, seed: int) -> np.ndarray:
    """An open mouth: lips, a dark interior, a row of upper and lower teeth."""
    rng = np.random.default_rng(seed)
    img = np.empty((h, w, 3), np.uint8)
    img[:] = (182, 112, 96)  # skin
    yy, xx = np.mgrid[0:h, 0:w]
    cy, cx = (h - 1) / 2, (w - 1) / 2
    ry, rx = max(h * (0.2 + 0.25 * aperture), 2.0), w * 0.42
    inside = ((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1.0
    lips = (((yy - cy) / (ry + 2)) ** 2 + ((xx - cx) / (rx + 2)) ** 2 <= 1.0) & ~inside
    img[lips] = (150, 52, 60)
    img[inside] = (60, 18, 24)
    tooth = max(w // 10, 2)
    for top in (True, False):
        rows = (yy >= cy - ry) & (yy < cy - ry * 0.35) if top else (yy > cy + ry * 0.45) & (yy <= cy + ry)
        gaps = (xx % tooth) == 0
        teeth = inside & rows & ~gaps
        shade = rng.integers(228, 248)
        img[teeth] = (shade, shade - 4, shade - 10)
    return img


def bank(spec, stamp: dict, n: int) -> dict:
    rng = np.random.default_rng(spec.seed + 77)
    bh, bw = band_size(stamp)
    canon = [stamp["window_x0"] + stamp["window_w"] / 2.0, stamp["window_y0"] + stamp["window_h"] / 2.0]
    aperture = [round(0.3 + 0.5 * k / max(n - 1, 1), 4) for k in range(n)]
    # Donor centres near the canonical centre; the last one further off than
    # pad, so its placement clamps.
    cent = [[canon[0] + float(rng.integers(-2, 3)), canon[1] + float(rng.integers(-2, 3))] for _ in range(n)]
    cent[-1] = [canon[0] + 3 * stamp["pad"], canon[1] - 0.5]
    images = [draw_mouth(bh, bw, aperture[d], spec.seed * 1000 + d) for d in range(n)]
    # One n-cycle: for n > 2 the order is not its own inverse, so reading it
    # the wrong way round pairs images with the wrong donors.
    order = [(i + 1) % n for i in range(n)]
    return {"images": images, "order": order, "cent": cent, "canon": canon, "aperture": aperture}


def write_bank_track(path: Path, images: list, order: list) -> None:
    h, w, _ = images[0].shape
    frames = np.stack([images[d] for d in order])  # frame i holds donor order[i]
    _encode(frames, w, h, "rgb24", path,
            ["-c:v", "libx264rgb", "-qp", "0", "-preset", "veryfast", "-pix_fmt", "rgb24",
             "-x264-params", "log-level=error"])


# --- torch archive: protocol-2 pickle and stored ZIP ------------------------

def _unicode(s: str) -> bytes:
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def _int(v: int) -> bytes:
    if 0 <= v < 256:
        return b"K" + bytes([v])
    if 0 <= v < 65536:
        return b"M" + struct.pack("<H", v)
    return b"J" + struct.pack("<i", v)


class _Memo:
    def __init__(self):
        self.n = 0

    def put(self) -> bytes:
        i, self.n = self.n, self.n + 1
        return b"q" + bytes([i]) if i < 256 else b"r" + struct.pack("<I", i)


def state_dict_pickle(tensors: list, storage_type: str = "FloatStorage", proto: int = 2,
                      reduce_global: tuple | None = None) -> bytes:
    """tensors: (name, storage key, storage offset, shape, storage numel)."""
    memo = _Memo()
    out = bytearray(b"\x80" + bytes([proto]))
    if proto >= 4:
        out += b"\x95" + struct.pack("<Q", 0)  # FRAME
    if reduce_global:
        out += b"c" + f"{reduce_global[0]}\n{reduce_global[1]}\n".encode() + memo.put()
        out += _unicode("echo") + b"\x85" + b"R"
    out += b"ccollections\nOrderedDict\n" + memo.put() + b")R" + memo.put() + b"("
    storages = {}
    for name, key, offset, shape, numel in tensors:
        out += _unicode(name) + memo.put()
        out += b"ctorch._utils\n_rebuild_tensor_v2\n" + memo.put() + b"("
        if key in storages:
            out += b"h" + bytes([storages[key]])
        else:
            out += b"(" + _unicode("storage") + memo.put()
            out += b"ctorch\n" + storage_type.encode() + b"\n" + memo.put()
            out += _unicode(key) + memo.put() + _unicode("cpu") + memo.put() + _int(numel) + b"t" + memo.put()
            out += b"Q" + memo.put()
            storages[key] = memo.n - 1
        out += _int(offset)
        out += b"(" + b"".join(_int(s) for s in shape) + b"t" + memo.put()
        strides, acc = [], 1
        for s in reversed(shape):
            strides.insert(0, acc)
            acc *= s
        out += b"(" + b"".join(_int(s) for s in strides) + b"t" + memo.put()
        out += b"\x89" + b"ccollections\nOrderedDict\n" + memo.put() + b")R" + memo.put()
        out += b"t" + memo.put() + b"R" + memo.put()
    out += b"u" + b"}" + memo.put() + b"b" + b"."
    return bytes(out)


def stored_zip(members: list, deflate: str | None = None, comment: bytes = b"", zero_size: str | None = None) -> bytes:
    """members: (name, bytes). Stored entries, data aligned to 64 bytes through
    the local extra field, as torch lays them out."""
    out = bytearray()
    central = bytearray()
    for name, data in members:
        nb = name.encode()
        method, payload = 0, data
        if deflate == name:
            co = zlib.compressobj(6, zlib.DEFLATED, -15)
            method, payload = 8, co.compress(data) + co.flush()
        crc = zlib.crc32(data)
        offset = len(out)
        pad = (-(offset + 30 + len(nb) + 4)) % 64
        extra = struct.pack("<HH", 0x1234, pad) + b"Z" * pad
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(payload), len(data),
                           len(nb), len(extra)) + nb + extra + payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, len(payload),
                               0 if zero_size == name else len(data), len(nb), 0, 0, 0, 0, 0, offset) + nb
    cd_at = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), cd_at,
                       len(comment)) + comment
    return bytes(out)


def head_tensors(seed: int, synthesis: bool = True) -> dict:
    rng = np.random.default_rng(seed + 4242)
    out = {}
    for name, shape in SHAPES.items():
        if not synthesis and name.startswith("syn."):
            continue
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 16
        out[name] = (rng.standard_normal(shape) / np.sqrt(fan_in)).astype("<f4")
    return out


def memo_bomb_pickle(text_bytes: int, gets: int) -> bytes:
    """PROTO 2, one text put into memo slot 0, then `gets` BINGETs of it."""
    return (b"\x80\x02X" + struct.pack("<I", text_bytes) + b"a" * text_bytes + b"q\x00"
            + b"h\x00" * gets + b".")


def head_pt(tensors: dict, folder: str = "tessera_head", **variant) -> bytes:
    """The archive of a state dict; `variant` writes the bad forms the reader refuses."""
    entries, storages = [], []
    for i, (name, t) in enumerate(tensors.items()):
        entries.append((name, str(i), 0, t.shape, t.size))
        storages.append((str(i), t.ravel().tobytes()))
    if variant.get("shared"):
        # Every tensor in one storage "0", at increasing offsets.
        blob, entries, off = b"", [], 0
        total = sum(t.size for t in tensors.values())
        for name, t in tensors.items():
            entries.append((name, "0", off, t.shape, total))
            blob += t.ravel().tobytes()
            off += t.size
        storages = [("0", blob)]
    if variant.get("duplicate"):
        entries.append(entries[1])
    if variant.get("short"):
        key, data = storages[0]
        storages[0] = (key, data[:-4])
    pkl = state_dict_pickle(entries, variant.get("storage", "FloatStorage"), variant.get("proto", 2),
                            variant.get("reduce"))
    members = [(f"{folder}/data.pkl", pkl)] + [(f"{folder}/data/{k}", d) for k, d in storages]
    members.append((f"{folder}/version", b"3\n"))
    members = variant.get("before", []) + members + variant.get("after", [])
    return stored_zip(members, variant.get("deflate"), variant.get("comment", b""), variant.get("zero_size"))


# --- the bundle -------------------------------------------------------------

def members(spec) -> dict:
    """Everything the writer puts into the bundle, by member name."""
    opts = spec.extra.get("teeth", {})
    stamp = stamp_for(spec.crop)
    n = int(opts.get("donors", 12))
    b = bank(spec, stamp, n)
    sidecar = {"format": "tessera_bank.v1", "geometry": stamp, "n_donors": n, "track_order": b["order"],
               "cent": b["cent"], "aperture": b["aperture"], "c_canon": b["canon"],
               "codec": {"codec": "h264", "pix_fmt": "gbrp"}}
    tensors = head_tensors(spec.seed, synthesis=opts.get("synthesis", True))
    return {"stamp": stamp, "bank": b, "sidecar": sidecar, "pt": head_pt(tensors), "config": HEAD_CONFIG}


def write(out: Path, spec) -> None:
    if spec.extra.get("teeth", {}).get("skip"):
        return
    m = members(spec)
    write_bank_track(out / "tessera_bank.v1.mp4", m["bank"]["images"], m["bank"]["order"])
    (out / "tessera_bank.v1.json").write_text(json.dumps(m["sidecar"]) + "\n")
    (out / "tessera_head.v1.pt").write_bytes(m["pt"])
    (out / "tessera_head.v1.json").write_text(json.dumps(m["config"], indent=2) + "\n")
    manifest.update(out, {"tessera": {"geometry": m["stamp"], "bank_container": "mp4", "bank_codec": "h264",
                                      "bank_pix_fmt": "gbrp", "bank_packing": "rgb24_frames"}})


def head_onnx(tensors: dict, k: int, height: int, width: int) -> bytes:
    """The blend head's candidate branch as a plain ONNX graph (pooling, the
    seven-channel input, three convolutions with ReLU, bilinear x2, softmax
    over the candidates and the masked blend): what a user would run in a
    session instead of the engine's own forward.
    Inputs: cands [k, 3, H, W], query [1, 3, H, W], mask [1, 1, H, W] (0/1)."""
    import onnx
    from onnx import helper, numpy_helper

    from .graphs import model, node, value_info

    h, w = height // 2, width // 2
    inits = [numpy_helper.from_array(np.ascontiguousarray(v), name) for name, v in tensors.items()
             if name.startswith("cand.")]
    inits += [numpy_helper.from_array(np.array(v, np.float32), n) for n, v in
              (("three", 3.0), ("one", 1.0), ("scales", [1.0, 1.0, 2.0, 2.0]))]
    inits.append(numpy_helper.from_array(np.array([k, 3, h, w], np.int64), "qshape"))
    inits.append(numpy_helper.from_array(np.array([1], np.int64), "axis1"))
    inits.append(numpy_helper.from_array(np.array([0], np.int64), "axis0"))
    pool = [helper.make_attribute("kernel_shape", [2, 2]), helper.make_attribute("strides", [2, 2])]
    conv = [helper.make_attribute("kernel_shape", [3, 3]), helper.make_attribute("pads", [1, 1, 1, 1])]
    nodes = [
        node("AveragePool", ["cands"], ["pc"], attrs=pool),
        node("AveragePool", ["query"], ["pq"], attrs=pool),
        node("Sub", ["pc", "pq"], ["d"]), node("Abs", ["d"], ["ad"]),
        node("ReduceSum", ["ad", "axis1"], ["sd"], attrs=[helper.make_attribute("keepdims", 1)]),
        node("Div", ["sd", "three"], ["ch6"]),
        node("Expand", ["pq", "qshape"], ["pqk"]),
        node("Concat", ["pc", "pqk", "ch6"], ["x"], attrs=[helper.make_attribute("axis", 1)]),
        node("Conv", ["x", "cand.0.weight", "cand.0.bias"], ["c0"], attrs=conv), node("Relu", ["c0"], ["r0"]),
        node("Conv", ["r0", "cand.2.weight", "cand.2.bias"], ["c2"], attrs=conv), node("Relu", ["c2"], ["r2"]),
        node("Conv", ["r2", "cand.4.weight", "cand.4.bias"], ["logit"], attrs=conv),
        node("Resize", ["logit", "", "scales"], ["up"], attrs=[
            helper.make_attribute("mode", "linear"),
            helper.make_attribute("coordinate_transformation_mode", "half_pixel")]),
        node("Softmax", ["up"], ["wt"], attrs=[helper.make_attribute("axis", 0)]),
        node("Mul", ["wt", "cands"], ["wc"]),
        node("ReduceSum", ["wc", "axis0"], ["blend"], attrs=[helper.make_attribute("keepdims", 1)]),
        node("Sub", ["one", "mask"], ["keep"]),
        node("Mul", ["blend", "mask"], ["in_mask"]), node("Mul", ["query", "keep"], ["out_mask"]),
        node("Add", ["in_mask", "out_mask"], ["out"]),
    ]
    m = model(nodes, [value_info("cands", [k, 3, height, width]), value_info("query", [1, 3, height, width]),
                      value_info("mask", [1, 1, height, width])],
              [value_info("out", [1, 3, height, width]), value_info("wt", [k, 1, height, width])], inits,
              name="blend_head")
    onnx.checker.check_model(m)
    return m.SerializeToString()


def write_variants(out: Path, seed: int = 0) -> None:
    """head_<name>.pt for the good archive and each bad form; bank images in
    donor order (bank_donor_order.rgb) and the track order (bank_track.rgb);
    the pickle, sidecar and settings of the good form as fuzz seeds."""
    out.mkdir(parents=True, exist_ok=True)
    t = head_tensors(seed)
    cand = {k: v for k, v in t.items() if k.startswith("cand.")}
    forms = {
        "good": head_pt(t),
        "cand_only": head_pt(cand),
        "syn0_only": head_pt({**cand, "syn.0.weight": t["syn.0.weight"]}),
        "deflated": head_pt(t, deflate="tessera_head/version"),
        "comment": head_pt(t, comment=b"written for a test " * 8),
        "proto4": head_pt(t, proto=4),
        "half": head_pt(t, storage="HalfStorage"),
        "os_system": head_pt(t, reduce=("os", "system")),
        "duplicate": head_pt(t, duplicate=True),
        "shared": head_pt(t, shared=True),
        "short": head_pt(t, short=True),
        # An earlier data.pkl that is not a state dict: the later one counts.
        "two_pkl": head_pt(t, before=[("old/data.pkl", b"\x80\x02}.")]),
        # A later member also ending in /data/0, all zeros: the first counts.
        "two_storage0": head_pt(t, after=[("other/data/0", bytes(len(t["cand.0.weight"].tobytes())))]),
        "zero_size": head_pt(t, zero_size="tessera_head/data/0"),
        # A later data.pkl of 76 KB that names one 64 KiB text and then asks
        # the memo for 6,000 copies of it.
        "memo_bomb": head_pt(t, after=[("bomb/data.pkl", memo_bomb_pickle(1 << 16, 6000))]),
    }
    for name, data in forms.items():
        (out / f"head_{name}.pt").write_bytes(data)
    (out / "head_tensors.f32").write_bytes(b"".join(v.ravel().tobytes() for v in t.values()))
    entries = [(name, str(i), 0, v.shape, v.size) for i, (name, v) in enumerate(t.items())]
    (out / "data.pkl").write_bytes(state_dict_pickle(entries))

    class _Spec:
        crop, extra = 64, {}
    _Spec.seed = seed
    m = members(_Spec)
    (out / "sidecar.json").write_text(json.dumps(m["sidecar"]))
    (out / "head.json").write_text(json.dumps(m["config"]))
    images = m["bank"]["images"]
    (out / "bank_donor_order.rgb").write_bytes(b"".join(i.tobytes() for i in images))
    (out / "bank_track.rgb").write_bytes(b"".join(images[d].tobytes() for d in m["bank"]["order"]))


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen.teeth", description="Teeth member fixtures.")
    p.add_argument("kind", choices=["variants", "head-onnx"])
    p.add_argument("out", help="variants: a directory; head-onnx: the .onnx file (the .pt is written beside it)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--k", type=int, default=8)
    p.add_argument("--height", type=int, default=32)
    p.add_argument("--width", type=int, default=48)
    a = p.parse_args(argv)
    if a.kind == "variants":
        write_variants(Path(a.out), a.seed)
    else:
        t = head_tensors(a.seed)
        Path(a.out).write_bytes(head_onnx(t, a.k, a.height, a.width))
        Path(a.out).with_suffix(".pt").write_bytes(head_pt(t))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
