"""The tamberline-2 engine of the package (a stand-in: the real engine module
lives outside this repository). It offers only what the opening module asks
of it; its render host is the extension module _tflhost beside this file.
The engine that drives the host is not part of this build, so opening one
refuses as unavailable."""
from vantorix._session import _unavailable


class Tamberline2Engine:
    def __init__(self, source):
        raise _unavailable("tamberline2")
