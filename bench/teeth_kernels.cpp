// Teeth-pass row kernels: every compiled SIMD copy against the scalar loop
// (one element at a time, the same arithmetic), 4096 elements a call.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "zo/bundle/half.h"
#include "zo/simd/targets.h"
#include "zo/simd/teeth_kernels.h"

namespace {

using zo::simd::TeethKernels;

// Elements per kernel call; the half, RGB and byte buffers hold 3 x kN, one entry per channel.
constexpr uint64_t kN = 4096;

struct Data {
    std::vector<float> f, w, outF;
    std::vector<uint16_t> a, b, hw, outH;
    std::vector<uint8_t> rgb, bytes;
    Data() : f(kN), w(kN), outF(kN), a(3 * kN), b(3 * kN), hw(kN), outH(3 * kN), rgb(3 * kN), bytes(3 * kN) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (uint64_t i = 0; i < kN; ++i) {
            // f spans -0.1 to 1.1, so narrowing and byte conversion also see values outside [0,
            // 1].
            f[i] = u(rng) * 1.2f - 0.1f;
            w[i] = u(rng);
            hw[i] = zo::floatToHalf(u(rng));
        }
        for (auto& x : a) x = zo::floatToHalf(u(rng));
        for (auto& x : b) x = zo::floatToHalf(u(rng));
        for (auto& x : rgb) x = uint8_t(rng());
    }
};

Data& data() {
    static Data d;
    return d;
}

void registerAll(const TeethKernels& k) {
    const std::string t = k.target;
    Data& d = data();
    // Each body is registered as "name/target". The kernels are captured by value and the data by
    // reference, so every target reads the same static inputs.
    auto add = [&](const char* name, auto body) {
        benchmark::RegisterBenchmark((std::string(name) + "/" + t).c_str(), [body](benchmark::State& st) {
            for (auto _ : st) body();
            // Items are iterations x kN, so the reported rate is elements per second.
            st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kN));
        });
    };
    // ClobberMemory keeps the stores of the writing kernels; halfPatchScore's result is kept by
    // DoNotOptimize instead.
    add("narrowToHalf", [k, &d] { k.narrowToHalf(d.f.data(), d.outH.data(), kN); benchmark::ClobberMemory(); });
    add("widenHalf", [k, &d] { k.widenHalf(d.hw.data(), d.outF.data(), kN); benchmark::ClobberMemory(); });
    add("narrowToHalfScaled",
        [k, &d] { k.narrowToHalfScaled(d.f.data(), d.w.data(), d.outF.data(), kN); benchmark::ClobberMemory(); });
    add("rgbBytesToHalfPlanes",
        [k, &d] { k.rgbBytesToHalfPlanes(d.rgb.data(), d.outH.data(), kN, kN); benchmark::ClobberMemory(); });
    add("planeToInterleavedBytes",
        [k, &d] { k.planeToInterleavedBytes(d.f.data(), d.bytes.data(), kN); benchmark::ClobberMemory(); });
    add("halfPatchScore", [k, &d] { benchmark::DoNotOptimize(k.halfPatchScore(d.a.data(), d.b.data(), d.hw.data(), kN)); });
}

}  // namespace

int main(int argc, char** argv) {
    // The scalar loop is registered first, then each supported target; a target table whose
    // narrowToHalf is empty is not registered.
    registerAll(zo::simd::teethKernelsScalar());
    for (int64_t t : zo::simd::supportedTargets()) {
        const TeethKernels k = zo::simd::teethKernelsFor(t);
        if (k.narrowToHalf) registerAll(k);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
