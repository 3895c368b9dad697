"""Fixture loader hooks.

Stands in for the package's loader module, which lives outside this
repository. This build registers no audio encoder of its own.
"""


class NativeFixtureLoaderMixin:
    @staticmethod
    def _register_default_audio_encoder():
        return None
