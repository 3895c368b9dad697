"""Thread defaults per engine.

Stands in for the package's thread-defaults module, which lives outside this
repository.
"""
import os

MORVANE1 = "morvane1"


def default_threads(engine):
    """Threads for one engine's inference: the CPUs this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)
