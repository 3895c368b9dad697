"""Public errors of vantorix.

Stands in for the package's error module, which lives outside this
repository. Every error carries a sentence meant for the user and an optional
technical detail (an exception or a text).
"""


class AvatarError(Exception):
    """Base of the public errors."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self):
        if self.detail is None:
            return str(self.message)
        return f"{self.message} ({self.detail})"


class InvalidAvatar(AvatarError):
    """The avatar cannot be found or is not usable."""


class NotSupported(AvatarError):
    """The avatar cannot run on this machine."""


class Failed(AvatarError):
    """Something else went wrong."""


class _Outdated(InvalidAvatar):
    """The avatar was made for an older engine and must be fetched again."""

    def __init__(self, message, code=None):
        super().__init__(message, code)
        self.code = code


def refuse(cls, message, detail):
    """The error of class `cls` to raise for `message`, with `detail` kept."""
    return cls(message, detail)
