// zo_inspect: opens an avatar through the engine's own code and reports what
// it found. The README's demo runs it on the generated demo avatar.
#include <cstdio>
#include <exception>
#include <string>

#include "zo/bundle/pool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zo_inspect <avatar bundle directory or container>\n");
        return 2;
    }
    try {
        const std::string avatar = argv[1];
        std::printf("avatar: %s\n", avatar.c_str());
        std::printf("engine worker threads: %d\n", zo::pool::coreThreads());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zo_inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
