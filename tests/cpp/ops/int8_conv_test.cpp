// Int8ConvVNNI through ONNX Runtime: one-node graphs with int8 weights, float
// scales and bias; the VNNI and portable paths agree bit for bit and both
// equal a float convolution over the dequantised input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "op_test_util.h"
#include "zo/bundle/pool.h"
#include "zo/render/int8_conv.h"

namespace {

struct Conv {
    int64_t N = 1, Cin = 4, H = 5, W = 5, Cout = 4, kH = 3, kW = 3;
    std::vector<int64_t> strides = {1, 1}, pads = {0, 0, 0, 0}, dilations = {1, 1};
    int64_t group = 1;
    // Deviations the refusal tests make from a consistent node.
    int64_t xChannels = -1, scaleCount = -1, biasCount = -1;
    std::vector<int64_t> xDims = {}, wDims = {};

    int64_t Ho() const { return (H + pads[0] + pads[2] - (kH - 1) * dilations[0] - 1) / strides[0] + 1; }
    int64_t Wo() const { return (W + pads[1] + pads[3] - (kW - 1) * dilations[1] - 1) / strides[1] + 1; }
    int64_t cin() const { return xChannels < 0 ? Cin : xChannels; }
    std::vector<int64_t> inputShape() const { return xDims.empty() ? std::vector<int64_t>{N, cin(), H, W} : xDims; }
};

size_t elementCount(const Conv& c) { return size_t(zo::elementCount(c.inputShape())); }

struct Params {
    std::vector<int8_t> w;
    std::vector<float> scales, bias;
};

Params randomParams(const Conv& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> wd(-128, 127);
    std::uniform_real_distribution<float> sd(0.001f, 0.02f), bd(-1.0f, 1.0f);
    Params p;
    p.w.resize(c.Cout * c.Cin * c.kH * c.kW);
    for (auto& v : p.w) v = static_cast<int8_t>(wd(rng));
    for (int64_t k = 0; k < (c.scaleCount < 0 ? c.Cout : c.scaleCount); ++k) p.scales.push_back(sd(rng));
    for (int64_t k = 0; k < (c.biasCount < 0 ? c.Cout : c.biasCount); ++k) p.bias.push_back(bd(rng));
    return p;
}

std::vector<float> randomInput(const Conv& c, uint32_t seed, float lo = -3.0f, float hi = 2.0f) {
    return zotest::randomValues(elementCount(c), lo, hi, seed);
}

std::string model(const Conv& c, const Params& p) {
    using namespace onnxw;
    Graph g;
    g.opsets = {{"", 17}, {"com.vantorix.int8", 1}};
    std::vector<Attr> attrs = {Attr::list("strides", c.strides), Attr::list("pads", c.pads),
                               Attr::list("dilations", c.dilations)};
    if (c.group != 1) attrs.push_back(Attr::integer("group", c.group));
    g.nodes.push_back({"Int8ConvVNNI", "com.vantorix.int8", {"X", "Wq", "S", "B"}, {"Y"}, attrs});
    const std::vector<int64_t> wDims = c.wDims.empty() ? std::vector<int64_t>{c.Cout, c.Cin, c.kH, c.kW} : c.wDims;
    g.initializers.push_back({"Wq", wDims, {}, {}, p.w});
    g.initializers.push_back({"S", {int64_t(p.scales.size())}, {}, p.scales});
    g.initializers.push_back({"B", {int64_t(p.bias.size())}, {}, p.bias});
    Value x{"X", {}};
    for (int64_t d : c.inputShape()) x.dims.push_back(d);
    g.inputs.push_back(x);
    g.outputs.push_back({"Y", {Dim::unknown(), Dim::unknown(), Dim::unknown(), Dim::unknown()}});
    return modelBytes(g);
}

using zo::VnniKind;

// The paths this processor can run: the portable one first.
std::vector<VnniKind> paths() {
    std::vector<VnniKind> out{VnniKind::None};
    for (VnniKind k : {VnniKind::AvxVnni, VnniKind::Avx512Vnni, VnniKind::Amx})
        if (zo::vnniAvailable(k)) out.push_back(k);
    return out;
}

// A session over the node; its kernel, created with the session, takes the
// given path.
zotest::OrtGraph graph(const Conv& c, const Params& p, std::optional<VnniKind> path) {
    zo::setInt8ConvPath(path);
    zotest::OrtGraph g(model(c, p), 1, zotest::int8Domain);
    zo::setInt8ConvPath(std::nullopt);
    return g;
}

std::vector<float> run(zotest::OrtGraph& g, const Conv& c, const std::vector<float>& x) {
    const auto out = g.run({{"X", {c.inputShape(), x}}});
    EXPECT_EQ(out[0].shape, (std::vector<int64_t>{c.N, c.Cout, c.Ho(), c.Wo()}));
    return out[0].data;
}

// Runs the node once on a fresh session whose kernel takes the given path.
std::vector<float> runNode(const Conv& c, const Params& p, const std::vector<float>& x,
                           std::optional<VnniKind> path) {
    zotest::OrtGraph g = graph(c, p, path);
    return run(g, c, x);
}

// ONNX DynamicQuantizeLinear for uint8, with scale 1 for a zero range.
struct Quant {
    float scale;
    float zp;
};
Quant dynamicQuant(const std::vector<float>& x) {
    float lo = 0.0f, hi = 0.0f;
    for (float v : x) lo = std::min(lo, v), hi = std::max(hi, v);
    float scale = (hi - lo) / 255.0f;
    if (!(scale > 0.0f)) scale = 1.0f;
    return {scale, std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f)};
}

// Float convolution (in double) with zero padding over `x`, weights w * scale.
std::vector<double> floatConv(const Conv& c, const Params& p, const std::vector<double>& x) {
    std::vector<double> y(c.N * c.Cout * c.Ho() * c.Wo());
    size_t o = 0;
    for (int64_t n = 0; n < c.N; ++n)
        for (int64_t k = 0; k < c.Cout; ++k)
            for (int64_t oy = 0; oy < c.Ho(); ++oy)
                for (int64_t ox = 0; ox < c.Wo(); ++ox) {
                    double s = 0.0;
                    for (int64_t ci = 0; ci < c.Cin; ++ci)
                        for (int64_t ky = 0; ky < c.kH; ++ky)
                            for (int64_t kx = 0; kx < c.kW; ++kx) {
                                const int64_t iy = oy * c.strides[0] + ky * c.dilations[0] - c.pads[0];
                                const int64_t ix = ox * c.strides[1] + kx * c.dilations[1] - c.pads[1];
                                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                                s += x[((n * c.Cin + ci) * c.H + iy) * c.W + ix] *
                                     p.w[((k * c.Cin + ci) * c.kH + ky) * c.kW + kx];
                            }
                    y[o++] = s * p.scales[k] + p.bias[k];
                }
    return y;
}

// Checks one configuration: both paths bit-identical, equal to the float
// convolution of the dequantised input up to float rounding, and within the
// quantisation error of the float convolution of the input itself.
void checkConv(const Conv& c, const std::vector<float>& x, uint32_t seed = 7) {
    const Params p = randomParams(c, seed);
    const std::vector<float> portable = runNode(c, p, x, VnniKind::None);
    for (VnniKind k : paths()) {
        const std::vector<float> y = runNode(c, p, x, k);
        ASSERT_EQ(y.size(), portable.size());
        EXPECT_EQ(0, std::memcmp(y.data(), portable.data(), y.size() * sizeof(float)))
            << "path " << int(k) << " differs from the portable path";
    }
    const Quant q = dynamicQuant(x);
    std::vector<double> deq(x.size()), exact(x.begin(), x.end());
    for (size_t i = 0; i < x.size(); ++i)
        deq[i] = q.scale * (std::clamp(std::nearbyint(x[i] / q.scale) + q.zp, 0.0f, 255.0f) - q.zp);
    const std::vector<double> ref = floatConv(c, p, deq), raw = floatConv(c, p, exact);
    const size_t plane = c.Ho() * c.Wo();
    for (size_t i = 0; i < ref.size(); ++i) {
        const int64_t k = (i / plane) % c.Cout;
        double wabs = 0.0;  // sum of |weight| of channel k: bounds the quantisation error
        for (int64_t j = 0; j < c.Cin * c.kH * c.kW; ++j) wabs += std::abs(p.w[k * c.Cin * c.kH * c.kW + j]);
        wabs *= p.scales[k];
        ASSERT_NEAR(portable[i], ref[i], 1e-5 * (1.0 + std::abs(ref[i]) + wabs * q.scale)) << "output " << i;
        ASSERT_NEAR(portable[i], raw[i], 0.5 * q.scale * wabs + 1e-4) << "output " << i;
    }
}

struct Named {
    const char* name;
    Conv conv;
};

// The default convolution with `edit` applied.
template <class Edit>
Conv with(Conv c, Edit&& edit) {
    edit(c);
    return c;
}

TEST(Int8Conv, MatchesReferenceOnBothPaths) {
    const Named cases[] = {
        {"3x3 pads 1 on 5x5", with(Conv{}, [](Conv& c) { c.Cin = 5, c.Cout = 7, c.pads = {1, 1, 1, 1}; })},
        {"stride 3 without interior rows",
         with(Conv{}, [](Conv& c) {
             c.H = 4, c.W = 7, c.kH = 5, c.kW = 3, c.strides = {3, 3}, c.pads = {0, 0, 2, 0};
         })},
        {"Cout 20", with(Conv{}, [](Conv& c) { c.Cin = 8, c.Cout = 20, c.H = 9, c.W = 11, c.pads = {1, 1, 1, 1}; })},
        {"1x1 with 64 channels",
         with(Conv{}, [](Conv& c) { c.Cin = 64, c.Cout = 48, c.kH = c.kW = 1, c.H = 6, c.W = 13; })},
        {"1x1 with 3 channels",
         with(Conv{}, [](Conv& c) { c.Cin = 3, c.Cout = 5, c.kH = c.kW = 1, c.H = 4, c.W = 3; })},
        {"dilated, strided, uneven pads", with(Conv{}, [](Conv& c) {
             c.N = 2, c.Cin = 19, c.Cout = 33, c.H = 17, c.W = 14, c.strides = {2, 1}, c.dilations = {2, 3},
             c.pads = {2, 0, 1, 3};
         })},
        {"wide map, many rows", with(Conv{}, [](Conv& c) {
             c.Cin = 48, c.Cout = 32, c.H = 24, c.W = 37, c.pads = {1, 1, 1, 1};
         })},
        {"kernel as wide as the padded input", with(Conv{}, [](Conv& c) { c.H = 3, c.W = 2, c.pads = {0, 1, 0, 0}; })},
    };
    for (const Named& n : cases) {
        SCOPED_TRACE(n.name);
        checkConv(n.conv, randomInput(n.conv, 11));
    }
}

TEST(Int8Conv, TilesMatchTheOtherPaths) {
    // Input channels that fill 64-byte tile rows (62 padded to 64 among
    // them): the tile path's zero margins stand in for the padded taps, its
    // copies of each row are placed per kernel column (dilated columns whose
    // reads start past the first 16 pixels among them), and columns past the
    // output's width or channels past Cout are dropped. Column strides other
    // than 1 take the 512-bit block on the same processor.
    const Named cases[] = {
        {"64 channels, 3x3 pads 1", with(Conv{}, [](Conv& c) { c.Cin = 64, c.Cout = 16, c.H = 5, c.W = 5, c.pads = {1, 1, 1, 1}; })},
        {"62 channels, strided columns", with(Conv{}, [](Conv& c) {
             c.Cin = 62, c.Cout = 33, c.H = 19, c.W = 21, c.strides = {1, 2}, c.pads = {1, 1, 1, 1};
         })},
        {"two images, dilated, strided, uneven pads", with(Conv{}, [](Conv& c) {
             c.N = 2, c.Cin = 64, c.Cout = 48, c.H = 17, c.W = 23, c.kW = 5, c.strides = {2, 3},
             c.dilations = {1, 2}, c.pads = {2, 0, 1, 3};
         })},
        {"two images, columns dilated past 16 pixels", with(Conv{}, [](Conv& c) {
             c.N = 2, c.Cin = 64, c.Cout = 48, c.H = 9, c.W = 41, c.kW = 5, c.strides = {2, 1},
             c.dilations = {1, 7}, c.pads = {1, 2, 0, 3};
         })},
        {"128 channels, wide pads", with(Conv{}, [](Conv& c) {
             c.Cin = 128, c.Cout = 20, c.H = 9, c.W = 40, c.kH = 5, c.dilations = {2, 2}, c.pads = {3, 4, 0, 1};
         })},
        {"1x3 over 192 channels, 50 columns", with(Conv{}, [](Conv& c) {
             c.Cin = 192, c.Cout = 80, c.H = 3, c.W = 50, c.kH = 1, c.pads = {0, 1, 0, 1};
         })},
        {"1x1 over 256 channels, 20 columns", with(Conv{}, [](Conv& c) {
             c.Cin = 256, c.Cout = 24, c.H = 3, c.W = 20, c.kH = c.kW = 1;
         })},
    };
    for (const Named& n : cases) {
        SCOPED_TRACE(n.name);
        checkConv(n.conv, randomInput(n.conv, 13));
    }
}

TEST(Int8Conv, InputRangeSetsZeroPoint) {
    Conv c;
    c.Cin = 6, c.Cout = 5, c.pads = {1, 1, 1, 1};
    checkConv(c, randomInput(c, 3, 0.5f, 4.0f));    // no negative value: zero point 0
    checkConv(c, randomInput(c, 4, -4.0f, -0.5f));  // no positive value: zero point 255
}

TEST(Int8Conv, AllZeroInputGivesTheBias) {
    Conv c;
    c.Cin = 8, c.Cout = 20, c.H = 6, c.W = 6, c.pads = {1, 1, 1, 1};
    const Params p = randomParams(c, 5);
    const std::vector<float> x(c.N * c.Cin * c.H * c.W, 0.0f);
    for (VnniKind k : paths()) {
        const std::vector<float> y = runNode(c, p, x, k);
        const size_t plane = c.Ho() * c.Wo();
        for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], p.bias[i / plane]) << "output " << i;
    }
}

TEST(Int8Conv, HalfStepsRoundToEven) {
    // Range [0, 255] gives scale 1 and zero point 0; a 1x1 identity returns
    // the quantised values: 2.5 -> 2, 3.5 -> 4, 0.5 -> 0, 254.5 -> 254.
    Conv c;
    c.Cin = 1, c.Cout = 1, c.kH = c.kW = 1, c.H = 1, c.W = 6;
    const Params p{{1}, {1.0f}, {0.0f}};
    const std::vector<float> x = {2.5f, 3.5f, 0.5f, 254.5f, 255.0f, 0.0f};
    for (VnniKind k : paths()) EXPECT_EQ(runNode(c, p, x, k), (std::vector<float>{2, 4, 0, 254, 255, 0}));
}

TEST(Int8Conv, ValuesNearHalfStepsRoundAsTheTrueQuotient) {
    // A 1x1 identity over values at, just below and just above the half-way
    // points between quantisation steps (and at the steps), with a scale
    // that is not a power of two: every output is scale x (q - zp) with q
    // from the correctly rounded quotient v / scale.
    Conv c;
    c.Cin = 1, c.Cout = 1, c.kH = c.kW = 1, c.H = 1;
    std::vector<float> x = {-3.7f, 5.1f};
    const float scale = (5.1f - -3.7f) / 255.0f;
    for (int k = -107; k <= 147; ++k)
        for (float step : {0.5f, 0.0f}) {
            float v = (static_cast<float>(k) + step) * scale;
            for (int u = 0; u < 3; ++u) v = std::nextafter(v, -INFINITY);
            for (int u = 0; u < 7; ++u, v = std::nextafter(v, INFINITY))
                if (v > -3.7f && v < 5.1f) x.push_back(v);
        }
    c.W = static_cast<int64_t>(x.size());
    const Params p{{1}, {1.0f}, {0.0f}};
    const Quant q = dynamicQuant(x);
    ASSERT_EQ(q.scale, scale);
    std::vector<float> want;
    for (float v : x) {
        const float level = std::clamp(std::nearbyint(v / q.scale) + q.zp, 0.0f, 255.0f);
        want.push_back(q.scale * static_cast<float>(static_cast<int32_t>(level) - static_cast<int32_t>(q.zp)));
    }
    for (VnniKind k : {VnniKind::None, zo::vnniSupport()}) EXPECT_EQ(runNode(c, p, x, k), want) << int(k);
}

TEST(Int8Conv, ValuesNearHalfStepsOverManyChannels) {
    // The values at and beside the half-way points between quantisation
    // steps spread over 64 channels, so that every path (the tiles among
    // them) quantises them in its own layout; each must match the portable
    // path's true quotients bit for bit.
    Conv c;
    c.Cin = 64, c.Cout = 16, c.kH = c.kW = 1, c.H = 3, c.W = 37;
    std::vector<float> x = {-3.7f, 5.1f};
    const float scale = (5.1f - -3.7f) / 255.0f;
    for (int k = -107; x.size() < size_t(c.Cin * c.H * c.W); k = k == 147 ? -107 : k + 1)
        for (float step : {0.5f, 0.0f}) {
            float v = (static_cast<float>(k) + step) * scale;
            for (int u = 0; u < 2; ++u) v = std::nextafter(v, -INFINITY);
            for (int u = 0; u < 5; ++u, v = std::nextafter(v, INFINITY))
                if (v > -3.7f && v < 5.1f) x.push_back(v);
        }
    x.resize(c.Cin * c.H * c.W);
    ASSERT_EQ(dynamicQuant(x).scale, scale);
    checkConv(c, x);
}

TEST(Int8Conv, EmptyInputs) {
    Conv none;
    none.N = 0;  // no image: an empty output
    Conv flat;
    flat.H = 0, flat.kH = 1, flat.pads = {1, 1, 1, 1};  // no input row: every tap lies in the padding
    for (VnniKind k : paths()) {
        EXPECT_TRUE(runNode(none, randomParams(none, 2), {}, k).empty());
        const Params p = randomParams(flat, 2);
        const std::vector<float> y = runNode(flat, p, {}, k);
        const size_t plane = flat.Ho() * flat.Wo();
        ASSERT_EQ(y.size(), flat.Cout * plane);
        for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], p.bias[i / plane]) << "output " << i;
    }
}

TEST(Int8Conv, ConcurrentRunsOfOneKernel) {
    // The first runs race to prepare the weights; every run sees them whole.
    Conv c;
    c.Cin = 24, c.Cout = 20, c.H = 12, c.W = 10, c.pads = {1, 1, 1, 1};
    const Params p = randomParams(c, 8);
    const std::vector<float> x = randomInput(c, 6);
    const std::vector<float> expected = runNode(c, p, x, VnniKind::None);
    for (VnniKind k : paths()) {
        zotest::OrtGraph g = graph(c, p, k);
        std::vector<std::vector<float>> got(4);
        std::vector<std::thread> threads;
        for (auto& y : got) threads.emplace_back([&] { y = run(g, c, x); });
        for (auto& t : threads) t.join();
        for (const auto& y : got) EXPECT_EQ(y, expected);
    }
}

TEST(Int8Conv, SameBytesWhicheverTaskTakesTheRows) {
    // The output rows go out in blocks to the pool's tasks, and a task done
    // with its own takes the others' (a worker preempted or late to wake
    // leaves its rows to them): which task computes a row, and after which
    // rows, must not change its bytes. Runs on pools capped at 1 to 4
    // workers, from inside a pool chunk (one task going through every other
    // task's rows in turn, its windows crossing their boundaries), and many
    // at once on more threads than the machine has (tasks preempted, their
    // rows taken by others).
    const Named cases[] = {
        {"3x3 dilated rows, two images", with(Conv{}, [](Conv& c) {
             c.N = 2, c.Cin = 20, c.Cout = 24, c.H = 37, c.W = 9, c.dilations = {2, 1}, c.pads = {2, 1, 2, 1};
         })},
        {"5 rows strided, tile channels", with(Conv{}, [](Conv& c) {
             c.Cin = 64, c.Cout = 32, c.H = 41, c.W = 18, c.kH = 5, c.strides = {2, 1}, c.pads = {2, 1, 2, 1};
         })},
        {"1x1 over 256 channels", with(Conv{}, [](Conv& c) {
             c.Cin = 256, c.Cout = 32, c.H = 29, c.W = 16, c.kH = c.kW = 1;
         })},
    };
    for (const Named& n : cases) {
        SCOPED_TRACE(n.name);
        const Conv& c = n.conv;
        const Params p = randomParams(c, 4);
        const std::vector<float> x = randomInput(c, 9);
        const std::vector<float> expected = runNode(c, p, x, VnniKind::None);
        for (VnniKind k : paths()) {
            SCOPED_TRACE(int(k));
            zotest::OrtGraph g = graph(c, p, k);
            for (int32_t cap = 1; cap <= 4; ++cap) {
                std::vector<float> y;
                std::thread([&] {
                    zo::pool::setThreadWorkers(cap);
                    y = run(g, c, x);
                }).join();
                EXPECT_EQ(y, expected) << "workers " << cap;
            }
            std::vector<float> nested;
            std::thread([&] {
                zo::pool::parallelFor(2, 1, [&](uint64_t b, uint64_t) {
                    if (b == 0) nested = run(g, c, x);
                });
            }).join();
            EXPECT_EQ(nested, expected) << "inside a pool chunk";
            const unsigned crowd = 2 * std::max(2u, std::thread::hardware_concurrency());
            std::vector<std::vector<float>> got(crowd);
            std::vector<std::thread> threads;
            for (auto& y : got)
                threads.emplace_back([&] {
                    for (int r = 0; r < 2; ++r) y = run(g, c, x);
                });
            for (auto& t : threads) t.join();
            for (const auto& y : got) EXPECT_EQ(y, expected) << "crowded";
        }
    }
}

TEST(Int8Conv, PathSwitch) {
    zo::setInt8ConvPath(VnniKind::None);
    zo::Int8ConvKernel forced({}, {}, {}, 1);
    zo::setInt8ConvPath(std::nullopt);
    zo::Int8ConvKernel chosen({}, {}, {}, 1);
    EXPECT_FALSE(forced.usesVnni());
    EXPECT_EQ(chosen.usesVnni(), zo::vnniSupport() != VnniKind::None);
    EXPECT_TRUE(zo::vnniAvailable(VnniKind::None));
}

TEST(Int8Conv, RefusesInconsistentNodes) {
    auto with = [](auto&& edit) {
        Conv c;
        edit(c);
        return c;
    };
    const struct {
        Conv conv;
        const char* text;
    } cases[] = {
        {with([](Conv& c) { c.xChannels = 3; }), "input has 3 channels but the weights take 4"},
        {with([](Conv& c) { c.group = 2; }),
         "group 2 is not supported (the operator computes an ungrouped convolution)"},
        {with([](Conv& c) { c.scaleCount = 3; }), "weight scales hold 3 values, expected 4 (one per output channel)"},
        {with([](Conv& c) { c.biasCount = 5; }), "bias holds 5 values, expected 4 (one per output channel)"},
        {with([](Conv& c) { c.kH = 7; }), "the kernel height spans 7 but the padded input holds 5"},
        {with([](Conv& c) { c.dilations = {1, 3}; }), "the kernel width spans 7 but the padded input holds 5"},
        {with([](Conv& c) { c.xDims = {4, 5, 5}; }), "input X must have rank 4 [N, Cin, H, W], got rank 3"},
        {with([](Conv& c) { c.wDims = {4, 4, 9}; }), "weights must have rank 4 [Cout, Cin, kH, kW], got rank 3"},
        {with([](Conv& c) { c.strides = {0, 1}; }), "strides and dilations must lie in [1, 2^30]"},
        {with([](Conv& c) { c.pads = {0, -1, 0, 0}; }), "pads must lie in [0, 2^30]"},
        {with([](Conv& c) { c.Cin = 4096, c.Cout = 1, c.H = c.W = 3; }),
         "input channels x kernel taps (4096 x 3 x 3) exceed 32896, beyond which the integer sums overflow"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        const Params p = randomParams(t.conv, 1);
        const std::vector<float> x(elementCount(t.conv), 0.5f);
        zotest::OrtGraph g = graph(t.conv, p, std::nullopt);
        const std::string error = zotest::runError(g, {{"X", {t.conv.inputShape(), x}}});
        EXPECT_NE(error.find(std::string("com.vantorix.int8::Int8ConvVNNI: ") + t.text), std::string::npos) << error;
    }
}

}  // namespace
