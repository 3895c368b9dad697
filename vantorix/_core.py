"""The morvane1 fixture runtime.

Stands in for the package's fixture runtime, which lives outside this
repository and is not part of this build: `ENGINE_ONLY` is true, and opening a
fixture refuses as unavailable.
"""
from vantorix._session import _unavailable

ENGINE_ONLY = True
EP_AUTO = "auto"


class Fixture:
    def __init__(self, source, preferred_ep=EP_AUTO, intra_op_threads=0):
        raise _unavailable("morvane1")


class Runtime:
    def __init__(self, fixture):
        raise _unavailable("morvane1")
