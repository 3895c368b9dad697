// The director: record helpers, load-time rewrites and their report, the
// session's execution providers, load refusals, rendering (plain and with the
// hoisted source cone) and the cone ring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

#include "director/director_fixture.h"
#include "zo/graph/onnx_wire.h"
#include "zo/render/custom_ops.h"
#include "zo/render/int8_conv.h"
#include "zo/render/lip_map.h"

using namespace zotest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct Loaded {
    std::unique_ptr<zo::Renderer> r;
    std::string err;   // stderr during the load
    std::string what;  // the load's exception, if any
};

Loaded loadRenderer(GenBundle& b, const std::string& key = "render", const std::string& ep = "", int threads = 1) {
    Loaded l;
    testing::internal::CaptureStderr();
    try {
        zo::Renderer::load(l.r, b.manifest, *b.identity, key, threads, ep);
    } catch (const std::exception& e) {
        l.what = e.what();
    }
    l.err = testing::internal::GetCapturedStderr();
    return l;
}


}  // namespace

// ---- record helpers ---------------------------------------------------------

TEST(DirectorRecord, NewRendererAndSharedHelpers) {
    zo::Renderer r;
    EXPECT_EQ(r.epName(), "");
    EXPECT_EQ(r.loadNote(), "");
    EXPECT_EQ(r.batch(), 0);
    EXPECT_EQ(zo::coremlCacheDir("/b"), "/b/.coreml_cache/ort" + std::string(Ort::GetVersionString()));
    const std::pair<const char*, const char*> units[] = {
        {"cpu", "CPUOnly"}, {"gpu", "CPUAndGPU"}, {"ane", "CPUAndNeuralEngine"}, {"all", "ALL"}, {"ALL", "ALL"}, {"", "ALL"}};
    for (auto [unit, want] : units) EXPECT_STREQ(zo::coremlComputeUnits(unit), want) << unit;
}

TEST(DirectorRecord, MemberPathRefusesKeysLeavingTheBundle) {
    zo::Manifest m;
    m.bundleDir = "/bundle";
    EXPECT_EQ(zo::directorMemberPath(m, "b1_int8"), "/bundle/model_b1_int8.onnx");
    for (const char* key : {"../x", "a/b", "a\\b", "..", "x..y"}) {
        try {
            zo::directorMemberPath(m, key);
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("Renderer: model key '")) << key;
        }
    }
}

TEST(DirectorRecord, LegacyRefusalNamesAgentOrDirectory) {
    zo::Manifest m;
    m.bundleDir = "/bundles/x";
    for (const char* agent : {"agent-7", ""}) {
        m.agent = agent;
        testing::internal::CaptureStderr();
        std::string what;
        try {
            zo::refuseLegacyCompose(m, "b1", "why");
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string ident = *agent ? agent : "/bundles/x";
        const std::string code = *agent ? agent : "<agent code>";
        EXPECT_THAT(what, testing::StartsWith("Renderer: LEGACY COMPOSE REFUSED for identity '" + ident + "' (b1): why. "));
        EXPECT_THAT(what, HasSubstr("`vantorix pull " + code + " --force`"));
        EXPECT_THAT(what, HasSubstr("\"Download model\""));
        EXPECT_EQ(err, "[zo] ERROR: " + what.substr(10) + "\n");
    }
}

// ---- prediction -------------------------------------------------------------

TEST(DirectorPrediction, Sequences) {
    struct Case {
        int nt;
        std::vector<int> walk, want;
    };
    const Case cases[] = {
        {5, {0, 1, 2}, {1, 2, 3}},
        {5, {0, 1, 2, 3, 4, 3}, {1, 2, 3, 4, 3, 2}},
        {5, {2, 1, 0}, {3, 0, 1}},
        {5, {3, 4, 0, 1, 2, 3, 4}, {4, 3, 1, 2, 3, 4, 0}},
        {1, {0, 0}, {0, 0}},
        {2, {0, 1, 0}, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        zo::SiWalk w;
        for (size_t i = 0; i < c.walk.size(); ++i)
            EXPECT_EQ(zo::predictNextSourceIndex(w, c.walk[i], c.nt), c.want[i]) << "nt " << c.nt << " step " << i;
    }
}

// ---- load and render --------------------------------------------------------

TEST(DirectorLoad, DefaultBundleHoistsAndReports) {
    GenBundle b;
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r) << l.what << l.err;
    EXPECT_EQ(l.r->batch(), 1);
    EXPECT_EQ(l.r->epName(), "cpu");
    EXPECT_TRUE(l.r->coneHoisted());
    EXPECT_THAT(l.err, HasSubstr("[zo] source-cone hoist: 'src_planes' [1,12,32,32] leaves the per-frame graph"));
    EXPECT_THAT(l.err, HasSubstr("[zo] std GridSample -> com.vantorix::GridSampleFast load-time rewrite: 1 node(s) (render)\n"));
    EXPECT_THAT(l.err, HasSubstr("[zo] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (render)"));
    EXPECT_THAT(l.err, HasSubstr("[zo] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (render)"));
    EXPECT_THAT(l.err, HasSubstr("[zo] compose: COMPOSE V2 (render)"));
    EXPECT_THAT(l.err, HasSubstr("[zo] director ep=cpu (ORT CPU EP)\n"));
    std::cerr << l.err;
    const std::vector<float> kp = restKeypoints();
    const int32_t si = 0;
    const float* out = l.r->render(&si, kp.data(), kp.data(), 1);
    double sum = 0;
    for (int i = 0; i < 3 * kCrop * kCrop; ++i) sum += out[i];
    EXPECT_GT(sum, 0);
}
