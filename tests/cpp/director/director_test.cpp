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
#include <thread>

#include "director/director_fixture.h"
#include "zo/graph/onnx_wire.h"
#include "zo/render/custom_ops.h"
#include "zo/render/int8_conv.h"
#include "zo/render/lip_map.h"

using namespace zotest;
using testing::HasSubstr;
using testing::Not;

namespace {

// A null r together with a non-empty what means the load threw; err is filled either way.
struct Loaded {
    std::unique_ptr<zo::Renderer> r;
    std::string err;   // stderr during the load
    std::string what;  // the load's exception, if any
};

// Captures stderr around Renderer::load and catches the exception into what rather than failing
// the test, so refusal cases can check both the message and the log.
Loaded loadRenderer(GenBundle& b, const std::string& key = "render", const std::string& ep = "", int threads = 1) {
    Loaded l;
    testing::internal::CaptureStderr();
    try {
        zo::Renderer::load(l.r, b.manifest, *b.identity, key, threads, ep);
    } catch (const std::exception& e) {
        l.what = e.what();
    }
    // Runs after the try block, so capture is ended even when the load threw and later tests write
    // to stderr as usual.
    l.err = testing::internal::GetCapturedStderr();
    return l;
}


}  // namespace

// ---- record helpers ---------------------------------------------------------

TEST(DirectorRecord, NewRendererAndSharedHelpers) {
    // A default-constructed renderer has no session loaded: the ep name and load note are empty
    // and the batch is 0.
    zo::Renderer r;
    EXPECT_EQ(r.epName(), "");
    EXPECT_EQ(r.loadNote(), "");
    EXPECT_EQ(r.batch(), 0);
    // The cache directory ends in the runtime's version string, so each runtime version gets its
    // own cache.
    EXPECT_EQ(zo::coremlCacheDir("/b"), "/b/.coreml_cache/ort" + std::string(Ort::GetVersionString()));
    const std::pair<const char*, const char*> units[] = {
        {"cpu", "CPUOnly"}, {"gpu", "CPUAndGPU"}, {"ane", "CPUAndNeuralEngine"}, {"all", "ALL"}, {"ALL", "ALL"}, {"", "ALL"}};
    for (auto [unit, want] : units) EXPECT_STREQ(zo::coremlComputeUnits(unit), want) << unit;
}

TEST(DirectorRecord, MemberPathRefusesKeysLeavingTheBundle) {
    zo::Manifest m;
    m.bundleDir = "/bundle";
    // A key k becomes model_k.onnx inside bundleDir.
    EXPECT_EQ(zo::directorMemberPath(m, "b1_int8"), "/bundle/model_b1_int8.onnx");
    // Each key holds a slash, a backslash or two dots, even inside a name as in "x..y"; every one
    // must throw instead of returning a path.
    for (const char* key : {"../x", "a/b", "a\\b", "..", "x..y"}) {
        try {
            zo::directorMemberPath(m, key);
            // Reached only when directorMemberPath returned without throwing.
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("Renderer: model key '")) << key;
        }
    }
}

TEST(DirectorRecord, LegacyRefusalNamesAgentOrDirectory) {
    zo::Manifest m;
    m.bundleDir = "/bundles/x";
    // Runs once with an agent name and once with none, to check both forms of the message.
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
        // With no agent, the message names the bundle directory instead, and the pull command
        // shows a placeholder.
        const std::string ident = *agent ? agent : "/bundles/x";
        const std::string code = *agent ? agent : "<agent code>";
        EXPECT_THAT(what, testing::StartsWith("Renderer: LEGACY COMPOSE REFUSED for identity '" + ident + "' (b1): why. "));
        EXPECT_THAT(what, HasSubstr("`vantorix pull " + code + " --force`"));
        EXPECT_THAT(what, HasSubstr("\"Download model\""));
        // substr(10) drops the ten characters "Renderer: ", so the stderr line is the same message
        // behind the error tag.
        EXPECT_EQ(err, "[zo] ERROR: " + what.substr(10) + "\n");
    }
}

// ---- prediction -------------------------------------------------------------

TEST(DirectorPrediction, Sequences) {
    struct Case {
        int nt;
        std::vector<int> walk, want;
    };
    // want[i] is the prediction after walk[i] is seen. With nt 5 the first step predicts forward
    // (2 gives 3); after 2 to 1 it predicts 0, after 1 to 0 it turns back to 1. At index 4, case
    // two predicts 3, while case four predicts 0 once the walk has wrapped from 4 to 0. With nt 1
    // the prediction is always 0.
    const Case cases[] = {
        {5, {0, 1, 2}, {1, 2, 3}},
        {5, {0, 1, 2, 3, 4, 3}, {1, 2, 3, 4, 3, 2}},
        {5, {2, 1, 0}, {3, 0, 1}},
        {5, {3, 4, 0, 1, 2, 3, 4}, {4, 3, 1, 2, 3, 4, 0}},
        {1, {0, 0}, {0, 0}},
        {2, {0, 1, 0}, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        // A fresh SiWalk per case, so no history carries over between cases.
        zo::SiWalk w;
        for (size_t i = 0; i < c.walk.size(); ++i)
            EXPECT_EQ(zo::predictNextSourceIndex(w, c.walk[i], c.nt), c.want[i]) << "nt " << c.nt << " step " << i;
    }
}

// ---- load and render --------------------------------------------------------

TEST(DirectorLoad, DefaultBundleHoistsAndReports) {
    // The default bundle has crop 32 and 5 frames.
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
    // Echoes the captured log so it shows in the test output.
    std::cerr << l.err;
    const std::vector<float> kp = restKeypoints();
    const int32_t si = 0;
    // Source index 0 with the same keypoints as source and driving, so the mouth is at rest.
    const float* out = l.r->render(&si, kp.data(), kp.data(), 1);
    double sum = 0;
    for (int i = 0; i < 3 * kCrop * kCrop; ++i) sum += out[i];
    // Only the first frame's three channels are summed, which shows the render wrote a frame that
    // is not all zero.
    EXPECT_GT(sum, 0);
}

namespace {

// Rewrites the bundle's lip_template.v1.json with a Python statement on `t`.
void editTemplate(GenBundle& b, const std::string& statement) {
    const std::string file = b.path + "/lip_template.v1.json";
    // The statement and path sit between single quotes in the shell command, so neither may
    // contain one. The statement sees the parsed template as t, and the file is rewritten in
    // place.
    const std::string cmd = "'" + std::string(ZO_PYTHON) + "' -c 'import json,sys; p=sys.argv[1]; t=json.load(open(p)); " +
                            statement + "; json.dump(t, open(p, \"w\"))' '" + file + "'";
    ASSERT_EQ(runCommand(cmd), 0) << cmd;
    // Rebuilds manifest and identity, so the next load reads the edited template.
    b.reload();
}

}  // namespace

TEST(DirectorLoad, Refusals) {
    struct Case {
        const char* name;
        std::string extra;   // generator options
        std::string edit;    // Python statement on the template, or "rm" / "empty-member"
        std::string key, ep;
        std::string what;    // the error's beginning or a part of it
        // Set for the cases that go through the legacy refusal, which also writes an "[zo] ERROR:
        // " line to stderr.
        bool legacy;         // the "[zo] ERROR: " line is written
    };
    const std::string legacy = "Renderer: LEGACY COMPOSE REFUSED for identity 'synthetic-demo' (";
    // Each case builds its own bundle, applies its edit, loads with its key and ep, and expects no
    // renderer.
    const Case cases[] = {
        {"no template", "{}", "rm", "render", "", legacy + "render): this bundle carries no lip_template.v1.json (its director would compose the graph's own ELLIPSE). ", true},
        {"no lip_map", "{}", "del t[\"lip_map\"]", "render", "", legacy + "render): its lip_template.v1.json is the closed-mouth plate template with no lip_map (compose v2 is built only from the mediapipe lip map). ", true},
        {"other key", "{}", "", "b24_fp32", "", legacy + "b24_fp32): its lip_template.v1.json carries no compose_v2 structure for model_b24_fp32.onnx (a bundle published before compose v2). ", true},
        {"unreadable", "{}", "t[\"compose_v2\"][\"graphs\"][\"model_render.onnx\"][\"source_sha256\"]=\"x\"", "render", "", legacy + "render): its compose_v2 structure is unreadable: ", true},
        {"empty member", "{}", "empty-member", "render", "", legacy + "render): the director graph could not be read for the compose v2 splice. ", true},
        {"22 rows", "{\"director\": {\"kind\": \"plain\", \"kp_rows\": 22}}", "", "render", "", "model_render.onnx — the graph declares kp_driving with 22 keypoint rows, and this renderer feeds 21 (zo::kHostKpRows, zo/zo.h). That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW", false},
        {"20 rows", "{\"director\": {\"kind\": \"plain\", \"kp_rows\": 20}}", "", "render", "", "with 20 keypoint rows, and this renderer feeds 21 (zo::kHostKpRows, zo/zo.h). REFUSING AT LOAD rather than dying inside ORT at the first Run.", false},
        {"xnnpack", "{}", "", "render", "xnnpack", "Renderer: ep 'xnnpack' is REFUSED. ", false},
        {"xnnpack+", "{}", "", "render", "xnnpack-fp16", "Renderer: ep 'xnnpack-fp16' is REFUSED. ", false},
        {"xnn", "{}", "", "render", "xnn", "Renderer: unknown ep 'xnn'", false},
        {"cpu", "{}", "", "render", "cpu", "Renderer: unknown ep 'cpu'", false},
        {"key leaves bundle", "{}", "", "../render", "", "Renderer: model key '../render'", false},
        {"member missing", "{}", "rm-member", "render", "", "Renderer: cannot open ", false},
        {"symbolic batch", "{\"director\": {\"kind\": \"plain\", \"batch\": \"N\"}}", "", "render", "", "pooled64 input not found / bad shape", false},
        {"lip canvas", "{\"director\": {\"lip_canvas\": 48}}", "", "render", "", "Renderer: the compose v2 graph's lip_delivery canvas is 48 and this bundle's manifest declares crop 32 — refusing", false},
        {"no warp prior", "{\"identity\": {\"prior\": \"fs_red\"}}", "", "render", "", "m4b graph (P_rgb input) but this bundle carries no warp prior: ", false},
    };
    {   // Process-wide state (the runtime's environment, the operator domains) comes up once.
        // Loading once before the cases means threads started by process-wide set-up are already
        // counted in before. The thread check then sees only what a refused load leaves behind.
        GenBundle warm;
        loadRenderer(warm);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenBundle b(c.extra);
        if (c.edit == "rm") {
            std::remove((b.path + "/lip_template.v1.json").c_str());
            // Reloads manifest and identity after the template is removed.
            b.reload();
        } else if (c.edit == "rm-member") {
            std::remove((b.path + "/model_render.onnx").c_str());
        } else if (c.edit == "empty-member") {
            // The member file is kept but truncated to zero bytes.
            writeFile(b.path + "/model_render.onnx", "");
        } else if (!c.edit.empty()) {
            editTemplate(b, c.edit);
        }
        const int before = threadCount();
        Loaded l = loadRenderer(b, c.key, c.ep);
        EXPECT_FALSE(l.r);
        EXPECT_THAT(l.what, HasSubstr(c.what));
        EXPECT_EQ(l.err.find("[zo] ERROR: ") != std::string::npos, c.legacy) << l.err;
        // A refused load must not leave an extra thread running in the process.
        EXPECT_EQ(threadCount(), before) << "nothing left running";
    }
}

TEST(DirectorLoad, ExecutionProviderFallbacks) {
    GenBundle b;
    {   // CoreML is not in this runtime: one notice, then the CPU provider.
        // The "coreml:all" ep must fall back to CPU with the refusal notice written exactly once.
        Loaded l = loadRenderer(b, "render", "coreml:all");
        ASSERT_TRUE(l.r) << l.what;
        EXPECT_EQ(l.r->epName(), "cpu");
        size_t n = 0;
        // Counts every occurrence by restarting the search one past each hit.
        for (size_t p = 0; (p = l.err.find("[zo] CoreML EP session refused: ", p)) != std::string::npos; ++p) ++n;
        EXPECT_EQ(n, 1u) << l.err;
        EXPECT_THAT(l.err, HasSubstr(" — falling back to the ORT CPU EP\n"));
        EXPECT_THAT(l.err, HasSubstr("[zo] director ep=cpu (ORT CPU EP)"));
    }
    {   // NEON: the notice and the CPU provider; ZO_CONV_BACKEND only for an empty ep and exactly "neon".
        struct Neon {
            const char* ep;
            const char* backend;
            bool notice;
        };
        // Only ep "neon", or an empty ep with ZO_CONV_BACKEND exactly "neon", prints the notice.
        // "NEON" and "neons" print nothing, and every case ends on the CPU provider.
        for (Neon c : {Neon{"neon", nullptr, true}, Neon{"", "neon", true}, Neon{"", "NEON", false},
                       Neon{"", "neons", false}}) {
            ScopedEnv env("ZO_CONV_BACKEND", c.backend);
            Loaded l = loadRenderer(b, "render", c.ep);
            ASSERT_TRUE(l.r) << l.what;
            EXPECT_EQ(l.err.find("[zo] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n") !=
                          std::string::npos,
                      c.notice)
                << c.ep << "/" << (c.backend ? c.backend : "");
            EXPECT_EQ(l.r->epName(), "cpu");
        }
    }
}

TEST(DirectorLoad, CoremlSecondFailurePropagatesWithoutSecondNotice) {
    // The bundle's graph has GridSampleFast built in, so the later ZO_GS_FAST=0 cannot be met and
    // the load must fail.
    GenBundle b("{\"warp_graph\": {\"gs_op\": \"GridSampleFast\"}}");
    ScopedEnv env("ZO_GS_FAST", "0");
    Loaded l = loadRenderer(b, "render", "coreml:ane");
    EXPECT_FALSE(l.r);
    EXPECT_THAT(l.what, testing::StartsWith("Renderer: ZO_GS_FAST=0 (or VANTORIX_MORVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but "));
    EXPECT_THAT(l.what, HasSubstr("model_render.onnx has com.vantorix::GridSampleFast BAKED INTO THE GRAPH."));
    size_t n = 0;
    // The load fails after the CoreML refusal, yet the refusal notice appears once only.
    for (size_t p = 0; (p = l.err.find("CoreML EP session refused", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 1u);
}

TEST(DirectorLoad, RewriteSwitchesAndHoistReasons) {
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> present, absent;
        bool hoisted;
    };
    const std::string gs = "[zo] std GridSample -> com.vantorix::GridSampleFast load-time rewrite: 1 node(s) (render)";
    const std::string disabled = "[zo] ZO_GS_REWRITE=0: load-time std GridSample -> com.vantorix::GridSampleFast rewrite DISABLED (render); ";
    // Each case lists environment settings, log strings that must and must not appear, and whether
    // the cone ends up hoisted. Every load must also render. An empty ZO_GS_FAST still lets the
    // rewrite run, and the warp node removes the cone, so nothing is hoisted.
    const Case cases[] = {
        {"gs fast empty is unset", "{}", {{"ZO_GS_FAST", ""}}, {gs}, {disabled}, true},
        {"gs rewrite off", "{}", {{"ZO_GS_REWRITE", "0"}}, {disabled}, {gs}, true},
        {"gs fast off, standard graph", "{}", {{"ZO_GS_FAST", "0"}, {"ZO_GS_REWRITE", "0"}}, {}, {gs, disabled}, true},
        {"warp node", "{}", {{"ZO_WARP_NODE", "1"}},
         {"[zo] director warp -> com.vantorix::WarpDirector (", " nodes removed, the source cone with them)\n",
          "[zo] source-cone hoist SKIPPED (render): the warp node subsumes the cone — there is nothing left to hoist\n"},
         {"warp fuse", gs}, false},
        {"warp node off by 0", "{}", {{"ZO_WARP_NODE", "0"}, {"ZO_WARP_FUSE", "1"}}, {gs}, {"director warp", "warp fuse"}, true},
        {"warp fuse", "{}", {{"ZO_WARP_NODE", "1"}, {"ZO_WARP_FUSE", "1"}},
         {"[zo] warp fuse: grid in the warp, exit in the warp, 2 keypoint Sub(s) -> SubBcastKHWC (", "; multiply-add form plain)\n"}, {}, false},
        {"warp fuse verify", "{}", {{"ZO_WARP_NODE", "1"}, {"ZO_WARP_FUSE", "verify"}},
         {"[zo] warp fuse VERIFY: grid computed beside ORT's, exit in the warp, "}, {}, false},
        {"two concats", "{\"director\": {\"two_concats\": true}}", {},
         {"[zo] source-cone hoist NOT applied (render): expected exactly one Concat consuming P_rgb, found 2\n"}, {}, false},
        {"batch 4 cone", "{\"director\": {\"kind\": \"plain\", \"batch\": 4}}", {},
         {"[zo] source-cone hoist NOT applied (render): batch-1 lever; this graph declares batch 4\n"}, {}, false},
        {"symbolic boundary", "{\"director\": {\"symbolic\": true}}", {},
         {"[zo] source-cone hoist NOT applied (render): boundary shape is not static\n"}, {}, false},
        {"P_rgb read outside the cone", "{\"director\": {\"prgb_outside\": true}}", {},
         {"[zo] source-cone hoist NOT applied (render): "}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenBundle b(c.extra);
        std::vector<std::unique_ptr<ScopedEnv>> envs;
        // Each ScopedEnv lives in envs until the iteration ends, so the settings hold through the
        // load and the render.
        for (auto [k, v] : c.env) envs.push_back(std::make_unique<ScopedEnv>(k, v));
        Loaded l = loadRenderer(b);
        ASSERT_TRUE(l.r) << l.what << l.err;
        for (const std::string& s : c.present) EXPECT_THAT(l.err, HasSubstr(s));
        for (const std::string& s : c.absent) EXPECT_THAT(l.err, Not(HasSubstr(s)));
        EXPECT_EQ(l.r->coneHoisted(), c.hoisted);
        std::vector<float> kp = restKeypoints();
        // One source index and one keypoint row per batch slot, so the batch-4 case feeds four.
        std::vector<int32_t> si(l.r->batch(), 1);
        std::vector<float> xs, xd;
        for (int i = 0; i < l.r->batch(); ++i) xs.insert(xs.end(), kp.begin(), kp.end());
        xd = xs;
        EXPECT_NO_THROW(l.r->render(si.data(), xs.data(), xd.data(), l.r->batch()));
    }
}

// ---- rendering --------------------------------------------------------------

TEST(DirectorRender, BatchPaddedWithLastFrameAndBadN) {
    // The graph's batch is fixed at 4 and two frames are rendered, so rows 2 and 3 must be
    // padding.
    GenBundle b("{\"director\": {\"kind\": \"plain\", \"batch\": 4}}");
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r) << l.what;
    ASSERT_EQ(l.r->batch(), 4);
    zo::RendererProbe p{*l.r};
    std::vector<float> xs = restKeypoints(), xd = openMouth(restKeypoints(), 0.05f);
    std::vector<float> xs2 = openMouth(restKeypoints(), 0.01f), xd2 = openMouth(restKeypoints(), 0.09f);
    xs.insert(xs.end(), xs2.begin(), xs2.end());
    xd.insert(xd.end(), xd2.begin(), xd2.end());
    const int32_t si[2] = {1, 3};
    // n 0 and n 5 (above the batch of 4) must both throw "render: bad n".
    for (int n : {0, 5}) {
        try {
            l.r->render(si, xs.data(), xd.data(), n);
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "render: bad n");
        }
    }
    const float* out = l.r->render(si, xs.data(), xd.data(), 2);
    const size_t rgb = 3 * kCrop * kCrop, mask = kCrop * kCrop;
    // Compares row a with row c in a flat buffer of per elements per row.
    auto rowsEqual = [](const std::vector<float>& v, size_t per, int a, int c) {
        return std::equal(v.begin() + a * per, v.begin() + (a + 1) * per, v.begin() + c * per);
    };
    // Padding rows 2 and 3 repeat row 1, the last real frame, in every input and in the output.
    for (int row : {2, 3}) {
        // A pooled row holds 65536 floats, the 64×32×32 shape that runWhole feeds.
        EXPECT_TRUE(rowsEqual(p.pooledIn(), 65536, 1, row));
        EXPECT_TRUE(rowsEqual(p.pRgbIn(), rgb, 1, row));
        EXPECT_TRUE(rowsEqual(p.kpSourceIn(), 63, 1, row));
        EXPECT_TRUE(rowsEqual(p.kpDrivingIn(), 63, 1, row));
        EXPECT_TRUE(rowsEqual(p.lipDeliveryIn(), mask, 1, row));
        EXPECT_TRUE(std::equal(out + rgb, out + 2 * rgb, out + row * rgb));
    }
    // The two real frames differ (sources 1 and 3, different mouths), so the padding check cannot
    // pass because all rows are alike.
    EXPECT_FALSE(rowsEqual(p.pooledIn(), 65536, 0, 1));
    EXPECT_FALSE(rowsEqual(p.lipDeliveryIn(), mask, 0, 1));
    // An n below the batch size is accepted.
    EXPECT_NO_THROW(l.r->render(si, xs.data(), xd.data(), 1));
}

namespace {

// The rewritten director run whole, in a session of its own.
std::vector<float> runWhole(GenBundle& b, zo::Renderer& hoisted, int32_t si, const std::vector<float>& xs,
                            const std::vector<float>& xd) {
    zo::Renderer r;
    zo::Bytes bytes;
    testing::internal::CaptureStderr();
    // Writes the rewritten director into bytes and discards its log. The session below runs those
    // bytes with the custom and int8 operator domains registered.
    r.rewriteDirector(b.manifest, "render", false, "all", false, bytes);
    testing::internal::GetCapturedStderr();
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "whole");
    Ort::SessionOptions so;
    zo::addCustomOpDomain(so);
    zo::addInt8OpDomain(so);
    Ort::Session s(env, bytes.data(), bytes.size(), so);
    const int c = kCrop;
    std::vector<float> pooled(65536), prior(3 * c * c), mask(c * c), out(3 * c * c);
    // Builds the inputs the renderer's way: the identity's half rows are converted to float, and
    // the mask comes from the hoisted renderer's lip map for the driving keypoints.
    zo::halfToFloatRow(b.identity->pooled(si), pooled.data(), pooled.size());
    zo::halfToFloatRow(b.identity->P(si), prior.data(), prior.size());
    zo::RendererProbe{hoisted}.lipMap().renderMask(xd.data(), mask.data());
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Shapes: pooled [1,64,32,32], prior and output [1,3,32,32], keypoints [1,21,3], mask
    // [1,1,32,32].
    const int64_t ps[4] = {1, 64, 32, 32}, is[4] = {1, 3, c, c}, ks[3] = {1, 21, 3}, ms[4] = {1, 1, c, c};
    // Mutable copies, because CreateTensor takes a non-const data pointer.
    std::vector<float> xsv = xs, xdv = xd;
    Ort::Value in[5] = {Ort::Value::CreateTensor<float>(mem, pooled.data(), pooled.size(), ps, 4),
                        Ort::Value::CreateTensor<float>(mem, prior.data(), prior.size(), is, 4),
                        Ort::Value::CreateTensor<float>(mem, xdv.data(), 63, ks, 3),
                        Ort::Value::CreateTensor<float>(mem, xsv.data(), 63, ks, 3),
                        Ort::Value::CreateTensor<float>(mem, mask.data(), mask.size(), ms, 4)};
    // names[i] names in[i], so kp_driving receives xd and kp_source receives xs.
    const char* names[5] = {"pooled64", "P_rgb", "kp_driving", "kp_source", "lip_delivery"};
    const char* outName = "rgb";
    Ort::Value o = Ort::Value::CreateTensor<float>(mem, out.data(), out.size(), is, 4);
    // The output is bound to out's buffer, so Run writes straight into out.
    s.Run(Ort::RunOptions(), names, in, 5, &outName, &o, 1);
    return out;
}

}  // namespace

TEST(DirectorRender, HoistedEqualsWholeAndMouthOpensLocally) {
    GenBundle b;
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r && l.r->coneHoisted()) << l.what;
    const std::vector<float> xs = restKeypoints(), xd = openMouth(xs, 0.12f);
    const int32_t si = 2;
    // Both range ends come from separate render calls on the same closed-mouth frame. The copy is
    // taken before the open-mouth render.
    std::vector<float> shut(l.r->render(&si, xs.data(), xs.data(), 1), l.r->render(&si, xs.data(), xs.data(), 1) + 3 * kCrop * kCrop);
    const float* open = l.r->render(&si, xs.data(), xd.data(), 1);
    const std::vector<float> whole = runWhole(b, *l.r, si, xs, xd);
    double maxDiff = 0;
    for (size_t i = 0; i < whole.size(); ++i) maxDiff = std::max(maxDiff, double(std::fabs(whole[i] - open[i])));
    // The hoisted renderer and the whole graph must agree within 1e-5 on every value.
    EXPECT_LT(maxDiff, 1e-5);
    // Mouth box of the generator, widened a little: x 0.3..0.7, y 0.55..0.9.
    double inside = 0, outside = 0;
    for (int y = 0; y < kCrop; ++y)
        for (int x = 0; x < kCrop; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = size_t(ch) * kCrop * kCrop + size_t(y) * kCrop + x;
                const double d = std::fabs(open[i] - shut[i]);
                // For crop 32 this keeps columns 10 to 22 and rows 18 to 28.
                const bool mouth = x >= 0.3 * kCrop && x < 0.7 * kCrop && y >= 0.55 * kCrop && y < 0.9 * kCrop;
                (mouth ? inside : outside) = std::max(mouth ? inside : outside, d);
            }
    // Opening the mouth by 0.12 must change some value in the box by more than 0.15 and nothing
    // outside by 0.02 or more.
    EXPECT_GT(inside, 0.15);
    EXPECT_LT(outside, 0.02);
}

TEST(DirectorRender, FeatSynthGraphGetsTheLipMask) {
    // A featsynth director with the fs_red prior; the load must succeed without hoisting the cone.
    GenBundle b(R"({"director": {"kind": "featsynth"}, "identity": {"prior": "fs_red"}})");
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r) << l.what << l.err;
    EXPECT_FALSE(l.r->coneHoisted());
    zo::RendererProbe p{*l.r};
    const std::vector<float> xs = restKeypoints(), xd = openMouth(xs, 0.12f);
    const int32_t si = 1;
    const std::vector<float> shut(l.r->render(&si, xs.data(), xs.data(), 1),
                                  l.r->render(&si, xs.data(), xs.data(), 1) + 3 * kCrop * kCrop);
    const float* open = l.r->render(&si, xs.data(), xd.data(), 1);
    std::vector<float> mask(kCrop * kCrop);
    p.lipMap().renderMask(xd.data(), mask.data());
    // The renderer's lip_delivery input must equal the mask built from the same lip map and
    // driving keypoints.
    EXPECT_EQ(p.lipDeliveryIn(), mask);
    // The compose moves the crop only under the lip mask.
    double inside = 0, outside = 0;
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < kCrop * kCrop; ++i) {
            const double d = std::fabs(open[ch * kCrop * kCrop + i] - shut[ch * kCrop * kCrop + i]);
            (mask[i] > 0 ? inside : outside) = std::max(mask[i] > 0 ? inside : outside, d);
        }
    EXPECT_GT(inside, 0.0);
    // Outside the mask, the open and shut frames must be identical.
    EXPECT_EQ(outside, 0.0);
}

TEST(DirectorRender, ConeRingPrefetchesAndRunsUncachedOnCaller) {
    GenBundle b;
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r && l.r->coneHoisted()) << l.what;
    zo::RendererProbe p{*l.r};
    EXPECT_EQ(p.boundaryName(), "src_planes");
    // The boundary holds 12×32×32 = 12288 floats per cached source frame.
    EXPECT_EQ(p.boundaryElems(), uint64_t(12 * kCrop * kCrop));
    const std::vector<float> kp = restKeypoints();
    auto render = [&](int32_t si) {
        const float* o = l.r->render(&si, kp.data(), kp.data(), 1);
        return std::vector<float>(o, o + 3 * kCrop * kCrop);
    };
    render(0);  // cold: the caller computes the cone, the worker is asked for 1
    // The caller has run the cone once, for frame 0.
    EXPECT_EQ(p.callerJobs(), 1);
    const std::vector<float> one = render(1);  // waits for (or finds) the worker's slot
    // Frame 1 comes from the worker's prefetch, so the caller's count stays at 1.
    EXPECT_EQ(p.callerJobs(), 1);
    p.settle();
    // Once the worker settles, index 2, predicted from the walk 0 then 1, sits in one of the first
    // two ring slots.
    EXPECT_TRUE(p.slotSi(0) == 2 || p.slotSi(1) == 2);
    render(4);  // uncached, no request pending once settled: the caller runs it
    EXPECT_EQ(p.callerJobs(), 2);
    p.settle();
    // A fresh renderer gives the same frame from a cold start.
    Loaded fresh = loadRenderer(b);
    const int32_t si = 1;
    const float* o = fresh.r->render(&si, kp.data(), kp.data(), 1);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), o));
}

TEST(DirectorRender, FailedConeStaysFailed) {
    GenBundle b("{\"director\": {\"cone_gather\": true}}");
    // Frame 3's prior holds 4.0: the cone's table lookup runs off its end.
    uint16_t* p3 = b.identity->rawPrior.data.get() + size_t(3) * 3 * kCrop * kCrop;
    // Overwrites every value of frame 3's prior in the identity before the load.
    std::fill(p3, p3 + 3 * kCrop * kCrop, uint16_t(0x4400));
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r && l.r->coneHoisted()) << l.what;
    const std::vector<float> kp = restKeypoints();
    const int32_t ok = 0, bad = 3;
    // Frame 0 renders first, so a later failure cannot be a general load problem.
    ASSERT_NO_THROW(l.r->render(&ok, kp.data(), kp.data(), 1));
    // After frame 3 fails, frame 0, which rendered before, throws the same error, and frame 3
    // keeps failing.
    for (int32_t si : {bad, ok, bad}) {
        try {
            l.r->render(&si, kp.data(), kp.data(), 1);
            ADD_FAILURE() << si;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("Renderer: the hoisted source cone failed in ORT — ")) << si;
        }
    }
}

TEST(DirectorRender, VideoPriorAndProfileTeardown) {
    TempDir prof;
    GenBundle b("{\"identity\": {\"prior\": \"video\"}}");
    ASSERT_TRUE(b.identity->priorFromVideo());
    // The profile output path lies inside the temporary directory.
    ScopedEnv env("ZO_ORT_PROFILE", (prof / "p").c_str());
    Loaded l = loadRenderer(b);
    ASSERT_TRUE(l.r && l.r->coneHoisted()) << l.what;
    const std::vector<float> kp = restKeypoints();
    // Five renders, frame 0 twice, so the summary must count 5 frames.
    for (int32_t si : {0, 1, 2, 4, 0}) EXPECT_NO_THROW(l.r->render(&si, kp.data(), kp.data(), 1));
    testing::internal::CaptureStderr();
    // Destroying the renderer while stderr is captured is what writes the profile summary checked
    // below.
    l.r.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::ContainsRegex("\\[zo_ort_profile\\] 5 frames: [0-9.]+ ms/frame in Session::Run\n"));
    EXPECT_THAT(err, HasSubstr("[zo_ort_profile] " + prof.path() + "/p"));
}

TEST(DirectorRender, TwoDirectorsShareOneVideoPrior) {
    // More source frames than the prior cursor keeps, walked in opposite
    // directions by two directors on one identity: each moves the cursor
    // under the other's feet.
    constexpr int nt = 24;
    GenBundle b("{\"identity\": {\"prior\": \"video\"}}", kCrop, nt);
    Loaded a = loadRenderer(b), c = loadRenderer(b);
    ASSERT_TRUE(a.r && c.r) << a.what << c.what;
    const std::vector<float> kp = restKeypoints();
    std::vector<std::vector<float>> want(nt);
    // Reference frames are rendered one at a time by the first renderer before the threads start.
    for (int32_t si = 0; si < nt; ++si) {
        const float* o = a.r->render(&si, kp.data(), kp.data(), 1);
        want[si].assign(o, o + 3 * kCrop * kCrop);
    }
    auto run = [&](zo::Renderer& r, bool forward, int* bad) {
        for (int k = 0; k < 2 * nt; ++k) {
            // Forward runs 0 to 23 twice; backward runs 23 down to 0 twice.
            const int32_t si = forward ? k % nt : (nt - 1 - k % nt);
            const float* o = r.render(&si, kp.data(), kp.data(), 1);
            if (!std::equal(want[si].begin(), want[si].end(), o)) ++*bad;
        }
    };
    int badA = 0, badC = 0;
    // Both renderers run at once on the one identity, and every frame that differs from the
    // reference counts as bad.
    std::thread ta(run, std::ref(*a.r), true, &badA), tc(run, std::ref(*c.r), false, &badC);
    ta.join();
    tc.join();
    EXPECT_EQ(badA, 0);
    EXPECT_EQ(badC, 0);
}

TEST(DirectorLoad, CoremlRewritesKeepTheStandardGraph) {
    // The CoreML provider is not in this runtime, so its rewrite decisions are
    // checked on the rewrite step itself.
    GenBundle b;
    // With the warp node on and the GridSample rewrite off, no unit's log may mention warp or
    // GridSample.
    ScopedEnv node("ZO_WARP_NODE", "1"), gs("ZO_GS_REWRITE", "0");
    struct Case {
        const char* unit;
        bool hoistRefused;
    };
    // "all" and "gpu" refuse the hoist, while "ane" and uppercase "ALL" allow it. The refusal line
    // quotes the unit exactly as passed.
    for (Case c : {Case{"all", true}, Case{"gpu", true}, Case{"ane", false}, Case{"ALL", false}}) {
        SCOPED_TRACE(c.unit);
        zo::Renderer r;
        // rewriteDirector runs on a bare renderer, so the identity is set through the probe first.
        zo::RendererProbe{r}.setIdentity(b.identity.get());
        zo::Bytes bytes;
        testing::internal::CaptureStderr();
        const bool hoisted = r.rewriteDirector(b.manifest, "render", true, c.unit, false, bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, Not(HasSubstr("warp")));
        EXPECT_THAT(err, Not(HasSubstr("GridSample")));
        EXPECT_EQ(hoisted, !c.hoistRefused);
        EXPECT_EQ(err.find("[zo] source-cone hoist NOT applied (render): CoreML unit set '" + std::string(c.unit) +
                           "' can place the director on the GPU and the 12.58 MB boundary input would cross that "
                           "partition every frame (measured 0.61x on an M4) — the cone stays in the graph\n") !=
                      std::string::npos,
                  c.hoistRefused);
    }
}
