"""A client of the tamberline-2 render host process (the real client lives
outside this repository): starts `render_stream_tflhost`, reads its READY
line, sends audio, end-of-utterance and reset steps, and collects frame
records and end markers on a reader thread (so neither side blocks on a
full pipe).

    with HostClient(bundle) as host:
        host.audio(samples); frames = host.end()   # [(index, bytes), ...]
"""
from __future__ import annotations

import json
import os
import queue
import struct
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

FRAME_BYTES = 720 * 416 * 3
END, RESET = 0xFFFFFFFF, 0xFFFFFFFE


def host_command() -> list[str]:
    exe = Path(sys.executable).with_name("render_stream_tflhost")
    return [str(exe)]


class HostClient:
    def __init__(self, bundle, *args, env=None, stderr=subprocess.PIPE):
        self.proc = subprocess.Popen(host_command() + ["render-stream", str(bundle), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     env={**os.environ, **(env or {})})
        line = self.proc.stdout.readline()
        if not line.startswith(b"READY "):
            self.proc.stdin.close()
            self.status = self.proc.wait()
            raise RuntimeError(f"render host did not start (status {self.status}): {self.stderr_text()}")
        self.ready = json.loads(line[6:])
        self.records: "queue.Queue" = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        out = self.proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                self.records.put(None)
                return
            idx = struct.unpack("<i", head)[0]
            if idx == -1:
                self.records.put(("end", None))
                continue
            data = out.read(FRAME_BYTES)
            if len(data) < FRAME_BYTES:
                self.records.put(None)
                return
            self.records.put((idx, data))

    def _send(self, word: int, payload: bytes = b""):
        self.proc.stdin.write(struct.pack("<I", word) + payload)
        self.proc.stdin.flush()

    def audio(self, samples):
        a = np.ascontiguousarray(samples, dtype="<f4")
        self._send(len(a), a.tobytes())

    def reset(self):
        self._send(RESET)

    def end(self) -> list:
        """Ends the utterance; every frame record up to its end marker."""
        self._send(END)
        frames = []
        while True:
            rec = self.records.get()
            if rec is None:
                raise RuntimeError("render host closed its output before the end marker")
            if rec[0] == "end":
                return frames
            frames.append(rec)

    def close(self) -> int:
        self.proc.stdin.close()
        self.status = self.proc.wait()
        return self.status

    def stderr_text(self) -> str:
        return self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.close()
