// Log-mel front end of the audio-to-motion model, eight frames at once (one
// AVX2 lane each); logmel_lanes.h holds the computation, logmel_avx512.cpp
// its sixteen-lane form, which blocks take where the processor has AVX-512.
#include <immintrin.h>

#include "zo/audio/logmel_lanes.h"

namespace zo::motion {

void logLanes(const float* x, float* y) { _mm256_storeu_ps(y, logLanesOf<V8>(_mm256_loadu_ps(x))); }

FftPlan::FftPlan() : cosT(kFftSize / 2), sinT(kFftSize / 2) {
    for (int i = 0; i < kFftSize / 2; ++i) {
        const float theta = static_cast<float>(i) * -6.2831855f / static_cast<float>(kFftSize);
        cosT[i] = std::cos(theta);
        sinT[i] = std::sin(theta);
    }
}

MelBank::MelBank(const float* binmat)
    : weights(binmat, binmat + kFftBins * kMelBands), first(kMelBands, 0), end(kMelBands, 0) {
    for (int m = 0; m < kMelBands; ++m) {
        for (int k = 0; k < kFftBins; ++k) {
            if (weights[k * kMelBands + m] == 0.0f) continue;
            if (end[m] == 0) first[m] = k;
            end[m] = k + 1;
        }
    }
}

void logMelBlock8(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                  float* out) {
    Scratch<V8>& sc = scratch<V8>();
    padBlock(window, sc.padded);
    for (int t0 = 0; t0 < kMelFrames; t0 += V8::kLanes)
        transformGroup<V8>(sc.padded, t0, std::min(V8::kLanes, kMelFrames - t0), stftWindow, bank, plan, sc.re, sc.im,
                           sc.mag, out);
}

void logMelBlock(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                 float* out) {
    static const bool wide = __builtin_cpu_supports("avx512f") != 0;
    if (wide)
        logMelBlock16(window, stftWindow, bank, plan, out);
    else
        logMelBlock8(window, stftWindow, bank, plan, out);
}

}  // namespace zo::motion
