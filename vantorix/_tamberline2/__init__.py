"""The tamberline-2 engine of the package (a stand-in: the real engine module
lives outside this repository). It offers only what the opening module asks
of it; its render host is the extension module _tflhost beside this file."""
