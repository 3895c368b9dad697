"""Running the engine's graph passes on generated ONNX models from pytest.

`run_passes` drives the C++ passes through the graphtool program of the build
directory (VANTORIX_BUILD_DIR, else build/) and `run_json_passes` reads what
the passes that print JSON report; `fields` splits protobuf bytes
into their top-level fields so tests can compare untouched fields byte for
byte; `run_ort` evaluates a model with ONNX Runtime on the CPU.
"""
from __future__ import annotations

import dataclasses
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import onnx

from avatargen import graphs  # re-exported for the tests

ROOT = Path(__file__).resolve().parents[2]

__all__ = ["graphs", "graphtool", "run_passes", "run_json_passes", "fields", "field", "node_fields", "run_ort", "bytes_field", "GraphtoolError"]


def graphtool() -> Path:
    build = Path(os.environ.get("VANTORIX_BUILD_DIR", ROOT / "build"))
    exe = build / "tools" / "graphtool"
    if not exe.exists():
        raise FileNotFoundError(f"{exe} is missing: build the project first")
    return exe


class GraphtoolError(RuntimeError):
    pass


def run_passes(model, passes: str, tmp_path: Path) -> tuple[list[str], bytes]:
    """Runs graphtool's comma-separated `passes` on a ModelProto or raw bytes; returns each pass's result, in
    order, and the output bytes."""
    data = model if isinstance(model, (bytes, bytearray)) else model.SerializeToString()
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(data)
    dst.unlink(missing_ok=True)
    p = subprocess.run([str(graphtool()), passes, str(src), str(dst)], capture_output=True, text=True)
    if p.returncode != 0:
        raise GraphtoolError(p.stderr.strip())
    names = [p.split("=", 1)[0] for p in passes.split(",")]
    lines = p.stdout.splitlines()
    assert [ln.split(": ", 1)[0] for ln in lines] == names, p.stdout
    return [ln.split(": ", 1)[1] for ln in lines], dst.read_bytes()


def run_json_passes(model, passes: str, tmp_path: Path) -> tuple[list[dict], onnx.ModelProto]:
    """run_passes for passes that print JSON: each result parsed, and the output model."""
    results, out = run_passes(model, passes, tmp_path)
    return [json.loads(r) for r in results], onnx.load_from_string(out)


@dataclasses.dataclass(frozen=True)
class Field:
    number: int
    wire: int
    whole: bytes      # tag, length and contents
    payload: bytes    # contents of a length-delimited field, else b""


def _varint(b: bytes, i: int) -> tuple[int, int]:
    v = shift = 0
    while True:
        x = b[i]
        i += 1
        v |= (x & 0x7F) << shift
        shift += 7
        if not x & 0x80:
            return v, i


def fields(b: bytes) -> list[Field]:
    """The top-level protobuf fields of `b`, in order."""
    out, i = [], 0
    while i < len(b):
        start = i
        tag, i = _varint(b, i)
        wire, payload = tag & 7, b""
        if wire == 0:
            _, i = _varint(b, i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        elif wire == 2:
            n, i = _varint(b, i)
            payload = b[i:i + n]
            i += n
        else:
            raise ValueError(f"wire type {wire}")
        out.append(Field(tag >> 3, wire, b[start:i], payload))
    return out


def field(b: bytes, number: int) -> Field:
    """The one length-delimited field `number` of `b` (the model's graph, say)."""
    [f] = [f for f in fields(b) if f.number == number and f.wire == 2]
    return f


def node_fields(model_bytes: bytes) -> list[bytes]:
    """The NodeProto bytes of every node of the model's graph, in order."""
    return [f.payload for f in fields(field(model_bytes, 7).payload) if f.number == 1 and f.wire == 2]


def bytes_field(number: int, payload: bytes) -> bytes:
    """A length-delimited field, encoded."""
    def varint(v):
        out = bytearray()
        while v >= 0x80:
            out.append(v & 0x7F | 0x80)
            v >>= 7
        out.append(v)
        return bytes(out)
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def run_ort(model_bytes: bytes, feeds: dict[str, np.ndarray]) -> list[np.ndarray]:
    import onnxruntime as ort
    so = ort.SessionOptions()
    so.log_severity_level = 3
    s = ort.InferenceSession(model_bytes, so, providers=["CPUExecutionProvider"])
    return s.run(None, feeds)
