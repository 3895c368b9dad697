// WarpDirector and WarpDirectorFused against a reference written here, the
// fused grid against ONNX Runtime's own Resize/Transpose/Add, the verify
// report and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/fixture.h"
#include "op_test_util.h"
#include "zo/render/warp_director.h"

namespace {

using onnxw::Attr;
using zotest::OrtGraph;
using zotest::Tensor;

// ---- reference ---------------------------------------------------------------

// Curvature-corrected sampling of one 3-channel image, straight from the
// formulas: second differences with edge-clamped neighbours, bilinear taps
// at the border-clamped position, correction weights from the unclamped one.
std::vector<float> warpReference(const std::vector<float>& src, const std::vector<float>& grid, int N, int H, int W) {
    // The output has the source's N × 3 × H × W layout; the grid is N × H × W × 2 with x before y.
    std::vector<float> out(src.size());
    for (int n = 0; n < N; ++n) {
        const float* s = src.data() + size_t(n) * 3 * H * W;
        // Clamping both coordinates repeats the edge pixel for neighbours outside the image.
        auto at = [&](int c, int y, int x) {
            y = std::clamp(y, 0, H - 1);
            x = std::clamp(x, 0, W - 1);
            return s[(size_t(c) * H + y) * W + x];
        };
        // value k (0 f, 1 fxx, 2 fyy, 3 fxxyy) of channel c at (y, x)
        auto plane = [&](int k, int c, int y, int x) -> float {
            const float C = at(c, y, x), L = at(c, y, x - 1), R = at(c, y, x + 1);
            const float U = at(c, y - 1, x), D = at(c, y + 1, x);
            // The grouping fixes the order of the float operations, which matters because results
            // are compared bit for bit.
            const float fyy = (U - (C + C)) + D;
            switch (k) {
                case 0: return C;
                case 1: return (L - (C + C)) + R;
                case 2: return fyy;
                default: {
                    // The mixed term is the second x-difference of the vertical second differences
                    // taken at columns x−1, x and x+1.
                    const float left = (at(c, y - 1, x - 1) - (L + L)) + at(c, y + 1, x - 1);
                    const float right = (at(c, y - 1, x + 1) - (R + R)) + at(c, y + 1, x + 1);
                    return (left - (fyy + fyy)) + right;
                }
            }
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t g = ((size_t(n) * H + y) * W + x) * 2;
                // Grid to pixel coordinates without corner alignment: gx = −1 gives −0.5, gx = 1
                // gives W − 0.5, and gx = 0 with W = 4 gives 1.5.
                const float sx = ((grid[g] + 1.f) * float(W) + (-1.f)) * 0.5f;
                const float sy = ((grid[g + 1] + 1.f) * float(H) + (-1.f)) * 0.5f;
                // The fractions come from the unclamped position; ax = fx(1 − fx)/2 is 0 at a
                // pixel centre and peaks at 0.125 for fx = 0.5. NaN or ±infinity make fx NaN, so
                // the output is NaN.
                const float fx = sx - std::floor(sx), fy = sy - std::floor(sy);
                const float ax = 0.5f * (fx * (1.f - fx)), ay = 0.5f * (fy * (1.f - fy)), axy = ax * ay;
                // sx < 0 is false for NaN, and std::min then returns W − 1, so a NaN position sits
                // on the last column; +inf clamps to W − 1 and −inf to 0.
                const float cx = sx < 0.f ? 0.f : std::min(float(W - 1), sx);
                const float cy = sy < 0.f ? 0.f : std::min(float(H - 1), sy);
                // At the last column x1 equals x0 and wx is 0, so no tap leaves the image.
                const int x0 = std::max(std::min(int(std::floor(cx)), W - 1), 0);
                const int x1 = std::min(int(std::floor(cx)) + 1, W - 1);
                const int y0 = std::max(std::min(int(std::floor(cy)), H - 1), 0);
                const int y1 = std::min(int(std::floor(cy)) + 1, H - 1);
                const float wx = cx - std::floor(cx), wy = cy - std::floor(cy);
                const float w00 = (1.f - wx) * (1.f - wy), w01 = wx * (1.f - wy), w10 = (1.f - wx) * wy, w11 = wx * wy;
                for (int c = 0; c < 3; ++c) {
                    float B[4];
                    // Each of the four planes is interpolated at the same four taps, summed into 0
                    // in a fixed order.
                    for (int k = 0; k < 4; ++k)
                        B[k] = (((0.f + w00 * plane(k, c, y0, x0)) + w01 * plane(k, c, y0, x1)) +
                                w10 * plane(k, c, y1, x0)) +
                               w11 * plane(k, c, y1, x1);
                    // Corrected value f − ax·fxx − ay·fyy + axy·fxxyy per channel.
                    out[((size_t(n) * 3 + c) * H + y) * W + x] = ((B[0] - ax * B[1]) - ay * B[2]) + axy * B[3];
                }
            }
    }
    return out;
}

// Linear half-pixel upsampling of the flow plus the base grid, in the plain
// or the fused-multiply-add form.
std::vector<float> gridReference(const std::vector<float>& flow, const std::vector<float>& base, int N, int h, int w,
                                 int upH, int upW, bool fma) {
    const int H = h * upH, W = w * upW;
    struct Tap {
        int i0, i1;
        float d0, d1;
    };
    // Half-pixel source position (i + 0.5)/scale − 0.5, clamped to [0, in − 1]; a scale of 1 uses
    // i directly. For in 4, scale 2: i = 0 gives p = 0 (d0 0, d1 1) and i = 3 gives p = 1.25 (i0
    // 1, d0 0.25, d1 0.75).
    auto taps = [](int in, int out, float scale) {
        std::vector<Tap> t(static_cast<size_t>(out));
        for (int i = 0; i < out; ++i) {
            float p = float(i);
            if (scale != 1.f) p = (p + 0.5f) / scale - 0.5f;
            p = std::max(std::min(float(in - 1), p), 0.f);
            const int i0 = std::min(int(p), in - 1);
            if (i0 < in - 1)
                t[size_t(i)] = {i0, i0 + 1, std::fabs(p - float(i0)), std::fabs(p - float(i0 + 1))};
            else
                t[size_t(i)] = {in - 1, in - 1, 0.5f, 0.5f};
        }
        return t;
    };
    const auto ty = taps(h, H, float(upH)), tx = taps(w, W, float(upW));
    std::vector<float> grid(size_t(N) * H * W * 2);
    for (int n = 0; n < N; ++n)
        for (int r = 0; r < H; ++r)
            for (int j = 0; j < W; ++j)
                for (int k = 0; k < 2; ++k) {
                    // The flow is N × 2 × h × w with x in plane 0 and y in plane 1; the grid
                    // interleaves them per pixel.
                    const float* f = flow.data() + (size_t(n) * 2 + k) * h * w;
                    const Tap& a = ty[size_t(r)];
                    const Tap& b = tx[size_t(j)];
                    const float t00 = f[a.i0 * w + b.i0], t01 = f[a.i0 * w + b.i1], t10 = f[a.i1 * w + b.i0],
                                t11 = f[a.i1 * w + b.i1];
                    // Each tap is weighted by the distances to the opposite taps, so t00 takes
                    // d1·d1.
                    const float wa = a.d1 * b.d1, wb = a.d1 * b.d0, wc = a.d0 * b.d1, wd = a.d0 * b.d0;
                    // The fused form nests fma calls, starting from wb·t01, so it can round
                    // differently from the plain sum.
                    const float s = fma ? std::fma(wd, t11, std::fma(wc, t10, std::fma(wa, t00, wb * t01)))
                                        : (((wa * t00) + (wb * t01)) + (wc * t10)) + (wd * t11);
                    const size_t o = (size_t(r) * W + j) * 2 + size_t(k);
                    // base is one H × W × 2 grid added to every batch item.
                    grid[size_t(n) * H * W * 2 + o] = s + base[o];
                }
    return grid;
}

std::vector<float> identityGrid(int H, int W) {
    std::vector<float> g(size_t(H) * W * 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Pixel centres in the coordinates warpReference uses: x maps to (2x + 1)/W − 1, which
            // the sampler maps back to x.
            g[(size_t(y) * W + x) * 2] = (2.f * x + 1.f) / float(W) - 1.f;
            g[(size_t(y) * W + x) * 2 + 1] = (2.f * y + 1.f) / float(H) - 1.f;
        }
    return g;
}

std::vector<float> clamped01(std::vector<float> v) {
    for (float& e : v) {
        // Everything that is not above 0, apart from NaN, becomes +0, including −0 and −inf; NaN
        // passes through.
        if (!(e > 0.f) && !std::isnan(e)) e = 0.f;
        if (e > 1.f) e = 1.f;
    }
    return v;
}

// Positions everywhere, and the ones that matter: the outer edges, the
// centre, far outside, and positions that are not numbers (treated as the
// border: no tap leaves the source, the value is NaN).
std::vector<float> testGrid(int N, int H, int W, uint32_t seed) {
    // The range goes past [−1, 1] so that some positions fall outside the image.
    std::vector<float> g = zotest::randomValues(size_t(N) * H * W * 2, -1.3f, 1.3f, seed);
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {-1.f, 1.f, 0.f, 1e9f, -1e30f, 5.f, -3.f, std::nanf(""), inf, -inf};
    // Every fifth float cycles through the specials; an odd stride of 5 puts them on both x and y
    // components.
    for (size_t i = 0; i < g.size(); i += 5) g[i] = special[(i / 5) % std::size(special)];
    return g;
}

std::string warpModel() { return zotest::oneNodeModel("WarpDirector", "com.vantorix", {"src", "grid"}); }

// −99 leaves up_h or up_w out of the node; clip and verify are written only when non-zero.
std::string fusedModel(int64_t upH, int64_t upW, int64_t clip, int64_t verify, std::vector<std::string> inputs) {
    std::vector<Attr> attrs;
    if (upH != -99) attrs.push_back(Attr::integer("up_h", upH));
    if (upW != -99) attrs.push_back(Attr::integer("up_w", upW));
    if (clip) attrs.push_back(Attr::integer("clip", clip));
    if (verify) attrs.push_back(Attr::integer("verify", verify));
    return zotest::oneNodeModel("WarpDirectorFused", "com.vantorix", inputs, attrs);
}

// ---- WarpDirector and the unfused form ----------------------------------------

TEST(WarpDirector, EqualsTheReferenceBitForBit) {
    // One and four threads must give the same bits.
    OrtGraph one(warpModel(), 1), four(warpModel(), 4);
    // With two inputs and no factors, the fused operator warps on the given grid and must equal
    // WarpDirector.
    OrtGraph unfused(fusedModel(-99, -99, 0, 0, {"src", "grid"}), 4);
    // Factors of 0 with clip and verify set; its output is checked against the clamped reference.
    OrtGraph unfusedClip(fusedModel(0, 0, 1, 1, {"src", "grid"}), 4);
    struct Shape {
        int N, H, W;
    };
    // Includes a 1 × 1 image, where every neighbour is the same pixel, and one with a height of 2.
    for (const Shape s : {Shape{2, 20, 13}, Shape{1, 16, 16}, Shape{1, 33, 5}, Shape{1, 1, 1}, Shape{1, 2, 40}}) {
        SCOPED_TRACE(::testing::Message() << s.N << "x3x" << s.H << "x" << s.W);
        Tensor src{{s.N, 3, s.H, s.W}, zotest::randomValues(size_t(s.N) * 3 * s.H * s.W, -0.5f, 1.5f, 5)};
        Tensor grid{{s.N, s.H, s.W, 2}, testGrid(s.N, s.H, s.W, 6)};
        const auto want = warpReference(src.data, grid.data, s.N, s.H, s.W);
        for (OrtGraph* g : {&one, &four, &unfused}) {
            const auto out = g->run({{"src", src}, {"grid", grid}});
            EXPECT_EQ(out[0].shape, src.shape);
            EXPECT_TRUE(zotest::sameBits(out[0].data, want));
        }
        EXPECT_TRUE(zotest::sameBits(unfusedClip.run({{"src", src}, {"grid", grid}})[0].data, clamped01(want)));
    }
}

// At pixel centres both fractions are 0, so the corrections vanish and the bilinear weight falls
// on one pixel.
TEST(WarpDirector, PixelCentresReturnTheSourceExactly) {
    OrtGraph g(warpModel());
    const int H = 8, W = 16;
    Tensor src{{1, 3, H, W}, zotest::randomValues(3 * H * W, 0.f, 1.f, 8)};
    Tensor grid{{1, H, W, 2}, identityGrid(H, W)};
    EXPECT_TRUE(zotest::sameBits(g.run({{"src", src}, {"grid", grid}})[0].data, src.data));
}

TEST(WarpDirector, LeftEdgeKeepsTheCorrectionOfTheUnclampedPosition) {
    // gx = -1 gives sx = -0.5: the bilinear part is column 0 alone, ax = 0.125.
    const int H = 1, W = 4;
    std::vector<float> src = {0.f, 1.f, 4.f, 9.f, 0.f, 1.f, 4.f, 9.f, 0.f, 1.f, 4.f, 9.f};
    // One 1 × 4 image: only the first position is moved, the other x and y values stay 0.
    std::vector<float> grid(8, 0.f);
    grid[0] = -1.f;
    grid[1] = 0.f;  // sy = 0: no vertical correction
    // Room for 12 floats per pixel, three channels of four planes each.
    std::vector<float> planes(size_t(H) * W * 12), out(12, 0.f);
    zo::gridCurvaturePlanes(src.data(), planes.data(), W, H, 0, H);
    zo::gridSampleCurvature(planes.data(), grid.data(), out.data(), W, H, 0, H);
    // fxx at column 0 = (0 - 0) + 1 = 1, so out = 0 - 0.125 * 1.
    EXPECT_EQ(out[0], -0.125f);
}

// clampPlanes01 on three planes of 1 × 9; the 18 values past the first plane are filler of 0.25.
TEST(WarpDirector, ClampKeepsNaNAndMapsTheRestInto01) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {-0.f, std::nanf(""), -1.f, 2.f, 0.5f, inf, -inf, 1.f, 0.f};
    v.resize(9 * 3, 0.25f);  // three planes of 1 x 9
    zo::clampPlanes01(v.data(), 9, 1, 0, 1);
    // −0 must come out as +0, not merely compare equal to 0.
    EXPECT_FALSE(std::signbit(v[0]));
    EXPECT_EQ(v[0], 0.f);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(std::vector<float>(v.begin() + 2, v.begin() + 9), (std::vector<float>{0.f, 1.f, 0.5f, 1.f, 0.f, 1.f, 0.f}));
}

// ---- the fused form ----------------------------------------------------------

struct FusedCase {
    // The flow is h × w, the image H = h·upH by W = w·upW.
    int N, h, w, upH, upW;
};

TEST(WarpDirectorFused, BuildsTheGridAndWarpsLikeTheReference) {
    // Includes a flow of height 1, factors of 1, and factors of 8.
    for (const FusedCase c : {FusedCase{2, 5, 4, 4, 3}, FusedCase{1, 1, 6, 3, 2}, FusedCase{1, 9, 9, 1, 1},
                              FusedCase{1, 3, 2, 8, 8}}) {
        const int H = c.h * c.upH, W = c.w * c.upW;
        SCOPED_TRACE(::testing::Message() << "h " << c.h << " w " << c.w << " up " << c.upH << "x" << c.upW);
        Tensor src{{c.N, 3, H, W}, zotest::randomValues(size_t(c.N) * 3 * H * W, -0.5f, 1.5f, 12)};
        Tensor flow{{c.N, 2, c.h, c.w}, zotest::randomValues(size_t(c.N) * 2 * c.h * c.w, -0.3f, 0.3f, 13)};
        Tensor base{{H, W, 2}, identityGrid(H, W)};
        // The expected grid is the plain form, the one warpFuseFma() reports as served below.
        const auto grid = gridReference(flow.data, base.data, c.N, c.h, c.w, c.upH, c.upW, false);
        const auto want = warpReference(src.data, grid, c.N, H, W);
        for (int clip : {0, 1}) {
            // Built for each clip value, since clip is an attribute.
            OrtGraph g(fusedModel(c.upH, c.upW, clip, 0, {"src", "flow", "base"}), 4);
            const auto out = g.run({{"src", src}, {"flow", flow}, {"base", base}});
            EXPECT_EQ(out[0].shape, src.shape);
            EXPECT_TRUE(zotest::sameBits(out[0].data, clip ? clamped01(want) : want)) << "clip " << clip;
        }
    }
}

TEST(WarpDirectorFused, FlowOfHeightOneRepeatsRowZero) {
    zo::WarpResizeTables t;
    // The taps in gridReference give the same x tables: for 3 columns to 6 at scale 2, p is 0,
    // 0.25, 0.75, 1.25, 1.75 and 2 after clamping, and the last hits the in − 1 branch.
    zo::resizeTables(3, 1, 6, 4, 2.f, 4.f, t);
    for (int r = 0; r < 4; ++r) {
        // With one input row every output row takes the single-row branch: both taps are row 0,
        // each weighted 0.5.
        EXPECT_EQ(t.y0[size_t(r)], 0);
        EXPECT_EQ(t.y1[size_t(r)], 0);
        EXPECT_EQ(t.dy0[size_t(r)], 0.5f);
        EXPECT_EQ(t.dy1[size_t(r)], 0.5f);
    }
    EXPECT_EQ(t.x0, (std::vector<int32_t>{0, 0, 0, 1, 1, 2}));
    EXPECT_EQ(t.x1, (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
    // The served form is the plain one, not the fused multiply-add.
    EXPECT_FALSE(zo::warpFuseFma());
}

// The graph's own grid: Resize (linear, half-pixel) of the flow, Transpose to
// NHWC and Add of the base, fed to the node as its reference grid.
std::string verifyPipelineModel(int upH, int upW) {
    onnxw::Graph g;
    // Scales {1, 1, upH, upW} as a FLOAT initializer; the empty second input of Resize skips roi.
    g.initializers.push_back({"scales", {4}, {}, {1.f, 1.f, float(upH), float(upW)}});
    g.nodes.push_back({"Resize", "", {"flow", "", "scales"}, {"up"},
                       {Attr::text("mode", "linear"), Attr::text("coordinate_transformation_mode", "half_pixel")}});
    // perm {0, 2, 3, 1} turns N × 2 × H × W into N × H × W × 2.
    g.nodes.push_back({"Transpose", "", {"up"}, {"nhwc"}, {Attr::list("perm", {0, 2, 3, 1})}});
    g.nodes.push_back({"Add", "", {"nhwc", "base"}, {"grid"}});
    // ONNX Runtime's grid goes in as the fourth, reference input with verify on; the graph also
    // outputs that grid so it can be compared directly.
    g.nodes.push_back({"WarpDirectorFused", "com.vantorix", {"src", "flow", "base", "grid"}, {"y"},
                       {Attr::integer("up_h", upH), Attr::integer("up_w", upW), Attr::integer("verify", 1)}});
    g.inputs = {{"src", {}, false}, {"flow", {}, false}, {"base", {}, false}};
    g.outputs = {{"y", {}, false}, {"grid", {}, false}};
    return onnxw::modelBytes(g);
}

TEST(WarpDirectorFused, PlainFormIsOnnxRuntimesResizeThenAdd) {
    // The verify report goes to stderr; the last test shows that a value of "1" here silences it.
    zotest::ScopedEnv quiet("VANTORIX_ENGINE_QUIET", nullptr);
    const FusedCase c{2, 16, 12, 4, 2};
    const int H = c.h * c.upH, W = c.w * c.upW;
    OrtGraph g(verifyPipelineModel(c.upH, c.upW), 4);
    Tensor src{{c.N, 3, H, W}, zotest::randomValues(size_t(c.N) * 3 * H * W, 0.f, 1.f, 31)};
    Tensor flow{{c.N, 2, c.h, c.w}, zotest::randomValues(size_t(c.N) * 2 * c.h * c.w, -0.2f, 0.2f, 32)};
    Tensor base{{H, W, 2}, identityGrid(H, W)};
    ::testing::internal::CaptureStderr();
    const auto out = g.run({{"src", src}, {"flow", flow}, {"base", base}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto plain = gridReference(flow.data, base.data, c.N, c.h, c.w, c.upH, c.upW, false);
    // out[1] is ONNX Runtime's own grid, which must equal the plain reference bit for bit; y is
    // warped on that grid.
    EXPECT_TRUE(zotest::sameBits(out[1].data, plain));
    EXPECT_TRUE(zotest::sameBits(out[0].data, warpReference(src.data, plain, c.N, H, W)));
    // Only the plain form's count of 0 is pinned; the fma count is left open.
    EXPECT_NE(log.find("the served form (plain) differs from ORT's grid on 0, the other form (fma) on "),
              std::string::npos)
        << log;
}

// ---- verify mode ---------------------------------------------------------------

uint64_t unequal(const std::vector<float>& a, const std::vector<float>& b) {
    uint64_t n = 0;
    // Counts positions whose bits differ.
    for (size_t i = 0; i < a.size(); ++i) n += std::memcmp(&a[i], &b[i], 4) != 0;
    return n;
}

// The exact report line: counts are cumulative over runs, and the warning is appended only when
// the served form differs.
std::string verifyLine(uint64_t runs, uint64_t floats, uint64_t served, uint64_t other) {
    std::ostringstream s;
    s << "[zo] warp fuse VERIFY: " << runs << " frames, " << floats << " grid floats; the served form (plain) "
      << "differs from ORT's grid on " << served << ", the other form (fma) on " << other
      << (served ? " — ★THE FUSED GRID IS NOT ORT'S: do not serve ZO_WARP_FUSE=1 here" : "") << "\n";
    return s.str();
}

TEST(WarpDirectorFused, VerifyReportsOnRuns1And30AndEvery300th) {
    zotest::ScopedEnv quiet("VANTORIX_ENGINE_QUIET", nullptr);
    const FusedCase c{2, 3, 5, 2, 3};
    const int H = c.h * c.upH, W = c.w * c.upW;
    Tensor src{{c.N, 3, H, W}, zotest::randomValues(size_t(c.N) * 3 * H * W, 0.f, 1.f, 41)};
    Tensor flow{{c.N, 2, c.h, c.w}, zotest::randomValues(size_t(c.N) * 2 * c.h * c.w, -0.7f, 0.7f, 42)};
    // A random base rather than the identity grid.
    Tensor base{{H, W, 2}, zotest::randomValues(size_t(H) * W * 2, -1.f, 1.f, 43)};
    const auto plain = gridReference(flow.data, base.data, c.N, c.h, c.w, c.upH, c.upW, false);
    const auto fma = gridReference(flow.data, base.data, c.N, c.h, c.w, c.upH, c.upW, true);
    const uint64_t floats = uint64_t(H) * W * 2 * c.N;

    // Two passes: the reference equals the plain grid, then one float of it is moved.
    for (bool ortsOwn : {true, false}) {
        SCOPED_TRACE(ortsOwn ? "reference is the plain grid" : "reference differs in one value");
        Tensor reference{{c.N, H, W, 2}, plain};
        // Changing float 7 makes the plain form differ on exactly one float per run.
        if (!ortsOwn) reference.data[7] += 0.25f;
        // Per-run counts worked out here; the report should show them multiplied by the run
        // number.
        const uint64_t served = unequal(plain, reference.data), other = unequal(fma, reference.data);
        OrtGraph g(fusedModel(c.upH, c.upW, 0, 1, {"src", "flow", "base", "ref"}), 2);
        const auto want = warpReference(src.data, reference.data, c.N, H, W);
        std::string expected;
        ::testing::internal::CaptureStderr();
        // 600 runs should report at runs 1, 30, 300 and 600: four lines.
        for (uint64_t run = 1; run <= 600; ++run) {
            const auto out = g.run({{"src", src}, {"flow", flow}, {"base", base}, {"ref", reference}});
            if (run == 1) {
                // The node warps on the reference grid it is handed, not on its own.
                ASSERT_TRUE(zotest::sameBits(out[0].data, want));  // warped with the reference grid
            }
            if (run == 1 || run == 30 || run % 300 == 0)
                expected += verifyLine(run, run * floats, run * served, run * other);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    }
}

// A batch of 0 keeps the output shape and still logs one run, with zero floats.
TEST(WarpDirectorFused, EmptyBatchCountsAsAVerifiedRun) {
    zotest::ScopedEnv quiet("VANTORIX_ENGINE_QUIET", nullptr);
    OrtGraph g(fusedModel(2, 2, 0, 1, {"src", "flow", "base", "ref"}));
    const auto out = [&](int N) {
        return g.run({{"src", {{N, 3, 4, 4}, std::vector<float>(size_t(N) * 48, 0.5f)}},
                      {"flow", {{N, 2, 2, 2}, std::vector<float>(size_t(N) * 8, 0.f)}},
                      {"base", {{4, 4, 2}, identityGrid(4, 4)}},
                      {"ref", {{N, 4, 4, 2}, std::vector<float>(size_t(N) * 32, 0.f)}}});
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(out(0)[0].shape, (std::vector<int64_t>{0, 3, 4, 4}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), verifyLine(1, 0, 0, 0));
}

TEST(WarpDirectorFused, NoReportWithoutAReferenceOrWithVerifyOffOrQuiet) {
    const int H = 4, W = 4;
    Tensor src{{1, 3, H, W}, std::vector<float>(48, 0.5f)};
    Tensor flow{{1, 2, 2, 2}, std::vector<float>(8, 0.f)};
    Tensor base{{H, W, 2}, identityGrid(H, W)};
    Tensor ref{{1, H, W, 2}, identityGrid(H, W)};
    // Verify on, but there is no reference input.
    OrtGraph three(fusedModel(2, 2, 0, 1, {"src", "flow", "base"}));
    OrtGraph off(fusedModel(2, 2, 0, 0, {"src", "flow", "base", "ref"}));
    // The empty name leaves the fourth input out; oneNodeModel declares no graph input for it.
    OrtGraph skipped(fusedModel(2, 2, 0, 1, {"src", "flow", "base", ""}));
    OrtGraph on(fusedModel(2, 2, 0, 1, {"src", "flow", "base", "ref"}));
    zotest::ScopedEnv debug("VANTORIX_DEBUG", nullptr);
    {
        zotest::ScopedEnv loud("VANTORIX_ENGINE_QUIET", nullptr);
        ::testing::internal::CaptureStderr();
        three.run({{"src", src}, {"flow", flow}, {"base", base}});
        off.run({{"src", src}, {"flow", flow}, {"base", base}, {"ref", ref}});
        skipped.run({{"src", src}, {"flow", flow}, {"base", base}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // With the quiet variable at "1", even a full verify setup prints nothing.
    zotest::ScopedEnv quiet("VANTORIX_ENGINE_QUIET", "1");
    ::testing::internal::CaptureStderr();
    on.run({{"src", src}, {"flow", flow}, {"base", base}, {"ref", ref}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- refusals ------------------------------------------------------------------

TEST(WarpOperators, RefuseWhatTheyCannotWarp) {
    struct Case {
        std::string model;
        std::vector<std::pair<std::string, Tensor>> inputs;
        std::string message;
    };
    // Any shape filled with 0.25; elementCount sets the size.
    auto t = [](std::vector<int64_t> shape) {
        return Tensor{shape, std::vector<float>(size_t(zo::elementCount(shape)), 0.25f)};
    };
    const std::string fused22 = fusedModel(2, 2, 0, 0, {"src", "flow", "base"});
    // One message covers every flow, base or batch size that does not match the image.
    const std::string flowBase =
        "com.vantorix::WarpDirectorFused: the flow/base shapes do not upsample to the warp's own size. REFUSING "
        "rather than warping on a grid nobody computed.";
    // The fused cases cover, in order: a flow width or height that does not upsample to the image,
    // an image height that is not 4·2, a flow with 3 channels, a batch mismatch, a flow of rank 3,
    // a base of the wrong width, and a missing base. Factors of 0 and −2 are refused by value.
    // up_h of −1 with a grid input gets the grid-shape message instead of a factor refusal.
    const std::vector<Case> cases = {
        {warpModel(),
         {{"src", t({1, 4, 8, 8})}, {"grid", t({1, 8, 8, 2})}},
         "com.vantorix::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=4. "
         "REFUSING rather than writing a frame nobody asked for."},
        {warpModel(),
         {{"src", t({3, 8, 8})}, {"grid", t({1, 8, 8, 2})}},
         "com.vantorix::WarpDirector: the source must be [N, C, H, W], got [3, 8, 8]"},
        {warpModel(),
         {{"src", t({1, 3, 8, 8})}, {"grid", t({1, 8, 7, 2})}},
         "com.vantorix::WarpDirector: the grid must be [N, H, W, 2] = [1, 8, 8, 2] for the image [1, 3, 8, 8], got "
         "[1, 8, 7, 2]"},
        {fused22,
         {{"src", t({1, 4, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}},
         "com.vantorix::WarpDirectorFused: C=4, this node warps the 3-channel source. REFUSING."},
        {fusedModel(0, 0, 0, 0, {"src", "grid"}),
         {{"src", t({1, 4, 8, 8})}, {"grid", t({1, 8, 8, 2})}},
         "com.vantorix::WarpDirectorFused: C=4, this node warps the 3-channel source. REFUSING."},
        {fused22, {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 3})}, {"base", t({8, 8, 2})}}, flowBase},
        {fused22, {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 3, 4})}, {"base", t({8, 8, 2})}}, flowBase},
        {fused22, {{"src", t({1, 3, 9, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({9, 8, 2})}}, flowBase},
        {fused22, {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 3, 4, 4})}, {"base", t({8, 8, 2})}}, flowBase},
        {fused22, {{"src", t({2, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}}, flowBase},
        {fused22, {{"src", t({1, 3, 8, 8})}, {"flow", t({2, 4, 4})}, {"base", t({8, 8, 2})}}, flowBase},
        {fused22, {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 7, 2})}}, flowBase},
        {fusedModel(2, 2, 0, 0, {"src", "flow"}), {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}}, flowBase},
        {fusedModel(2, 0, 0, 0, {"src", "flow", "base"}),
         {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}},
         "com.vantorix::WarpDirectorFused: up_w=0 is not an upsampling factor (up_h=2). REFUSING."},
        {fusedModel(2, -2, 0, 0, {"src", "flow", "base"}),
         {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}},
         "com.vantorix::WarpDirectorFused: up_w=-2 is not an upsampling factor (up_h=2). REFUSING."},
        {fusedModel(-1, 2, 0, 0, {"src", "grid"}),
         {{"src", t({1, 3, 8, 8})}, {"grid", t({1, 4, 4, 2})}},
         "com.vantorix::WarpDirectorFused: the grid must be [N, H, W, 2] = [1, 8, 8, 2] for the image [1, 3, 8, 8], "
         "got [1, 4, 4, 2]"},
        {fusedModel(2, 2, 0, 1, {"src", "flow", "base", "ref"}),
         {{"src", t({1, 3, 8, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}, {"ref", t({1, 8, 8})}},
         "com.vantorix::WarpDirectorFused: the reference grid must be [N, H, W, 2] = [1, 8, 8, 2] for the image "
         "[1, 3, 8, 8], got [1, 8, 8]"},
        {fused22,
         {{"src", t({1, 3, 8})}, {"flow", t({1, 2, 4, 4})}, {"base", t({8, 8, 2})}},
         "com.vantorix::WarpDirectorFused: the source must be [N, C, H, W], got [1, 3, 8]"},
    };
    // Each case gets its own session because the models differ.
    for (const Case& c : cases) {
        OrtGraph g(c.model);
        EXPECT_EQ(zotest::refusalIn(zotest::runError(g, c.inputs)), c.message);
    }
}

}  // namespace
