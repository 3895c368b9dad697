"""Type information of the opening module (an extension module)."""
import os
from typing import Any, Generator, Iterable, NamedTuple, Union, overload

import numpy as np
import numpy.typing as npt

from vantorix._errors import AvatarError as AvatarError
from vantorix._errors import Failed as Failed
from vantorix._errors import InvalidAvatar as InvalidAvatar
from vantorix._errors import NotSupported as NotSupported

_Path = Union[str, "os.PathLike[str]"]
_Piece = Union[bytes, bytearray, memoryview, npt.NDArray[np.int16], npt.NDArray[np.float32], npt.NDArray[np.float64],
               _Path]
# 16 kHz mono speech: PCM bytes (s16le), an int16 or float array, an audio
# file, or an iterable of such pieces.
Audio = Union[_Piece, Iterable[_Piece]]
# An H x W x 3 uint8 RGB image.
Frame = npt.NDArray[np.uint8]


class RenderStats(NamedTuple):
    frames: int
    render_seconds: float
    render_fps: float


class Avatar:
    """An open avatar.  Get one from :func:`vantorix.open`."""

    def __init__(self, engine: Any, engine_id: str) -> None: ...
    @overload
    def render(self, audio: Audio, out_mp4: None = None) -> Generator[Frame, None, None]:
        """Yield the frames for ``audio``."""
    @overload
    def render(self, audio: Audio, out_mp4: _Path) -> int:
        """Write the frames for ``audio`` to the MP4 at ``out_mp4``; the
        number of frames written."""
    def __enter__(self) -> "Avatar": ...
    def __exit__(self, *exc: object) -> bool: ...


def open(source: _Path) -> Avatar: ...
