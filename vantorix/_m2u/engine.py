"""The morvane-2 unified engine.

Stands in for the package's unified engine module, which lives outside this
repository: its two errors and an engine class that refuses as unavailable.
"""


class M2UUnavailable(Exception):
    """The unified engine cannot run on this machine."""


class M2UInvalid(Exception):
    """The avatar is not a usable unified avatar."""


class M2UEngine:
    def __init__(self, bundle):
        raise M2UUnavailable("the morvane2-unified engine is not part of this build")
