// stb_image's declarations for the engine. The implementation is compiled
// once, in stb_image_impl.cpp, with hidden visibility: the engine library
// exports none of its symbols.
#pragma once

#include <stb_image.h>
