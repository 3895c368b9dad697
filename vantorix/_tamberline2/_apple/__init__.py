"""Stand-in for the Apple render-host lookup of the tamberline-2 engine: no
Apple render host is bundled on this platform."""


def bundled_host():
    return None
