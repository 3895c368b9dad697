// A full paste (scale, unsharp mask, Lanczos composite through the paste
// mask) of a 512 crop into a 1920x1080 and a 512x512 frame, against the same
// work done with OpenCV: Gaussian unsharp mask, Lanczos warpAffine of the
// sharpened crop and bilinear warpAffine of the mask into the footprint box,
// and a mask blend.
//
// Every paste row runs on 1 thread and on the engine's worker count T
// (ZO_CORE_THREADS, 4 by default; the second argument): the compositor's
// pool is capped at that many workers and OpenCV gets cv::setNumThreads of
// the same count. BM_PasteStream is the roofline reference at the same
// counts: the bytes a paste cannot avoid moving (the three crop planes and
// the mask read, the frame's footprint box read and written) streamed by a
// plain parallel loop on the same pool. The ratio table sets the paste's
// T/1 scaling beside the stream's and gives the paste's share of the
// stream's bandwidth.
// BM_RowKernel times the Lanczos row kernel alone on each SIMD target, in its
// per-pixel form over interleaved pixels (second argument 0) and the
// compositor's form over column-major planes (1).
#include <benchmark/benchmark.h>

#include <hwy/targets.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/check.h"
#include "bench/roofline.h"
#include "zo/bundle/pool.h"
#include "zo/render/paste.h"
#include "zo/simd/paste_row.h"
#include "zo/simd/targets.h"

namespace {

constexpr int kSide = 512;
const zo::PasteParams kParams{1.3f, 2.0f, 13};

// A smooth face-like crop with fine noise, values 0..1, planar RGB.
std::vector<float> makeCrop() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    std::vector<float> crop(3 * kSide * kSide);
    for (int ch = 0; ch < 3; ++ch)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const float v = 0.5f + 0.3f * std::sin(x * 0.031f + ch) * std::cos(y * 0.017f) + noise(rng);
                crop[(ch * kSide + y) * kSide + x] = std::fmin(std::fmax(v, 0.0f), 1.0f);
            }
    return crop;
}

// Soft ellipse: 255 inside, falling to 0 over the outer band.
std::vector<uint8_t> makeMask() {
    std::vector<uint8_t> mask(kSide * kSide);
    const double c = (kSide - 1) / 2.0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const double r = std::hypot((x - c) / (0.46 * kSide), (y - c) / (0.5 * kSide));
            mask[y * kSide + x] = static_cast<uint8_t>(std::lround(255 * std::fmin(std::fmax((1.0 - r) * 5, 0.0), 1.0)));
        }
    return mask;
}

struct Frame {
    int width, height;
    float m[6];  // crop -> frame
};

// Frame 0: 1920x1080, the crop scaled 0.9, turned 0.08 rad; frame 1: 512x512,
// turned 0.03 rad at scale 1 with a fractional offset.
Frame frameCase(int which) {
    const double angle = which == 0 ? 0.08 : 0.03, zoom = which == 0 ? 0.9 : 1.0;
    const int w = which == 0 ? 1920 : 512, h = which == 0 ? 1080 : 512;
    const double cx = which == 0 ? 960.3 : 255.6, cy = which == 0 ? 480.7 : 256.2, half = (kSide - 1) / 2.0;
    const double ca = zoom * std::cos(angle), sa = zoom * std::sin(angle);
    Frame f{w, h, {}};
    const double m[6] = {ca, -sa, cx - ca * half + sa * half, sa, ca, cy - sa * half - ca * half};
    for (int i = 0; i < 6; ++i) f.m[i] = static_cast<float>(m[i]);
    return f;
}

std::vector<uint8_t> driverFrame(const Frame& f) {
    std::vector<uint8_t> px(static_cast<size_t>(f.width) * f.height * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    return px;
}

void label(benchmark::State& state, const Frame& f, int threads) {
    state.SetLabel(std::to_string(f.width) + "x" + std::to_string(f.height) + " threads=" + std::to_string(threads));
}

// The frame's footprint box, as the compositor finds it: the crop's corners
// widened by the filter's reach, mapped into the frame and clipped to it.
cv::Rect footprint(const Frame& f) {
    std::vector<cv::Point2f> corners;
    for (float y : {-4.0f, kSide + 3.0f})
        for (float x : {-4.0f, kSide + 3.0f})
            corners.emplace_back(f.m[0] * x + f.m[1] * y + f.m[2], f.m[3] * x + f.m[4] * y + f.m[5]);
    return cv::boundingRect(corners) & cv::Rect(0, 0, f.width, f.height);
}

// What a user would write with OpenCV for the same paste.
struct OpenCvPaste {
    const Frame& f;
    std::vector<float> crop = makeCrop();
    std::vector<uint8_t> maskBytes = makeMask();
    cv::Mat mask{kSide, kSide, CV_8UC1, maskBytes.data()};
    cv::Rect box;
    cv::Mat toBox;
    cv::Mat merged, img, blur, sharp, sharp8, warped, maskWarped, alpha, beta;

    explicit OpenCvPaste(const Frame& frame) : f(frame) {
        box = footprint(f);
        toBox = (cv::Mat_<double>(2, 3) << f.m[0], f.m[1], f.m[2] - box.x, f.m[3], f.m[4], f.m[5] - box.y);
    }
    void operator()(uint8_t* frameBytes) {
        cv::Mat frame(f.height, f.width, CV_8UC3, frameBytes);
        std::vector<cv::Mat> planes;
        for (int ch = 0; ch < 3; ++ch) planes.emplace_back(kSide, kSide, CV_32F, crop.data() + ch * kSide * kSide);
        cv::merge(planes, merged);
        merged.convertTo(img, CV_32F, 255.0);
        cv::GaussianBlur(img, blur, cv::Size(kParams.ksize, kParams.ksize), kParams.sigma, kParams.sigma,
                         cv::BORDER_REFLECT_101);
        cv::addWeighted(img, 1.0 + kParams.amount, blur, -kParams.amount, 0.0, sharp);
        sharp.convertTo(sharp8, CV_8UC3);
        cv::warpAffine(sharp8, warped, toBox, box.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
        cv::warpAffine(mask, maskWarped, toBox, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        maskWarped.convertTo(alpha, CV_32F, 1.0 / 255.0);
        cv::subtract(cv::Scalar::all(1.0), alpha, beta);
        cv::Mat roi = frame(box);
        cv::blendLinear(warped, roi, alpha, beta, roi);
    }
};

// Both sides paste once onto fresh copies of the driver frame before either
// is timed. OpenCV cannot compute the compositor's formula: its unsharp mask
// rounds the sharpened crop to bytes before the warp, its Lanczos kernel has
// 8 x 8 taps against the compositor's own table, and it resamples the mask on
// its own 5-bit grid. The frames agree to within 2 levels (a mean of 0.04 over
// the 1920x1080 frame, 0.37 over the 512x512 one, which the paste covers);
// the check allows 3 and a mean of 0.5, which a misplaced, missing or wrongly
// blended paste exceeds many times over.
bool samePaste(benchmark::State& state, const Frame& f) {
    std::vector<uint8_t> ours = driverFrame(f), theirs = ours;
    zo::Paste paste(makeMask(), kSide, kParams);
    const std::vector<float> crop = makeCrop();
    paste.apply(crop.data(), 255.0f, f.m, ours.data(), f.width, f.height);
    OpenCvPaste cvPaste(f);
    cvPaste(theirs.data());
    return zobench::closeOutput(state, ours.data(), theirs.data(), ours.size(), 3.0, 0.5, "paste against OpenCV");
}

void BM_ZoPaste(benchmark::State& state) {
    const Frame f = frameCase(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    if (!samePaste(state, f)) return;
    const std::vector<float> crop = makeCrop();
    std::vector<uint8_t> frame = driverFrame(f);
    zo::Paste paste(makeMask(), kSide, kParams);
    zo::pool::setThreadWorkers(threads);
    for (auto _ : state) {
        paste.apply(crop.data(), 255.0f, f.m, frame.data(), f.width, f.height);
        benchmark::ClobberMemory();
    }
    zo::pool::setThreadWorkers(0);
    label(state, f, threads);
}

void BM_OpenCvPaste(benchmark::State& state) {
    const Frame f = frameCase(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    if (!samePaste(state, f)) return;
    std::vector<uint8_t> frame = driverFrame(f);
    OpenCvPaste cvPaste(f);
    cv::setNumThreads(threads);
    for (auto _ : state) {
        cvPaste(frame.data());
        benchmark::ClobberMemory();
    }
    label(state, f, threads);
}

// A paste's unavoidable traffic, streamed on the given number of workers.
void BM_PasteStream(benchmark::State& state) {
    const Frame f = frameCase(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    const std::vector<float> crop = makeCrop();
    const std::vector<uint8_t> mask = makeMask();
    const cv::Rect box = footprint(f);
    // The box's rows of the frame, packed: the same bytes read and written.
    std::vector<uint8_t> boxBytes(static_cast<size_t>(box.width) * box.height * 3, 7);
    const std::vector<zobench::TrafficPass> passes = {
        {{{crop.data(), crop.size() * sizeof(float)}, {mask.data(), mask.size()}, {boxBytes.data(), boxBytes.size()}},
         {{boxBytes.data(), boxBytes.size()}}},
    };
    zo::pool::setThreadWorkers(threads);
    uint64_t folded = zobench::streamTraffic(passes);
    for (auto _ : state) folded ^= zobench::streamTraffic(passes);
    zo::pool::setThreadWorkers(0);
    benchmark::DoNotOptimize(folded);
    state.SetLabel("roofline: the paste's traffic streamed, threads=" + std::to_string(threads));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zobench::trafficBytes(passes)));
}

// Both frame cases at 1 thread and at the engine's worker count.
void frameAndThreads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"frame", "threads"});
    for (int frame : {0, 1}) {
        b->Args({frame, 1});
        if (zo::pool::coreThreads() > 1) b->Args({frame, zo::pool::coreThreads()});
    }
}

// The row kernel alone, over every row of the 1920x1080 case's box, on the
// SIMD target given by the first argument's index into supportedTargets().
void BM_RowKernel(benchmark::State& state) {
    const std::vector<int64_t> targets = zo::simd::supportedTargets();
    if (static_cast<size_t>(state.range(0)) >= targets.size()) {
        state.SkipWithError("skipped: target not supported here");
        return;
    }
    hwy::SetSupportedTargetsForTest(targets[state.range(0)]);
    const Frame f = frameCase(0);
    std::vector<float> rgba(4 * kSide * kSide);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 0.0f : static_cast<float>((i * 37) % 256);
    const bool columns = state.range(1) == 1;
    const size_t colStride = zo::simd::pasteColumnStride(kSide), planeFloats = zo::simd::pasteColumnPlaneFloats(kSide);
    std::vector<float> cols(3 * planeFloats, 0.0f);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int ch = 0; ch < 3; ++ch)
                cols[ch * planeFloats + (x + zo::simd::kPasteColumnPad) * colStride + y + zo::simd::kPasteColumnPad] =
                    rgba[(static_cast<size_t>(y) * kSide + x) * 4 + ch];
    const std::vector<uint8_t> mask = makeMask();
    const std::vector<uint8_t> maskPad = zo::simd::pasteMaskPadded(mask.data(), kSide);
    const std::vector<float> lanczos = zo::pasteLanczosTable(), bilinear = zo::pasteBilinearTable();
    std::vector<uint8_t> frame = driverFrame(f);
    // Inverse mapping and fixed-point tables as the compositor builds them.
    const double det = static_cast<double>(f.m[0]) * f.m[4] - static_cast<double>(f.m[1]) * f.m[3];
    const double a = f.m[4] / det, b = -f.m[1] / det, c = -f.m[3] / det, d = f.m[0] / det;
    const double tx = -(a * f.m[2] + b * f.m[5]), ty = -(c * f.m[2] + d * f.m[5]);
    const int x0 = 700, x1 = 1220, y0 = 220, y1 = 740;
    std::vector<int32_t> colX, colY;
    for (int X = x0; X <= x1; ++X) {
        colX.push_back(static_cast<int32_t>(std::nearbyint(a * X * 1024)));
        colY.push_back(static_cast<int32_t>(std::nearbyint(c * X * 1024)));
    }
    const auto offsets = [&](int Y, int32_t& rowX, int32_t& rowY) {
        rowX = static_cast<int32_t>(std::nearbyint((b * Y + tx) * 1024)) + 16;
        rowY = static_cast<int32_t>(std::nearbyint((d * Y + ty) * 1024)) + 16;
    };
    for (auto _ : state) {
        if (columns) {
            // Two rows a call, as the compositor deals them out.
            for (int Y = y0; Y <= y1; Y += 2) {
                const int32_t rows = std::min(2, y1 - Y + 1);
                int32_t rowX[2], rowY[2];
                uint8_t* frameRows[2];
                for (int32_t r = 0; r < rows; ++r) {
                    offsets(Y + r, rowX[r], rowY[r]);
                    frameRows[r] = frame.data() + static_cast<size_t>(Y + r) * f.width * 3;
                }
                zo::simd::compositeTailRowsColumns(cols.data(), kSide, maskPad.data(), lanczos.data(), colX.data(),
                                                   colY.data(), rowX, rowY, rows, x0, x1, frameRows);
            }
        } else {
            for (int Y = y0; Y <= y1; ++Y) {
                int32_t rowX, rowY;
                offsets(Y, rowX, rowY);
                zo::simd::compositeTailRow(rgba.data(), kSide, mask.data(), lanczos.data(), bilinear.data(),
                                           colX.data(), colY.data(), rowX, rowY, x0, x1,
                                           frame.data() + static_cast<size_t>(Y) * f.width * 3);
            }
        }
    }
    state.SetLabel(std::string(zo::simd::compositeTailRowTarget()) + (columns ? " columns" : " pixels"));
    state.SetItemsProcessed(state.iterations() * (x1 - x0 + 1) * (y1 - y0 + 1));
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace

// Wall time per paste; with --benchmark_repetitions the fastest run is
// reported as well (the machine may be shared).
static double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_ZoPaste)->Apply(frameAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_RowKernel)->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvPaste)
    ->Apply(frameAndThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_PasteStream)
    ->Apply(frameAndThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
