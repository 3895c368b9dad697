// The lip mask of one frame on a 512 crop: LipMap::renderMask (contour, fill
// and chamfer feather inside the contour's box) against the same mask built
// with OpenCV: fillPoly of the rounded contour, distanceTransform with the
// 3x3 L2 mask (the same 0.955 / 1.3693 steps) and the smoothstep with array
// operations, once over the whole canvas (what a caller writes first) and
// once inside the same box. Single-threaded on both sides. The counter
// max_diff is the largest difference between the engine's mask and OpenCV's.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/check.h"
#include "zo/render/lip_map.h"

namespace {

constexpr int kCanvas = 512;
constexpr float kFeather = 6.0f;
constexpr int kVerts = 24;

struct Scene {
    std::unique_ptr<zo::LipMap> map;
    std::vector<float> kp;
    Scene() {
        // An ellipse-like lip outline on the default anchors 17..20, a mouth
        // about 160 x 70 px in the lower middle of the crop.
        std::string canon = "[";
        for (int i = 0; i < kVerts; ++i) {
            const double a = 2.0 * M_PI * i / kVerts;
            canon += (i ? ",[" : "[") + std::to_string(std::cos(a)) + "," +
                     std::to_string(std::sin(a) * (1.0 + 0.25 * std::cos(2 * a))) + "]";
        }
        const std::string text = "{\"format\": \"lip-template-v1\", \"canvas\": 512, \"feather_px\": " +
                                 std::to_string(kFeather) + ", \"u_canon\": " + canon + "]}";
        zo::LipMap::load(map, text, kCanvas);
        kp.assign(63, 0.0f);
        const float pts[4][2] = {{-0.31f, 0.42f}, {0.31f, 0.42f}, {0.0f, 0.3f}, {0.0f, 0.57f}};
        for (int j = 0; j < 4; ++j) {
            kp[3 * (17 + j)] = pts[j][0];
            kp[3 * (17 + j) + 1] = pts[j][1];
        }
    }
};

const Scene& scene() {
    static const Scene s;
    return s;
}

// OpenCV's mask of the contour inside `roi` (the whole canvas or the box);
// `out` is the canvas x canvas float mask.
void openCvMask(const std::vector<cv::Point>& poly, const cv::Rect& roi, cv::Mat& raster, cv::Mat& dist, cv::Mat& v,
                cv::Mat& s, cv::Mat& out) {
    raster.create(roi.height, roi.width, CV_8UC1);
    raster.setTo(255);
    std::vector<cv::Point> shifted(poly.size());
    for (size_t i = 0; i < poly.size(); ++i) shifted[i] = poly[i] - roi.tl();
    const cv::Point* p = shifted.data();
    const int n = static_cast<int>(shifted.size());
    cv::fillPoly(raster, &p, &n, 1, cv::Scalar(0), cv::LINE_8);
    cv::distanceTransform(raster, dist, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
    // smoothstep(1 - d / feather), 0 where that is not above 0
    dist.convertTo(v, CV_32F, -1.0 / kFeather, 1.0);
    cv::threshold(v, s, 1.0, 1.0, cv::THRESH_TRUNC);
    cv::max(s, 0.0, s);
    cv::Mat t = 3.0 - 2.0 * s;
    cv::multiply(s, s, v);
    out.setTo(0);
    cv::multiply(v, t, out(roi));
}

std::vector<cv::Point> contourPoints(std::vector<double>& verts) {
    const Scene& sc = scene();
    verts.resize(2 * kVerts);
    sc.map->contour(sc.kp.data(), verts.data());
    std::vector<cv::Point> poly;
    for (int i = 0; i < kVerts; ++i)
        poly.emplace_back(static_cast<int>(std::nearbyint(verts[2 * i])),
                          static_cast<int>(std::nearbyint(verts[2 * i + 1])));
    return poly;
}

cv::Rect contourRoi(const std::vector<cv::Point>& poly) {
    const int g = static_cast<int>(std::ceil(kFeather)) + 2;
    cv::Rect r = cv::boundingRect(poly);
    r = cv::Rect(r.x - g, r.y - g, r.width + 2 * g + 1, r.height + 2 * g + 1);
    return r & cv::Rect(0, 0, kCanvas, kCanvas);
}

void BM_RenderMask(benchmark::State& state) {
    Scene sc;
    std::vector<float> mask(kCanvas * kCanvas);
    for (auto _ : state) {
        sc.map->renderMask(sc.kp.data(), mask.data());
        benchmark::DoNotOptimize(mask.data());
    }
}

constexpr double kMaxDiff = 1e-4;

void BM_OpenCvMask(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<double> verts;
    const std::vector<cv::Point> poly = contourPoints(verts);
    const cv::Rect roi = state.range(0) ? contourRoi(poly) : cv::Rect(0, 0, kCanvas, kCanvas);
    cv::Mat raster, dist, v, s, out(kCanvas, kCanvas, CV_32F);
    // Checked before timing: the same fill and chamfer steps, the smoothstep
    // evaluated in another order (measured within 5e-6): allowed kMaxDiff on
    // a mask of 0..1.
    openCvMask(poly, roi, raster, dist, v, s, out);
    Scene sc;
    std::vector<float> ours(kCanvas * kCanvas);
    sc.map->renderMask(sc.kp.data(), ours.data());
    if (!zobench::closeOutput(state, ours.data(), out.ptr<float>(), ours.size(), kMaxDiff, kMaxDiff,
                              "mask against OpenCV's"))
        return;
    for (auto _ : state) {
        openCvMask(poly, roi, raster, dist, v, s, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(state.range(0) ? "contour box" : "whole canvas");
}

// What both sides pay for the canvas-sized output: clearing it.
void BM_CanvasClear(benchmark::State& state) {
    std::vector<float> mask(kCanvas * kCanvas);
    for (auto _ : state) {
        std::fill(mask.begin(), mask.end(), 0.0f);
        benchmark::DoNotOptimize(mask.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_CanvasClear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderMask)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvMask)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
