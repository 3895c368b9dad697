// JPEG driver frames: the engine's libjpeg-turbo decode against stb_image,
// the decoder frames were read with before, on the same frame files (the
// avatar generator's JPEG frame directories, 512 x 512 and 1280 x 720).
// Both from memory (the decoders alone) and from the files (what a frame
// pull costs). The counter max_diff is the largest difference of any byte
// between the two decoders' pictures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/bundle/source.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

constexpr int kFrames = 8;

struct FrameSet {
    std::string dir;
    int width = 0, height = 0;
    std::vector<std::string> files;  // the frame files' bytes
};

// One generated frame directory per size, made once for the whole run.
const FrameSet& frames(int width, int height) {
    static std::map<std::pair<int, int>, FrameSet> sets;
    static std::string root = [] {
        std::string tmpl = "/tmp/zo-bench-jpeg-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        static const std::string keep = tmpl;
        std::atexit([] { zo::removeTree(keep); });
        return tmpl;
    }();
    FrameSet& s = sets[{width, height}];
    if (s.files.empty()) {
        s.dir = root + "/" + std::to_string(width) + "x" + std::to_string(height);
        s.width = width;
        s.height = height;
        const std::string cmd = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m avatargen.driver jpgdir '" +
                                s.dir + "' --width " + std::to_string(width) + " --height " + std::to_string(height) +
                                " --frames " + std::to_string(kFrames) + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the frames: " + cmd);
        for (int k = 0; k < kFrames; ++k) s.files.push_back(zo::readWholeFile(zo::driver::jpgFramePath(s.dir, k)));
    }
    return s;
}

int maxDifference(const FrameSet& s) {
    zo::driver::JpegDecoder decoder;
    std::vector<uint8_t> mine(size_t(s.width) * s.height * 3);
    int worst = 0;
    for (const std::string& f : s.files) {
        const auto* p = reinterpret_cast<const uint8_t*>(f.data());
        zo::driver::decodeJpegFrame(decoder, "frame", p, f.size(), s.width, s.height, mine.data());
        int w = 0, h = 0, c = 0;
        unsigned char* theirs = stbi_load_from_memory(p, int(f.size()), &w, &h, &c, 3);
        if (!theirs) throw std::runtime_error("stb_image could not decode a frame");
        for (size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, std::abs(int(mine[i]) - int(theirs[i])));
        stbi_image_free(theirs);
    }
    return worst;
}

// Checked before timing. The two decoders' IDCTs and chroma upsampling are
// their own (libjpeg-turbo's SIMD integer IDCT and fancy upsampling against
// stb_image's), so their pictures differ by a few levels (3 on the
// generator's frames): allowed kMaxDiff.
constexpr int kMaxDiff = 4;
bool sameFrames(benchmark::State& state, const FrameSet& s) {
    const int worst = maxDifference(s);
    state.counters["max_diff"] = worst;
    if (worst <= kMaxDiff) return true;
    const std::string msg = "output differs: libjpeg-turbo against stb_image by " + std::to_string(worst) +
                            " levels (allowed " + std::to_string(kMaxDiff) + ")";
    std::fprintf(stderr, "%s\n", msg.c_str());
    state.SkipWithError(msg.c_str());
    return false;
}

void finish(benchmark::State& state, const FrameSet& s) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(s.width) * s.height * 3);
}

void BM_TurboFromMemory(benchmark::State& state) {
    const FrameSet& s = frames(int(state.range(0)), int(state.range(1)));
    if (!sameFrames(state, s)) return;
    zo::driver::JpegDecoder decoder;
    std::vector<uint8_t> out(size_t(s.width) * s.height * 3);
    size_t k = 0;
    for (auto _ : state) {
        const std::string& f = s.files[k++ % s.files.size()];
        zo::driver::decodeJpegFrame(decoder, "frame", reinterpret_cast<const uint8_t*>(f.data()), f.size(), s.width,
                                    s.height, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s);
}

void BM_StbFromMemory(benchmark::State& state) {
    const FrameSet& s = frames(int(state.range(0)), int(state.range(1)));
    if (!sameFrames(state, s)) return;
    std::vector<uint8_t> out(size_t(s.width) * s.height * 3);
    size_t k = 0;
    for (auto _ : state) {
        const std::string& f = s.files[k++ % s.files.size()];
        int w = 0, h = 0, c = 0;
        unsigned char* px =
            stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(f.data()), int(f.size()), &w, &h, &c, 3);
        std::copy(px, px + out.size(), out.begin());  // into the caller's frame, as the source did
        stbi_image_free(px);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s);
}

// A frame pull of the engine's JPEG directory source.
void BM_TurboSourcePull(benchmark::State& state) {
    const FrameSet& s = frames(int(state.range(0)), int(state.range(1)));
    if (!sameFrames(state, s)) return;
    auto source = zo::driver::makeJpgDirSource(s.dir, kFrames, s.width, s.height);
    std::vector<uint8_t> out(size_t(source->frameBytes()));
    for (auto _ : state) {
        if (!source->next(out.data())) {
            source->rewind();
            source->next(out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s);
}

// The same pull as it was: stb_image's header probe, then its load by path.
void BM_StbFilePull(benchmark::State& state) {
    const FrameSet& s = frames(int(state.range(0)), int(state.range(1)));
    if (!sameFrames(state, s)) return;
    std::vector<uint8_t> out(size_t(s.width) * s.height * 3);
    int k = 0;
    for (auto _ : state) {
        const std::string path = zo::driver::jpgFramePath(s.dir, k++ % kFrames);
        int w = 0, h = 0, c = 0;
        if (!stbi_info(path.c_str(), &w, &h, &c)) state.SkipWithError("stbi_info failed");
        unsigned char* px = stbi_load(path.c_str(), &w, &h, &c, 3);
        std::copy(px, px + out.size(), out.begin());
        stbi_image_free(px);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, s);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({512, 512})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_TurboFromMemory)->Apply(sizes);
BENCHMARK(BM_StbFromMemory)->Apply(sizes);
BENCHMARK(BM_TurboSourcePull)->Apply(sizes);
BENCHMARK(BM_StbFilePull)->Apply(sizes);

BENCHMARK_MAIN();
