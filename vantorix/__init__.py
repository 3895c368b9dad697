"""vantorix: a local talking-head avatar engine.

Given an avatar (a bundle directory, zip or packed container) and 16 kHz mono
speech, it renders the avatar's face speaking, live or for a whole clip.
The native parts: libzo_core (the engine library, beside this file) and the
extension modules vantorix._open, vantorix._tamberline2._tflhost and
vantorix._m2u.host.
"""


def __getattr__(name):
    # `vantorix.open` without loading the opening module at package import.
    if name == "open":
        from vantorix._open import open
        return open
    raise AttributeError(f"module 'vantorix' has no attribute {name!r}")
