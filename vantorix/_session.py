"""Framing and errors of the session engine.

Stands in for the package's session module, which lives outside this
repository: 25 frames a second of 640 samples (1280 bytes of 16-bit PCM), the
frame kinds of the engine's utterance session and the three engine errors.
"""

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
