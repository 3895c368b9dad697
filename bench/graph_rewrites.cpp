// The director's load-time node rewrites on a director-sized model (about
// 2,000 nodes and 15 MB of weights), against copying the model bytes once,
// the least any rewrite that builds a new buffer costs.
//
// Large buffers are kept on the heap (mallopt below) so that the numbers are
// the passes' own work: with the allocator's defaults each run maps its new
// buffers afresh and the first-touch page faults of about 30 MB (roughly
// 20 ms here) dominate, as they do once per director load.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "zo/graph/blend_gemm.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"
#include "zo/graph/onnx_wire.h"

namespace {

using zo::Bytes;

const Bytes& directorModel() {
    static const Bytes model = [] {
        Bytes graph, attrs;
        const int64_t k3[2] = {3, 3}, pads[4] = {1, 1, 1, 1};
        zo::writeIntsAttribute(attrs, "kernel_shape", k3, 2);
        zo::writeIntsAttribute(attrs, "pads", pads, 4);
        std::string prev = "X";
        const std::vector<float> weights(64 * 64 * 9, 0.01f);
        for (int i = 0; i < 2000; ++i) {
            const std::string out = "t" + std::to_string(i), w = "w" + std::to_string(i);
            if (i % 100 == 50) {
                Bytes gs;
                zo::writeStringAttribute(gs, "mode", "bilinear");
                zo::writeStringAttribute(gs, "padding_mode", "border");
                zo::writeNode(graph, "GridSample", {prev, "grid"}, out, "/gs" + std::to_string(i), gs);
            } else {
                zo::writeNode(graph, "Conv", {prev, w}, out, "/conv" + std::to_string(i), attrs);
                if (i % 20 == 0)  // about 15 MB of raw weights in 100 initializers
                    zo::writeInitializer(graph, w, 1, {64, 64, 3, 3}, weights.data(), weights.size() * 4);
            }
            prev = out;
        }
        zo::writeNode(graph, "MatMul", {prev, "B"}, "blend", "/s2/blend", {});
        const float scales[4] = {1, 1, 2, 2};
        zo::writeInitializer(graph, "scales", 1, {4}, scales, sizeof scales);
        Bytes resize;
        zo::writeStringAttribute(resize, "mode", "cubic");
        zo::writeStringAttribute(resize, "coordinate_transformation_mode", "half_pixel");
        zo::writeNode(graph, "Resize", {"blend", "", "scales"}, "up", "/head/Resize", resize);
        zo::writeNode(graph, "Conv", {"up", "hw"}, "Y", "/head/Conv", attrs);
        zo::writeInitializer(graph, "hw", 1, {3, 64, 3, 3}, weights.data(), 3 * 64 * 9 * 4);
        Bytes m;
        zo::protoWriteVarintField(m, 1, 8);
        zo::protoWriteBytesField(m, 7, graph.data(), graph.size());
        return m;
    }();
    return model;
}

template <uint64_t (*Pass)(Bytes&)>
void runPass(benchmark::State& state) {
    const Bytes& model = directorModel();
    for (auto _ : state) {
        Bytes m = model;  // every pass run starts from the loaded bytes
        benchmark::DoNotOptimize(Pass(m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * model.size()));
}

void BM_CopyModel(benchmark::State& state) {
    const Bytes& model = directorModel();
    for (auto _ : state) {
        Bytes m = model;
        benchmark::DoNotOptimize(m.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * model.size()));
}

}  // namespace

BENCHMARK(BM_CopyModel)->Unit(benchmark::kMillisecond);
BENCHMARK(runPass<zo::rewriteGridSampleFast>)->Name("BM_GridSampleFast")->Unit(benchmark::kMillisecond);
BENCHMARK(runPass<zo::rewriteBlendToGemm>)->Name("BM_BlendToGemm")->Unit(benchmark::kMillisecond);
BENCHMARK(runPass<zo::rewriteHeadCubic>)->Name("BM_HeadCubic")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
