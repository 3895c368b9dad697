// Donor retrieval of the teeth pass against a brute-force NumPy search that
// computes the same fp16 full-resolution score of every donor and takes the
// K best, on the same bank and frame, in the same program (NumPy through an
// embedded interpreter). The pass runs on 1 thread and on the pool's 4.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <memory>
#include <vector>

#include "tessera/pass_fixture.h"
#include "zo/bundle/pool.h"

namespace py = pybind11;
using namespace teethtest;
using zo::tessera::TeethPass;
using zo::tessera::TeethPassAccess;

namespace {

// The demo avatar's window (48 x 32 on a 128 crop), a bank of 300 donors.
GeometryStamp demoStamp() { return {128, 128, 40, 72, 48, 32, 8, 8, 24, 8, 40, 4}; }
constexpr int kDonors = 300;

struct Rig {
    BankArrays bank = smallBank(kDonors, 5, demoStamp());
    HeadConfig config = smallConfig(32, 8);
    TeethPass pass{bank, randomHead(), config};
    Frame frame = mouthFrame(bank.stamp, bank.canon[0], bank.canon[1] + 1, 3);
};

Rig& rig() {
    static Rig r;
    return r;
}

void retrieveOnce(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state)
        benchmark::DoNotOptimize(TeethPassAccess::retrieve(r.pass, r.frame.rgb.data(), r.frame.mask.data(), 1, 0));
}

void Retrieve_4Threads(benchmark::State& state) { retrieveOnce(state); }

void Retrieve_1Thread(benchmark::State& state) {
    // Nested pool calls run inline: the whole retrieval on this thread.
    zo::pool::parallelFor(2, 1, [&](uint64_t begin, uint64_t) {
        if (begin == 0) retrieveOnce(state);
    });
}

const char* kNumpy = R"(
import numpy as np
levels = (np.arange(256, dtype=np.float32) / np.float32(255)).astype(np.float16).astype(np.float32)

def brute(placed, query, weights, K):
    # placed: n x H x W x 3 donor bytes at their window positions; query:
    # H x W x 3 frame bytes; weights: H x W float32.
    d = np.abs((levels[placed] - levels[query][None]).astype(np.float16)).astype(np.float32)
    p = ((d[..., 0] + d[..., 1]) + d[..., 2]) / np.float32(3)
    terms = p.astype(np.float16).astype(np.float32) * weights[None]
    scores = terms.reshape(len(placed), -1).sum(axis=1)
    return np.argsort(scores, kind="stable")[:K]
)";

void NumpyBruteForce(benchmark::State& state) {
    Rig& r = rig();
    const GeometryStamp& s = r.bank.stamp;
    // The donors placed as the pass places them, and the frame's query
    // weights: inputs of the search, prepared outside the timing.
    zo::tessera::Query q;
    TeethPassAccess::buildQuery(r.pass, r.frame.rgb.data(), r.frame.mask.data(), 1, 0, q);
    const int H = s.window_h, W = s.window_w;
    py::array_t<uint8_t> placed({kDonors, H, W, 3});
    py::array_t<uint8_t> query({H, W, 3});
    py::array_t<float> weights({H, W});
    const int sh = int(s.storedH()), sw = int(s.storedW());
    auto pl = placed.mutable_unchecked<4>();
    for (int d = 0; d < kDonors; ++d) {
        const int offX = std::clamp(TeethPassAccess::donorDx(r.pass)[d], -s.pad, s.pad);
        const int offY = std::clamp(TeethPassAccess::donorDy(r.pass)[d], -s.pad, s.pad);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int sr = y + offY + s.shift_margin - s.band_r0, sc = x + offX + s.shift_margin - s.band_c0;
                for (int c = 0; c < 3; ++c)
                    pl(d, y, x, c) = (sr >= 0 && sr < sh && sc >= 0 && sc < sw)
                                         ? r.bank.trackBytes[((size_t(d) * sh + sr) * sw + sc) * 3 + c]
                                         : 0;
            }
    }
    auto qa = query.mutable_unchecked<3>();
    auto wa = weights.mutable_unchecked<2>();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < 3; ++c)
                qa(y, x, c) = r.frame.rgb[((size_t(q.top + y)) * s.canvas_w + size_t(q.left + x)) * 3 + c];
            wa(y, x) = q.weights[size_t(y) * W + x];
        }
    py::dict scope;
    py::exec(kNumpy, scope);
    py::object brute = scope["brute"];
    for (auto _ : state) benchmark::DoNotOptimize(brute(placed, query, weights, 8));
}

}  // namespace

BENCHMARK(Retrieve_1Thread)->Unit(benchmark::kMicrosecond);
BENCHMARK(Retrieve_4Threads)->Unit(benchmark::kMicrosecond);
BENCHMARK(NumpyBruteForce)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    py::scoped_interpreter python;
    py::module_::import("sys").attr("path").attr("insert")(0, ZO_VENV_SITE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
