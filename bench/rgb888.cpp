// The RGB888 row kernel of the render host over one whole 720 x 416 frame,
// every compiled SIMD copy beside the one-value-at-a-time form: without a
// colour table ("plain"), with a table that is an integer formula per channel
// ("formula": gain and bias, which some copies compute instead of looking
// up), and with one that is not ("table": a gamma-like curve).
// bench/tflhost_render.py times the same conversion against NumPy, on the
// copy this machine dispatches to and on AVX2.
#include <benchmark/benchmark.h>

#include <cmath>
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

enum class Lut { plain, formula, table };
constexpr const char* kLutName[] = {"plain", "formula", "table"};

struct Frame {
    std::vector<float> values, work;
    std::vector<uint8_t> formula, curve, out;
    zo::simd::Rgb888Table formulaTable, curveTable;
    Frame() : values(3 * kPlane), work(3 * kPlane), formula(768), curve(768), out(3 * kPlane) {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-0.1f, 1.1f);
        for (float& v : values) v = u(rng);
        const float gain[] = {1.1f, 0.92f, 0.8f}, bias[] = {-12.5f, 8.0f, 20.0f};
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) {
                const float s = static_cast<float>(v) * gain[c] + bias[c];
                formula[256 * c + v] = static_cast<uint8_t>(s < 0.0f ? 0.0f : (s > 255.0f ? 255.0f : s));
                curve[256 * c + v] = static_cast<uint8_t>(255.0 * std::pow(v / 255.0, 0.6 + 0.15 * c) + 0.5);
            }
        formulaTable = zo::simd::rgb888Table(formula.data());
        curveTable = zo::simd::rgb888Table(curve.data());
    }
    const zo::simd::Rgb888Table* table(Lut lut) const {
        return lut == Lut::formula ? &formulaTable : lut == Lut::table ? &curveTable : nullptr;
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

// The frame through kernel k (from the same values each time).
std::vector<uint8_t> convert(const Rgb888Kernels& k, Lut lut) {
    Frame& f = frame();
    std::vector<float> work = f.values;
    std::vector<uint8_t> out(3 * kPlane);
    for (int y = 0; y < kH; ++y) {
        float* r = work.data() + size_t(y) * kW;
        k.row(r, r + kPlane, r + 2 * kPlane, f.table(lut), out.data() + 3 * size_t(y) * kW, kW);
    }
    return out;
}

void registerRows(const Rgb888Kernels& k) {
    for (Lut lut : {Lut::plain, Lut::formula, Lut::table}) {
        const std::string name = std::string("Rgb888Frame/") + k.target + "/" + kLutName[int(lut)];
        benchmark::RegisterBenchmark(name.c_str(), [k, lut](benchmark::State& st) {
            // Checked before timing: every copy writes the scalar form's bytes.
            const std::vector<uint8_t> ours = convert(k, lut), scalar = convert(zo::simd::rgb888KernelsScalar(), lut);
            if (!zobench::sameOutput(st, ours.data(), scalar.data(), ours.size(), "against the scalar form")) return;
            Frame& f = frame();
            const zo::simd::Rgb888Table* table = f.table(lut);
            for (int c = 0; table && c < 3; ++c)
                if (table->channel[c].exact != (lut == Lut::formula)) {
                    st.SkipWithError("the formula table's channels must be found as formulas, the curve's not");
                    return;
                }
            for (auto _ : st) {
                // The kernel scales its input in place: every pass starts from
                // the same values, copied outside the timing.
                st.PauseTiming();
                std::memcpy(f.work.data(), f.values.data(), f.values.size() * sizeof(float));
                st.ResumeTiming();
                for (int y = 0; y < kH; ++y) {
                    float* r = f.work.data() + size_t(y) * kW;
                    k.row(r, r + kPlane, r + 2 * kPlane, table, f.out.data() + 3 * size_t(y) * kW, kW);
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
