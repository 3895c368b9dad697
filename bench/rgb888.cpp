// The RGB888 row kernel of the render host over one whole 720 x 416 frame,
// every compiled SIMD copy beside the one-value-at-a-time form, with and
// without a colour table. bench/tflhost_render.py times the same conversion
// against NumPy on the copy this machine dispatches to; these rows give the
// other copies' cost on the same machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/check.h"
#include "zo/simd/rgb888.h"
#include "zo/simd/targets.h"

namespace {

using zo::simd::Rgb888Kernels;

constexpr int kH = 720, kW = 416;
constexpr size_t kPlane = size_t(kH) * kW;

struct Frame {
    std::vector<float> values, work;
    std::vector<uint8_t> table, out;
    Frame() : values(3 * kPlane), work(3 * kPlane), table(768), out(3 * kPlane) {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-0.1f, 1.1f);
        for (float& v : values) v = u(rng);
        for (size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(255 - i % 256);
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

// The frame through kernel k (from the same values each time).
std::vector<uint8_t> convert(const Rgb888Kernels& k, bool lut) {
    Frame& f = frame();
    std::vector<float> work = f.values;
    std::vector<uint8_t> out(3 * kPlane);
    for (int y = 0; y < kH; ++y) {
        float* r = work.data() + size_t(y) * kW;
        k.row(r, r + kPlane, r + 2 * kPlane, lut ? f.table.data() : nullptr, out.data() + 3 * size_t(y) * kW, kW);
    }
    return out;
}

void registerRows(const Rgb888Kernels& k) {
    for (bool lut : {false, true}) {
        const std::string name = std::string("Rgb888Frame/") + k.target + (lut ? "/table" : "/plain");
        benchmark::RegisterBenchmark(name.c_str(), [k, lut](benchmark::State& st) {
            // Checked before timing: every copy writes the scalar form's bytes.
            const std::vector<uint8_t> ours = convert(k, lut), scalar = convert(zo::simd::rgb888KernelsScalar(), lut);
            if (!zobench::sameOutput(st, ours.data(), scalar.data(), ours.size(), "against the scalar form")) return;
            Frame& f = frame();
            for (auto _ : st) {
                // The kernel scales its input in place: every pass starts from
                // the same values, copied outside the timing.
                st.PauseTiming();
                std::memcpy(f.work.data(), f.values.data(), f.values.size() * sizeof(float));
                st.ResumeTiming();
                for (int y = 0; y < kH; ++y) {
                    float* r = f.work.data() + size_t(y) * kW;
                    k.row(r, r + kPlane, r + 2 * kPlane, lut ? f.table.data() : nullptr, f.out.data() + 3 * size_t(y) * kW,
                          kW);
                }
                benchmark::ClobberMemory();
            }
        })->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerRows(zo::simd::rgb888KernelsScalar());
    for (int64_t t : zo::simd::supportedTargets()) {
        const Rgb888Kernels k = zo::simd::rgb888KernelsFor(t);
        if (k.row) registerRows(k);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
