// The generated warp director through the warp node and the warp fuse, run in
// ONNX Runtime with the engine's operators: every rewritten form renders what
// the whole standard-operator graph renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "op_test_util.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"

namespace {

using zo::Bytes;
using zotest::Tensor;

constexpr int kSide = 16, kKeypoints = 4;

std::string generatedDirector(const zotest::TempDir& dir) {
    const std::string path = dir / "director.onnx";
    std::string out;
    const std::string cmd = "cd '" + zotest::sourceDir() + "/tools' && '" ZO_PYTHON "' -m avatargen.warpgraph '" + path +
                            "' H=16 W=16 up=2 K=4";
    if (zotest::runCommand(cmd, &out) != 0) throw std::runtime_error("warpgraph failed: " + out);
    return zotest::readFile(path);
}

std::vector<std::pair<std::string, Tensor>> feeds(uint32_t seed) {
    return {{"P_rgb", {{1, 3, kSide, kSide}, zotest::randomValues(3 * kSide * kSide, 0.f, 1.f, seed)}},
            {"kp_driving", {{1, kKeypoints, 3}, zotest::randomValues(kKeypoints * 3, -1.f, 1.f, seed + 1)}},
            {"kp_source", {{1, kKeypoints, 3}, zotest::randomValues(kKeypoints * 3, -1.f, 1.f, seed + 2)}}};
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0.f;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(WarpRewriteRun, EveryRewrittenFormRendersTheWholeGraph) {
    zotest::TempDir dir;
    const std::string whole = generatedDirector(dir);
    Bytes warped(whole.begin(), whole.end());
    std::string reason;
    ASSERT_GT(zo::rewriteWarpNode(warped, reason), 0u) << reason;
    Bytes fused = warped, verified = warped;
    zo::WarpFuseReport report;
    ASSERT_EQ(zo::fuseWarp(fused, false, &report, reason), 7u) << reason;
    ASSERT_EQ(zo::fuseWarp(verified, true, &report, reason), 4u) << reason;

    zotest::OrtGraph reference(whole, 1, zotest::noDomains);
    zotest::OrtGraph node(text(warped)), fuse(text(fused)), verify(text(verified));
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto in = feeds(seed);
        const std::vector<float> want = reference.run(in)[0].data;
        ASSERT_EQ(want.size(), size_t(3 * kSide * kSide));
        const std::vector<float> viaNode = node.run(in)[0].data;
        // The warp node's output leaves through the graph's own Slice and Clip.
        EXPECT_LT(maxAbsDiff(viaNode, want), 2e-5f) << "warp node, seed " << seed;
        EXPECT_LT(maxAbsDiff(fuse.run(in)[0].data, want), 2e-5f) << "warp fuse, seed " << seed;
        // Verify mode warps on the graph's own grid: the same frame as the warp node.
        EXPECT_TRUE(zotest::sameBits(verify.run(in)[0].data, viaNode)) << "verify, seed " << seed;
    }
}
