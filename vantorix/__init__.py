"""vantorix: a local talking-head avatar engine.

Given an avatar (a bundle directory, zip or packed container) and 16 kHz mono
speech, it renders the avatar's face speaking, live or for a whole clip::

    import vantorix
    with vantorix.open("avatar.imx") as avatar:
        avatar.render("speech.wav", out_mp4="out.mp4")

The native parts: libzo_core (the engine library, beside this file) and the
extension modules vantorix._open, vantorix._tamberline2._tflhost and
vantorix._m2u.host.
"""
import os as _os
import sys as _sys

__version__ = "0.1.0"


def _built_elsewhere():
    """The installed package's folder when this package is the source tree
    (no engine library beside this file) found first on the path, as it is
    when Python runs in the repository's root; else None."""
    here = _os.path.dirname(_os.path.abspath(__file__))
    if _os.path.exists(_os.path.join(here, "libzo_core.so")):
        return None
    for entry in _sys.path:
        folder = _os.path.join(_os.path.abspath(entry or _os.curdir), "vantorix")
        if folder != here and _os.path.isfile(_os.path.join(folder, "libzo_core.so")) \
                and _os.path.isfile(_os.path.join(folder, "__init__.py")):
            return folder
    return None


# Run from the repository's root, `import vantorix` finds the source tree,
# which holds no built modules: take the package's modules from the
# installed copy instead.
_installed = _built_elsewhere()
if _installed is not None:
    __path__[:] = [_installed]
del _installed

from vantorix._errors import AvatarError, Failed, InvalidAvatar, NotSupported  # noqa: E402

_LAZY = ("open", "Avatar", "RenderStats")


def __getattr__(name):
    # `vantorix.open` without loading the opening module at package import.
    if name in _LAZY:
        try:
            import vantorix._open as opening
            value = getattr(opening, name)
        except ImportError as e:
            raise ImportError(
                f"vantorix's native modules are not built beside {_os.path.dirname(__file__)}: run tools/build.sh, "
                f"which installs the package into .venv, and use .venv/bin/python ({e})") from None
        return value
    raise AttributeError(f"module 'vantorix' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_LAZY))


__all__ = ["open", "Avatar", "RenderStats", "AvatarError", "Failed", "InvalidAvatar", "NotSupported",
           "__version__"]
