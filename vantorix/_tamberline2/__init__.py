"""The tamberline-2 engine of the package (a stand-in: the real engine module
lives outside this repository). It offers what the opening module asks of
it, over the render host process: the extension module _tflhost beside this
file, run as its own process (as the `render_stream_tflhost` command does).

The host reads steps of float32 samples on its standard input and writes
frame records (a little-endian index and the RGB bytes of one frame) and end
markers on its standard output; a reader thread collects them so that
neither side blocks on a full pipe.
"""
import importlib.util
import json
import os
import queue
import struct
import subprocess
import sys
import tempfile
import threading

from vantorix._session import EngineFailed, EngineUnavailable

_END, _RESET = 0xFFFFFFFF, 0xFFFFFFFE
_MAX_STEP = 1 << 24  # samples the host takes in one step
_HOST = "import sys; from vantorix._tamberline2._tflhost import _script; sys.exit(_script())"


def _quiet():
    return os.environ.get("VANTORIX_ENGINE_QUIET") == "1" and os.environ.get("VANTORIX_DEBUG") != "1"


class Tamberline2Engine:
    """One render host process serving the avatar at `source` (a bundle
    folder or a packed avatar). Frames are 720 x 416 x 3 uint8 RGB arrays at
    the host's frame rate."""

    def __init__(self, source):
        self._proc = None
        if importlib.util.find_spec("ai_edge_litert") is None:
            raise EngineUnavailable("the tamberline-2 engine needs the LiteRT interpreter: "
                                    "pip install 'vantorix[tamberline2]'", "ai_edge_litert is not installed")
        # The host's own report goes to a file, shown when it fails (and
        # passed on as it comes when the engine is not quiet).
        self._log = None if not _quiet() else tempfile.TemporaryFile()
        self._proc = subprocess.Popen(
            [sys.executable, "-P", "-c", _HOST, "render-stream", os.fspath(source)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log)
        line = self._proc.stdout.readline()
        if not line.startswith(b"READY "):
            status = self._stop()
            raise EngineFailed("the tamberline-2 render host could not open that avatar",
                               f"render host exited with status {status}: {self._log_tail()}")
        ready = json.loads(line[6:])
        self.frames_per_second = ready["fps"]
        self._shape = (ready["height"], ready["width"], 3)
        self._records = queue.Queue()
        self._ends_owed = 0  # end markers still to come
        threading.Thread(target=self._read, daemon=True).start()

    def _log_tail(self):
        if self._log is None:
            return "see its report above"
        self._log.seek(0)
        lines = self._log.read().decode("utf-8", "replace").strip().splitlines()
        return " | ".join(lines[-3:]) or "no report"

    def _read(self):
        out, size = self._proc.stdout, self._shape[0] * self._shape[1] * 3
        while True:
            head = out.read(4)
            if len(head) < 4:
                break
            (index,) = struct.unpack("<i", head)
            if index == -1:
                self._records.put(("end", None))
                continue
            data = out.read(size)
            if len(data) < size:
                break
            self._records.put((index, data))
        self._records.put(None)

    def _send(self, word, payload=b""):
        try:
            self._proc.stdin.write(struct.pack("<I", word) + payload)
            self._proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise self._died() from None

    def _died(self):
        status = self._proc.wait()
        return EngineFailed("the tamberline-2 render host stopped",
                            f"render host exited with status {status}: {self._log_tail()}")

    def _next(self, wait):
        """The next record: (index, bytes), ("end", None), or None when
        `wait` is false and nothing has come."""
        try:
            rec = self._records.get(block=wait)
        except queue.Empty:
            return None
        if rec is None:
            self._records.put(None)
            raise self._died()
        if rec[0] == "end":
            self._ends_owed -= 1
        return rec

    def _frame(self, data):
        import numpy as np
        return np.frombuffer(data, np.uint8).reshape(self._shape)

    def frames(self, chunks):
        import numpy as np
        if self._proc is None:
            raise EngineFailed("this engine is closed", None)
        # What an earlier, interrupted stream left in the pipe: everything up
        # to the end marker of the last end of utterance sent. Then the
        # stream starts from a fresh renderer (an end of utterance leaves
        # the renderer's history and frame count as they were).
        while self._ends_owed:
            self._next(True)
        self._send(_RESET)
        for chunk in chunks:
            samples = np.frombuffer(bytes(chunk), "<i2").astype("<f4") / np.float32(32768.0)
            for at in range(0, len(samples), _MAX_STEP):
                step = samples[at:at + _MAX_STEP]
                self._send(len(step), step.tobytes())
            while (rec := self._next(False)) is not None:
                yield self._frame(rec[1])
        self._end()
        while (rec := self._next(True))[0] != "end":
            yield self._frame(rec[1])

    def _end(self):
        self._send(_END)
        self._ends_owed += 1

    def interrupt(self):
        try:
            self._end()
        except Exception:
            pass

    def _stop(self):
        proc, self._proc = self._proc, None
        if proc is None:
            return None
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            return proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()

    def close(self):
        self._stop()
        if self._log is not None:
            self._log.close()

    def __del__(self):
        if getattr(self, "_proc", None) is not None:
            self._stop()
