// GridSampleFast against a scalar reference (both paths, bit for bit) and
// against ONNX Runtime's own GridSample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "op_test_util.h"
#include "zo/render/grid_sample.h"

namespace {

using zotest::OrtGraph;
using zotest::Tensor;

// The reference: the sampling formula written out per pixel. `fusedCols` is
// the number of leading columns of each row summed with fused multiply-adds.
std::vector<float> reference(const std::vector<float>& X, const std::vector<float>& grid, int N, int C, int H, int W,
                             int fusedCols) {
    // The output has X's size and layout, N x C x H x W, because the output pixel grid equals the
    // input's H x W.
    std::vector<float> Y(X.size());
    // Maps a floored coordinate to its two neighbouring indices, each clamped into [0, size-1]
    // (border padding). NaN becomes 0 and the value is clamped to plus or minus 1e12 before the
    // int64 cast, so huge or infinite values convert without overflow. Example with size 7: fl =
    // -1 gives {0, 0}, and fl = 6 gives {6, 6}.
    auto corner = [](float fl, int size) -> std::pair<int64_t, int64_t> {
        const double d = std::isnan(fl) ? 0.0 : std::clamp(double(fl), -1e12, 1e12);
        const int64_t i0 = int64_t(d);
        return {std::clamp<int64_t>(i0, 0, size - 1), std::clamp<int64_t>(i0 + 1, 0, size - 1)};
    };
    for (int n = 0; n < N; ++n)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The grid holds one (x, y) pair per output pixel, laid out as [N, H, W, 2].
                const size_t g = ((size_t(n) * H + y) * W + x) * 2;
                // Unnormalises with align_corners 0: -1 maps to -0.5 and 1 maps to W - 0.5.
                // Example with W = 7 and grid 0: (1 x 0.5) x 7 - 0.5 = 3.0.
                const float ix = ((grid[g] + 1.f) * 0.5f) * float(W) - 0.5f;
                const float iy = ((grid[g + 1] + 1.f) * 0.5f) * float(H) - 0.5f;
                // A NaN or infinite coordinate makes fx or fy NaN (inf - inf), so every weight and
                // every channel of that pixel comes out NaN. Meanwhile corner still yields valid
                // indices to read from.
                const float fx = ix - std::floor(ix), fy = iy - std::floor(iy);
                const float w00 = (1.f - fx) * (1.f - fy), w01 = fx * (1.f - fy), w10 = (1.f - fx) * fy,
                            w11 = fx * fy;
                const auto [x0, x1] = corner(std::floor(ix), W);
                const auto [y0, y1] = corner(std::floor(iy), H);
                for (int c = 0; c < C; ++c) {
                    const float* p = X.data() + (size_t(n) * C + c) * H * W;
                    const float a00 = p[y0 * W + x0], a01 = p[y0 * W + x1], a10 = p[y1 * W + x0],
                                a11 = p[y1 * W + x1];
                    float v;
                    // The summation order decides the bits. Fused columns start from w01*a01 and
                    // add the other three taps with single-rounding fma, while plain columns add
                    // left to right with separate roundings. This is why the caller must say how
                    // many columns were fused.
                    if (x < fusedCols) {
                        v = w01 * a01;
                        v = std::fma(w00, a00, v);
                        v = std::fma(w10, a10, v);
                        v = std::fma(w11, a11, v);
                    } else {
                        v = ((w00 * a00 + w01 * a01) + w10 * a10) + w11 * a11;
                    }
                    Y[((size_t(n) * C + c) * H + y) * W + x] = v;
                }
            }
    return Y;
}

// A grid mixing ordinary positions with the cases that matter: the centre,
// the outer edges, far outside, infinities and NaN. ONNX Runtime's own
// GridSample serves only the moderate ones (it answers 0 for a grid of 1e9).
std::vector<float> testGrid(int N, int H, int W, uint32_t seed, bool moderateOnly) {
    // The range reaches slightly past [-1, 1], so random positions also hit the border clamp.
    std::vector<float> g = zotest::randomValues(size_t(N) * H * W * 2, -1.3f, 1.3f, seed);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> special = {0.f, -1.f, 1.f, 50.f, -50.f, 1.0000001f, -0.99999994f, 1e4f};
    if (!moderateOnly) special.insert(special.end(), {1e9f, -1e30f, inf, -inf, std::nanf(""), 3e38f, -4e9f});
    // With i stepping by 3 over interleaved pairs, the replaced value alternates between x and y.
    // i = 0 is pixel 0's x, i = 3 is pixel 1's y, and i = 6 is pixel 3's x.
    for (size_t i = 0; i < g.size(); i += 3) g[i] = special[(i / 3) % special.size()];
    return g;
}

struct Shape {
    int N, C, H, W;
};
// The widths give W/8*8 fused columns of 0, 8, 8, 8, 8 and 32, leaving plain remainders of 7, 4,
// 4, 1, 0 and 1. Heights of 20, 3 and 5 leave a last 16-row task running past the image.
const Shape kShapes[] = {{1, 3, 20, 7}, {2, 3, 20, 12}, {1, 17, 20, 12}, {1, 32, 3, 9}, {1, 1, 16, 8}, {1, 2, 5, 33}};

TEST(GridSampleFast, BothPathsEqualTheReferenceBitForBit) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.N << "x" << s.C << "x" << s.H << "x" << s.W);
        const auto X = zotest::randomValues(size_t(s.N) * s.C * s.H * s.W, 0.f, 1.f, 7);
        const auto grid = testGrid(s.N, s.H, s.W, 11, false);
        for (auto path : {zo::GridSamplePath::Plain, zo::GridSamplePath::Fused}) {
            // Y is prefilled with -7 so that any pixel no row task writes shows up as a mismatch.
            std::vector<float> Y(X.size(), -7.f);
            const size_t image = size_t(s.C) * s.H * s.W;
            for (int n = 0; n < s.N; ++n)
                for (int r = 0; r < s.H; r += 16)  // the kernel's 16-row tasks
                    zo::gridSampleRows(path, X.data() + n * image, grid.data() + size_t(n) * s.H * s.W * 2,
                                       Y.data() + n * image, s.C, s.H, s.W, r, r + 16);
            // The fused path covers whole groups of 8 columns per row. For W = 12 that is columns
            // 0 to 7, with columns 8 to 11 summed plainly.
            const int fused = path == zo::GridSamplePath::Fused ? s.W / 8 * 8 : 0;
            EXPECT_TRUE(zotest::sameBits(Y, reference(X, grid, s.N, s.C, s.H, s.W, fused)))
                << (fused ? "fused" : "plain");
        }
    }
}

TEST(GridSampleFast, RowRangeIsClampedToTheImage) {
    const int C = 2, H = 5, W = 9;
    const auto X = zotest::randomValues(size_t(C) * H * W, 0.f, 1.f, 3);
    const auto grid = testGrid(1, H, W, 5, false);
    std::vector<float> Y(X.size(), -7.f);
    // The ranges -4..2 and 2..99 clamp to rows 0-1 and 2-4, covering every row exactly once. The
    // third call, 3..3, must write nothing.
    zo::gridSampleBilinear(X.data(), grid.data(), Y.data(), C, H, W, -4, 2);
    zo::gridSampleBilinear(X.data(), grid.data(), Y.data(), C, H, W, 2, 99);
    zo::gridSampleBilinear(X.data(), grid.data(), Y.data(), C, H, W, 3, 3);  // empty
    // gridSampleBilinear takes whichever path gridSamplePath reports, so the reference is given
    // the same split.
    const int fused = zo::gridSamplePath() == zo::GridSamplePath::Fused ? W / 8 * 8 : 0;
    EXPECT_TRUE(zotest::sameBits(Y, reference(X, grid, 1, C, H, W, fused)));
}

std::string fastModel() { return zotest::oneNodeModel("GridSampleFast", "com.vantorix", {"X", "grid"}); }

std::string ortGridSampleModel() {
    // Configured to match the reference: bilinear sampling, border padding and align_corners 0.
    return zotest::oneNodeModel("GridSample", "", {"X", "grid"},
                                {onnxw::Attr::text("mode", "bilinear"), onnxw::Attr::text("padding_mode", "border"),
                                 onnxw::Attr::integer("align_corners", 0)});
}

TEST(GridSampleFast, SessionEqualsReferenceAndOnnxRuntimesGridSample) {
    // One-thread and four-thread sessions must match the reference bit for bit. The built-in
    // session is made without the custom domains.
    OrtGraph fast1(fastModel(), 1), fast4(fastModel(), 4);
    OrtGraph builtin(ortGridSampleModel(), 1, zotest::noDomains);
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.N << "x" << s.C << "x" << s.H << "x" << s.W);
        Tensor X{{s.N, s.C, s.H, s.W}, zotest::randomValues(size_t(s.N) * s.C * s.H * s.W, 0.f, 1.f, 21)};
        Tensor grid{{s.N, s.H, s.W, 2}, testGrid(s.N, s.H, s.W, 23, false)};
        const int fused = zo::gridSamplePath() == zo::GridSamplePath::Fused ? s.W / 8 * 8 : 0;
        const auto want = reference(X.data, grid.data, s.N, s.C, s.H, s.W, fused);
        for (OrtGraph* g : {&fast1, &fast4}) {
            const auto out = g->run({{"X", X}, {"grid", grid}});
            EXPECT_EQ(out[0].shape, X.shape);
            EXPECT_TRUE(zotest::sameBits(out[0].data, want));
        }
        // The built-in comparison swaps in the moderate grid, with the same seed for the random
        // part.
        grid.data = testGrid(s.N, s.H, s.W, 23, true);
        const auto mine = fast4.run({{"X", X}, {"grid", grid}})[0].data;
        const auto theirs = builtin.run({{"X", X}, {"grid", grid}})[0].data;
        ASSERT_EQ(mine.size(), theirs.size());
        float worst = 0.f;
        for (size_t i = 0; i < mine.size(); ++i) worst = std::max(worst, std::fabs(mine[i] - theirs[i]));
        EXPECT_LE(worst, 5e-7f);  // a few units in the last place of values below 1
    }
}

TEST(GridSampleFast, EdgeValues) {
    OrtGraph g(fastModel());
    const int H = 4, W = 6;
    Tensor X{{1, 2, H, W}, zotest::randomValues(2 * H * W, 0.f, 1.f, 9)};
    auto px = [&](int c, int y, int x) { return X.data[(size_t(c) * H + y) * W + x]; };
    auto run = [&](float gx, float gy) {
        Tensor grid{{1, H, W, 2}, std::vector<float>(H * W * 2)};
        // Every pixel samples the same point, so each output channel plane is constant.
        for (int i = 0; i < H * W; ++i) grid.data[i * 2] = gx, grid.data[i * 2 + 1] = gy;
        return g.run({{"X", X}, {"grid", grid}})[0].data;
    };
    // All zeros: the mean of the four middle pixels, summed as the kernel sums.
    auto centre = run(0.f, 0.f);
    for (int c = 0; c < 2; ++c) {
        // At grid 0 with H = 4 and W = 6, ix = 2.5 and iy = 1.5. That puts the taps at columns 2-3
        // and rows 1-2, each weighted 0.25, added in the reference's order.
        const float want = ((0.25f * px(c, 1, 2) + 0.25f * px(c, 1, 3)) + 0.25f * px(c, 2, 2)) + 0.25f * px(c, 2, 3);
        EXPECT_FLOAT_EQ(centre[size_t(c) * H * W], want);
        EXPECT_FLOAT_EQ(centre[size_t(c) * H * W + H * W - 1], want);
    }
    // The outer edges and far outside sample the corner pixels exactly.
    struct Corner {
        float gx, gy;
        int y, x;
    };
    // At or beyond an edge, both indices on that axis clamp to the same row or column, so all four
    // taps read one corner pixel. -1e9 in x picks column 0, and 1e9 in y picks row H - 1.
    for (const Corner& k : {Corner{-1.f, -1.f, 0, 0}, Corner{1.f, 1.f, H - 1, W - 1}, Corner{-1e9f, 1e9f, H - 1, 0},
                            Corner{1e30f, -1e30f, 0, W - 1}}) {
        const auto v = run(k.gx, k.gy);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < H * W; ++i) ASSERT_EQ(v[size_t(c) * H * W + i], px(c, k.y, k.x)) << k.gx << "," << k.gy;
    }
    // NaN anywhere in a grid pair: NaN in every channel of that pixel.
    for (float gy : {0.f, std::nanf("")}) {
        const auto v = run(std::nanf(""), gy);
        for (float e : v) ASSERT_TRUE(std::isnan(e));
    }
}

TEST(GridSampleFast, EmptyTensorsGiveEmptyOutputs) {
    OrtGraph g(fastModel(), 4);
    // N, H, C and W are set to zero in turn. The output keeps X's shape, zero included.
    for (auto dims : {std::vector<int64_t>{0, 3, 20, 7}, std::vector<int64_t>{1, 3, 0, 7},
                      std::vector<int64_t>{1, 0, 20, 7}, std::vector<int64_t>{2, 3, 20, 0}}) {
        Tensor X{dims, std::vector<float>(size_t(zo::elementCount(dims)), 0.5f)};
        // The grid follows X's N, H and W, so it is empty whenever X is.
        Tensor grid{{dims[0], dims[2], dims[3], 2}, std::vector<float>(size_t(dims[0] * dims[2] * dims[3] * 2))};
        const auto out = g.run({{"X", X}, {"grid", grid}});
        EXPECT_EQ(out[0].shape, dims);
    }
}

TEST(GridSampleFast, RefusesTensorsItCannotSample) {
    OrtGraph g(fastModel());
    struct Case {
        std::vector<int64_t> x, grid;
        std::string message;
    };
    const std::string rank = "com.vantorix::GridSampleFast: X must be [N, C, H, W], got ";
    // The expected grid shape in the message is derived from X as [N, H, W, 2] and printed before
    // the shape actually given.
    const std::string grid = "com.vantorix::GridSampleFast: the grid must be [N, H, W, 2] = ";
    const std::vector<Case> cases = {
        {{3, 20, 7}, {1, 20, 7, 2}, rank + "[3, 20, 7]"},
        {{1, 3, 20, 7, 1}, {1, 20, 7, 2}, rank + "[1, 3, 20, 7, 1]"},
        {{1, 3, 20, 7}, {1, 20, 8, 2}, grid + "[1, 20, 7, 2] for the image [1, 3, 20, 7], got [1, 20, 8, 2]"},
        {{1, 3, 20, 7}, {1, 21, 7, 2}, grid + "[1, 20, 7, 2] for the image [1, 3, 20, 7], got [1, 21, 7, 2]"},
        {{2, 3, 20, 7}, {1, 20, 7, 2}, grid + "[2, 20, 7, 2] for the image [2, 3, 20, 7], got [1, 20, 7, 2]"},
        {{1, 3, 20, 7}, {1, 20, 7, 3}, grid + "[1, 20, 7, 2] for the image [1, 3, 20, 7], got [1, 20, 7, 3]"},
        {{1, 3, 20, 7}, {280}, grid + "[1, 20, 7, 2] for the image [1, 3, 20, 7], got [280]"},
    };
    for (const Case& c : cases) {
        Tensor X{c.x, std::vector<float>(size_t(zo::elementCount(c.x)), 1.f)};
        Tensor grid{c.grid, std::vector<float>(size_t(zo::elementCount(c.grid)), 0.f)};
        EXPECT_EQ(zotest::refusalIn(zotest::runError(g, {{"X", X}, {"grid", grid}})), c.message);
    }
}

}  // namespace
