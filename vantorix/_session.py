"""The session engine: framing, errors and a live session over libzo_core.

Stands in for the package's session module, which lives outside this
repository: 25 frames a second of 640 samples (1280 bytes of 16-bit PCM), the
frame kinds of the engine's utterance session, the three engine errors, and
`Session`, which drives one utterance session of the engine library (the
zo_utt_* calls of zo/zo.h) through ctypes.
"""
import ctypes
import os
import sys
import threading
import time

FPS = 25
BYTES_PER_FRAME = 1280
ZO_UTT_IDLE = 0
ZO_UTT_SPEECH = 1


class _EngineError(Exception):
    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineUnavailable(_EngineError):
    """The engine cannot run on this machine or is not part of this build."""


class EngineFailed(_EngineError):
    """The engine failed while opening or rendering."""


class AvatarOutdated(_EngineError):
    """The avatar was made for an older engine."""

    def __init__(self, message, detail=None, code=None):
        super().__init__(message, detail)
        self.code = code


def _unavailable(what):
    return EngineUnavailable(f"the {what} engine is not part of this build",
                             f"{what}: not built into this package")


# ---------------------------------------------------------------- libzo_core

class _UttOpts(ctypes.Structure):
    _fields_ = [("motion_dir", ctypes.c_char_p), ("threads", ctypes.c_int32), ("ep", ctypes.c_char_p),
                ("steady_model", ctypes.c_char_p), ("hybrid", ctypes.c_int32), ("gap_s", ctypes.c_double),
                ("ramp_frames", ctypes.c_int32), ("interrupt_ramp_frames", ctypes.c_int32)]


class _FrameInfo(ctypes.Structure):
    _fields_ = [("seq", ctypes.c_int64), ("kind", ctypes.c_uint32), ("si", ctypes.c_int32),
                ("ordinal", ctypes.c_int32), ("reserved", ctypes.c_int32)]


assert ctypes.sizeof(_UttOpts) == 56 and _UttOpts.gap_s.offset == 40 and ctypes.sizeof(_FrameInfo) == 24

_P = ctypes.c_void_p
_SIGNATURES = {
    "zo_create": (_P, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]),
    "zo_destroy": (None, [_P]),
    "zo_last_error": (ctypes.c_char_p, []),
    "zo_width": (ctypes.c_int, [_P]),
    "zo_height": (ctypes.c_int, [_P]),
    "zo_utt_create": (_P, [_P, ctypes.POINTER(_UttOpts)]),
    "zo_utt_destroy": (None, [_P]),
    "zo_utt_last_error": (ctypes.c_char_p, []),
    "zo_utt_ready": (ctypes.c_int32, [_P]),
    "zo_utt_push_audio": (ctypes.c_int32, [_P, ctypes.c_char_p, ctypes.c_int32]),
    "zo_utt_end_utterance": (None, [_P]),
    "zo_utt_interrupt": (None, [_P]),
    "zo_utt_frames_available": (ctypes.c_int32, [_P]),
    "zo_utt_pull_frame": (ctypes.c_int32, [_P, _P, ctypes.c_uint64, ctypes.POINTER(_FrameInfo)]),
    "zo_utt_render_status": (ctypes.c_int32, [_P, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int64)]),
}
_lib = None
_lib_lock = threading.Lock()


def _library():
    """libzo_core, installed beside this module, with the calls used here typed."""
    global _lib
    with _lib_lock:
        if _lib is None:
            path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libzo_core.so")
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                raise EngineUnavailable("the morvane2 engine is not installed here", str(e)) from None
            for name, (restype, argtypes) in _SIGNATURES.items():
                fn = getattr(lib, name)
                fn.restype, fn.argtypes = restype, argtypes
            _lib = lib
    return _lib


def _text(raw):
    return (raw or b"").decode("utf-8", "replace")


# The shared audio encoder: the 8 s encoder's file names and the folders
# searched for one when W2V_ONNX is unset, in the engine plug-in's order
# (around this package's folder, $VANTORIX_MODELS_ROOT, the system's folders,
# ~/.vantorix/models), with this installation's data folder
# (<prefix>/share/vantorix) beside the system's.
_ENCODER_NAMES = ("a2x_w2v.onnx", "wav2vec2_int8.onnx", "wav2vec2_fp32_8s.onnx", "audio_encoder_fp32.onnx",
                  "audio_encoder_fp16.onnx")


def _is_audio_encoder(name):
    if name in _ENCODER_NAMES:
        return True
    if not name.endswith(".onnx"):
        return False
    return name.startswith("a2x_w2v") or (name.startswith("wav2vec2") and "8s" in name)


def _encoder_dirs():
    base = os.path.dirname(os.path.abspath(__file__))
    dirs = [base + sub for sub in ("", "/models", "/morvane2-resources", "/../share/vantorix",
                                   "/../share/vantorix/morvane2-resources", "/../models")]
    root = os.environ.get("VANTORIX_MODELS_ROOT")
    if root:
        dirs += [root, root + "/morvane2-resources"]
    share = os.path.join(sys.prefix, "share", "vantorix")
    dirs += ["/opt/vantorix/models", share, share + "/morvane2-resources",
             "/usr/local/share/vantorix", "/usr/local/share/vantorix/morvane2-resources"]
    home = os.path.expanduser("~")
    if home and home != "~":
        dirs.append(home + "/.vantorix/models")
    return dirs


def _find_audio_encoder():
    """The path of a shared 8 s audio encoder, or None."""
    preset = os.environ.get("VANTORIX_W2V_ONNX")
    if preset and os.path.exists(preset) and not os.path.isdir(preset):
        return preset
    for folder in _encoder_dirs():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if _is_audio_encoder(name):
                return folder + "/" + name
    return None


def _provide_audio_encoder():
    """Sets W2V_ONNX, which the engine reads, to a found encoder when it is
    unset. Runs before the engine is created, so no engine thread reads the
    environment while it changes."""
    if os.environ.get("W2V_ONNX"):
        return
    found = _find_audio_encoder()
    if found is None:
        raise EngineUnavailable(
            "no shared audio encoder found: set VANTORIX_MODELS_ROOT to the folder that holds one "
            "(audio_encoder_fp32.onnx), or W2V_ONNX to the file",
            "searched " + ", ".join(dict.fromkeys(_encoder_dirs())))
    os.environ["W2V_ONNX"] = found


_VARIANTS = ("b1_int8", "b1_fp32", "b24_int8", "b24_fp32")
_READY_TIMEOUT_S = 300.0


def _variant(bundle):
    """The director's model key: the first of the engine's usual variants the
    bundle carries, else the bundle's one other director member."""
    for key in _VARIANTS:
        if os.path.isfile(os.path.join(bundle, f"model_{key}.onnx")):
            return key
    others = sorted(n[len("model_"):-len(".onnx")] for n in os.listdir(bundle)
                    if n.startswith("model_") and n.endswith(".onnx"))
    return others[0] if others else _VARIANTS[0]


def _threads():
    """Half the hardware threads, at least 2 and at most 4."""
    return min(4, max(2, (os.cpu_count() or 1) // 2))


class Session:
    """One live utterance session over an avatar's bundle directory.

    `push` hands PCM on, `pull` returns the next finished frame as
    (H x W x 3 uint8 RGB array, kind) or None, `end` marks the end of the
    utterance's audio, `reset` interrupts it, `check_render` raises
    EngineFailed once the engine has failed, `close` releases the session
    and its engine. Opening waits until the audio model has loaded.
    """

    borrow = None

    def __init__(self, bundle, manifest):
        lib = _library()
        self._lib, self._engine, self._s = lib, None, None
        if not isinstance(manifest, dict):
            raise EngineFailed("that avatar's manifest is not usable", f"manifest is {type(manifest).__name__}")
        _provide_audio_encoder()
        path = os.fsencode(bundle)
        key = _variant(bundle)
        engine = lib.zo_create(path, key.encode(), _threads(), b"")
        if not engine:
            raise EngineFailed("the engine could not open that avatar",
                               f"zo_create({bundle}, {key}) failed: {_text(lib.zo_last_error())}")
        self._engine = engine
        self.height, self.width = lib.zo_height(engine), lib.zo_width(engine)
        self._opts = _UttOpts(motion_dir=path, threads=_threads(), ep=b"", steady_model=b"b24_fp32", hybrid=-2,
                              gap_s=0.6, ramp_frames=0, interrupt_ramp_frames=0)
        s = lib.zo_utt_create(engine, ctypes.byref(self._opts))
        if not s:
            detail = _text(lib.zo_utt_last_error())
            self.close()
            raise EngineFailed("the engine could not start a session for that avatar", detail)
        self._s = s
        deadline = time.monotonic() + _READY_TIMEOUT_S
        while True:
            ready = lib.zo_utt_ready(s)
            if ready == 1:
                break
            if ready < 0 or time.monotonic() > deadline:
                detail = _text(lib.zo_utt_last_error()) if ready < 0 else "the audio model did not load in time"
                self.close()
                raise EngineFailed("the engine could not load its audio model", detail)
            time.sleep(0.005)
        self._info = _FrameInfo()

    def _handle(self):
        if not self._s:
            raise EngineFailed("this session is closed", None)
        return self._s

    def push(self, chunk):
        data = bytes(chunk)
        if len(data) % 2:
            raise ValueError("PCM chunks hold whole 16-bit samples; got an odd number of bytes")
        s = self._handle()
        for at in range(0, len(data), 1 << 30):  # counts are int32
            piece = data[at:at + (1 << 30)]
            if not self._lib.zo_utt_push_audio(s, piece, len(piece) // 2):
                raise EngineFailed("the engine refused the audio", _text(self._lib.zo_utt_last_error()))

    def pull(self):
        import numpy as np
        s = self._handle()
        if self._lib.zo_utt_frames_available(s) < 1:
            return None
        frame = np.empty((self.height, self.width, 3), np.uint8)
        # Only this object takes frames out (or drops them, in reset), and the
        # buffer fits the engine's frames: a waiting frame is copied out.
        if not self._lib.zo_utt_pull_frame(s, frame.ctypes.data, frame.nbytes, ctypes.byref(self._info)):
            return None
        return frame, int(self._info.kind)

    def end(self):
        self._lib.zo_utt_end_utterance(self._handle())

    def reset(self):
        self._lib.zo_utt_interrupt(self._handle())

    def check_render(self):
        s = self._handle()
        buf = ctypes.create_string_buffer(1024)
        count = ctypes.c_int64(0)
        if self._lib.zo_utt_render_status(s, buf, len(buf), ctypes.byref(count)) < 0:
            raise EngineFailed("the engine failed while rendering", _text(buf.value))

    def close(self):
        s, self._s = self._s, None
        engine, self._engine = self._engine, None
        if s:
            self._lib.zo_utt_destroy(s)
        if engine:
            self._lib.zo_destroy(engine)

    def __del__(self):
        if getattr(self, "_lib", None) is not None:
            self.close()
