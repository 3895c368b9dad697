// zo_inspect: opens an avatar through the engine's own code and reports what
// it found. The README's demo runs it on the generated demo avatar.
#include <cstdio>
#include <exception>
#include <string>

#include "zo/bundle/imx.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/pool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zo_inspect <avatar bundle directory or container>\n");
        return 2;
    }
    try {
        const std::string avatar = argv[1];
        std::printf("avatar: %s%s\n", avatar.c_str(), zo::isImxContainer(avatar) ? " (packed container)" : "");
        const zo::Manifest m = zo::loadManifest(avatar);
        std::printf("bundle directory: %s\n", m.bundleDir.c_str());
        std::printf("agent: %s\n", m.agent.c_str());
        std::printf("identity frames (NT): %d\n", m.nt);
        std::printf("canvas: %dx%d, face crop %d\n", m.w, m.h, m.crop);
        std::printf("paste: amount %g, sigma %g, ksize %d; paste space %dx%d\n", m.amount, m.sigma, m.ksize,
                    m.mSrcW, m.mSrcH);
        std::printf("idle drive frames: %d\n", m.frames);
        std::printf("lip template: %s\n", m.lipTemplateText.empty() ? "none" : "present");
        std::printf("engine worker threads: %d\n", zo::pool::coreThreads());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zo_inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
