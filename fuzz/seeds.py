"""Seed corpora for the fuzz harnesses, written from the avatar generator.

usage: python fuzz/seeds.py OUT_DIR   (one folder per harness under OUT_DIR)
"""
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
sys.path.insert(0, str(TOOLS))

from avatargen import graphs, warpgraph  # noqa: E402
from avatargen.container import Entry, container_bytes  # noqa: E402


def _gen(*args, module="avatargen"):
    subprocess.run([sys.executable, "-m", module, *map(str, args)], cwd=TOOLS, check=True, capture_output=True)


def _put(folder: Path, name: str, data: bytes):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = Path(argv[0])
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        ava = tmp / "ava"
        _gen(ava, "--frames", 2, "--width", 64, "--height", 48, "--crop", 16)
        small = {p.relative_to(ava).as_posix(): p.read_bytes() for p in sorted(ava.rglob("*"))
                 if p.is_file() and p.stat().st_size <= 6000}

        # Containers: the small members; a synthetic manifest; shared payloads.
        _put(out / "imx", "small.imx", container_bytes([Entry(n, d) for n, d in small.items()]))
        _put(out / "imx", "synthetic.imx", container_bytes(
            [Entry("manifest.json", b'{"_imx_synthetic_manifest": 1}'), Entry("drive/xs.f32", b"\0" * 16)]))
        shared = container_bytes([Entry("a", b"payload"), Entry("b/c", b"")])
        _put(out / "imx", "shared.imx", shared[:-7] + b"payload")

        # Manifest and JSON members.
        _put(out / "manifest", "manifest.json", small["manifest.json"])
        for name in ("manifest.json", "lip_template.v1.json", "tessera_bank.v1.json", "tessera_head.v1.json"):
            if name in small:
                _put(out / "json", name, small[name])

        # Identity: manifest, a zero byte, flags, then the length-prefixed members.
        def identity_seed(flags: int) -> bytes:
            blob = small["manifest.json"] + b"\0" + bytes([flags])
            for name in ("M.f32", "drive/xs.f32", "drive/xd.f32", "drive/si.i32"):
                data = small[name]
                blob += struct.pack("<H", len(data)) + data
            return blob
        for flags in (0, 1, 2, 5):
            _put(out / "identity", f"flags{flags}", identity_seed(flags))

        # JPEG frames: colour and grey, from the driver generator.
        _gen("jpgdir", tmp / "jpg", "--width", 64, "--height", 48, "--frames", 2, module="avatargen.driver")
        _gen("jpgdir", tmp / "grey", "--width", 24, "--height", 16, "--frames", 1, "--gray",
             module="avatargen.driver")
        for i, p in enumerate(sorted((tmp / "jpg").glob("*.jpg")) + sorted((tmp / "grey").glob("*.jpg"))):
            _put(out / "jpeg", f"frame{i}.jpg", p.read_bytes())

        # ONNX models: the bundle's director member, the warp director in a
        # few forms, and the models of the single-pass rewrites.
        # The director and its lip template are taken whatever their size.
        director = (ava / "model_render.onnx").read_bytes()
        template = (ava / "lip_template.v1.json").read_bytes()
        models = {"director.onnx": director}
        for i, opts in enumerate(({}, {"two_concats": True}, {"gs_op": "GridSampleFast"})):
            models[f"warp{i}.onnx"] = warpgraph.director(**opts).SerializeToString()
        models["gridsample.onnx"] = graphs.grid_sample_model([{}, {"mode": "nearest"}]).SerializeToString()
        models["blend.onnx"] = graphs.blend_model().SerializeToString()
        models["head_cubic.onnx"] = graphs.head_cubic_model().SerializeToString()
        for name, data in models.items():
            if not data:
                continue
            _put(out / "onnx_wire", name, data)
            for p in ("gridsample_fast", "blend_gemm", "head_cubic", "cone_hoist", "warp_node", "warp_fuse"):
                _put(out / f"pass_{p}", name, data)
        _put(out / "pass_compose_splice", "splice", template + b"\0" + director)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
