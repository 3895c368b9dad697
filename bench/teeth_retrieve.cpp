// Donor retrieval of the teeth pass against the same shortlist search written
// with NumPy (thumbnail scores of every donor, the kshort best scored again
// at full resolution, the K best of similar aperture), on the same bank and
// frame, in the same program (NumPy through an embedded interpreter). The
// pass runs on 1 thread (the row to compare: NumPy runs on one) and on the
// pool's 4.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "bench/check.h"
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

bool sameDonors(benchmark::State& state);

void retrieveOnce(benchmark::State& state) {
    if (!sameDonors(state)) return;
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

// The same two-stage search in NumPy, vectorised over donors: every donor's
// fp16 thumbnail score, a stable sort, the kshort best scored again at full
// resolution in the same fp16 steps, then the K best among donors of similar
// aperture. Sums run in NumPy's own order; the check compares the donors
// chosen, which is what the search returns.
const char* kNumpy = R"(
import numpy as np
levels = (np.arange(256, dtype=np.float32) / np.float32(255)).astype(np.float16).astype(np.float32)

def h(x):
    return x.astype(np.float16).astype(np.float32)

def shortlist(thumbs, qthumb, qtw, tsum, placed, query, weights, wsum, aperture, kshort, cut, K, tol):
    # thumbs: n x 3 x T donor thumbnails; qthumb: 3 x T and qtw: T, the
    # frame's (fp16 bit patterns); placed: n x H x W x 3 donor bytes at their window
    # positions; query: H x W x 3 frame bytes; weights: H x W float32.
    d = h(np.abs(thumbs.view(np.float16).astype(np.float32) - qthumb.view(np.float16).astype(np.float32)[None]))
    m = h(((d[:, 0] + d[:, 1]) + d[:, 2]) / np.float32(3))
    s1 = h(h(m * qtw.view(np.float16).astype(np.float32)[None]).sum(axis=1, dtype=np.float32)) / np.float32(tsum)
    order = np.argsort(s1, kind="stable")[:kshort]
    d = h(np.abs(levels[placed[order]] - levels[query][None]))
    p = ((d[..., 0] + d[..., 1]) + d[..., 2]) / np.float32(3)
    s2 = (h(p) * weights[None]).reshape(len(order), -1).sum(axis=1, dtype=np.float32) / np.float32(wsum)
    ranked = order[np.argsort(s2, kind="stable")]
    best = ranked[0]
    near = max(1e-6, aperture[best]) * tol
    chosen = [int(c) for c in ranked[:cut] if near >= abs(aperture[c] - aperture[best])][:K] or [int(best)]
    return chosen + [chosen[-1]] * (K - len(chosen))
)";

// The search's inputs as NumPy arrays, prepared once outside the timing: the
// donors' thumbnails and placed bytes, the frame's query and the bank's
// apertures.
struct NumpySide {
    py::object shortlist;
    py::tuple args;

    NumpySide() {
        Rig& r = rig();
        const GeometryStamp& s = r.bank.stamp;
        zo::tessera::Query q;
        TeethPassAccess::buildQuery(r.pass, r.frame.rgb.data(), r.frame.mask.data(), 1, 0, q);
        const int H = s.window_h, W = s.window_w;
        const size_t T = size_t(TeethPassAccess::thumbH(r.pass)) * TeethPassAccess::thumbW(r.pass);
        py::array_t<uint16_t> thumbs({size_t(kDonors), size_t(3), T}), qthumb({size_t(3), T}), qtw(T);
        std::copy_n(TeethPassAccess::thumbIndex(r.pass).data(), size_t(kDonors) * 3 * T, thumbs.mutable_data());
        std::copy_n(q.thumb.data(), 3 * T, qthumb.mutable_data());
        std::copy_n(q.thumbWeights.data(), T, qtw.mutable_data());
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
        py::array_t<double> aperture(r.bank.aperture.size(), r.bank.aperture.data());
        const zo::tessera::HeadConfig& c = TeethPassAccess::config(r.pass);
        args = py::make_tuple(thumbs, qthumb, qtw, q.thumbWeightSum, placed, query, weights, q.weightSum, aperture,
                              c.kshort, c.cut, c.K, c.aperture_tol);
        py::dict scope;
        py::exec(kNumpy, scope);
        shortlist = scope["shortlist"];
    }
    std::vector<int32_t> operator()() const { return shortlist(*args).cast<std::vector<int32_t>>(); }
};

// Kept until the process ends: its Python objects must not outlive the
// interpreter, which main closes after the benchmarks.
NumpySide& numpySide() {
    static NumpySide* side = new NumpySide;
    return *side;
}

// Checked before timing: the pass and the NumPy search choose the same donors
// in the same order.
bool sameDonors(benchmark::State& state) {
    Rig& r = rig();
    const std::vector<int32_t> ours = TeethPassAccess::retrieve(r.pass, r.frame.rgb.data(), r.frame.mask.data(), 1, 0);
    const std::vector<int32_t> theirs = numpySide()();
    if (ours.size() != theirs.size()) {
        state.SkipWithError("output differs: the pass and NumPy choose different numbers of donors");
        return false;
    }
    return zobench::sameOutput(state, ours.data(), theirs.data(), ours.size(), "donors chosen against NumPy's");
}

void NumpyShortlist(benchmark::State& state) {
    if (!sameDonors(state)) return;
    const NumpySide& side = numpySide();
    for (auto _ : state) benchmark::DoNotOptimize(side());
}

}  // namespace

BENCHMARK(Retrieve_1Thread)->Unit(benchmark::kMicrosecond);
BENCHMARK(Retrieve_4Threads)->Unit(benchmark::kMicrosecond);
BENCHMARK(NumpyShortlist)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    py::scoped_interpreter python;
    py::module_::import("sys").attr("path").attr("insert")(0, ZO_VENV_SITE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
