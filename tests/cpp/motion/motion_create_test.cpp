// Opening the audio-to-motion model: metadata, tables, networks, ep texts,
// refusals, and the exported functions on NULL handles.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "motion_fixture.h"
#include "zo/audio/motion.h"

using motiontest::Handle;
using motiontest::MotionDir;

namespace {

// Opens the directory with the given ep text and expects a null handle. The error text is copied
// into the returned string before the Handle's destructor runs.
std::string createError(const std::string& dir, const char* ep = nullptr) {
    Handle h(dir, 1, ep);
    EXPECT_EQ(h.h, nullptr);
    return zo_motion_last_error();
}

// A metadata prefix with every required key and no closing brace, so cases can append more keys
// and then "}".
const std::string kMetaHead = R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1.0)";

}  // namespace

// With the default generator options the model has 4 source frames. Total stays -1 until finish,
// and nothing is available before any audio is pushed. A successful create leaves the error text
// empty.
TEST(MotionCreate, OpensGeneratedDirectory) {
    MotionDir dir;
    Handle h(dir.path());
    ASSERT_NE(h.h, nullptr) << zo_motion_last_error();
    EXPECT_STREQ(zo_motion_last_error(), "");
    EXPECT_EQ(zo_motion_nt(h), 4);
    EXPECT_EQ(zo_motion_total(h), -1);
    EXPECT_EQ(zo_motion_avail(h), 0);
}

// The error text is kept per thread, so a fresh thread still reads the empty text after the
// failure on this one.
TEST(MotionCreate, NullDirectoryIsReportedOnTheCallingThreadOnly) {
    EXPECT_EQ(zo_motion_create(nullptr, 1, nullptr), nullptr);
    EXPECT_STREQ(zo_motion_last_error(), "zo_motion_create: NULL motion_dir");
    std::thread([] { EXPECT_STREQ(zo_motion_last_error(), ""); }).join();
}

// Each case edits a fresh copy of a generated directory, then expects create to fail with
// "zo_motion_create: " followed by the case's text. The text is built from the directory because
// some messages name a file path.
TEST(MotionCreate, RefusalTexts) {
    struct Case {
        const char* what;
        std::function<void(const MotionDir&)> edit;
        std::function<std::string(const MotionDir&)> expected;
    };
    // "NaN" is not read as a number, so s_bridge becomes 0 and gets the same message as 0.0. 1e39
    // is a finite double, printed as read, but refused because it exceeds float range. 3e9 and
    // -2147483649 fail the int32 range check while the metadata is read. nt 0 and n_emo 0 pass
    // that check and are refused later by the model's own check.
    const std::vector<Case> cases = {
        {"meta.json missing", [](const MotionDir& d) { d.remove("meta.json"); },
         [](const MotionDir& d) { return "cannot open " + d / "meta.json"; }},
        {"required key missing", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3})"); },
         [](const MotionDir&) { return std::string("meta.json: missing s_bridge"); }},
        {"key without a colon after it",
         [](const MotionDir& d) { d.write("meta.json", kMetaHead + R"(, "delta_pitch"})"); },
         [](const MotionDir&) { return std::string("meta.json: bad delta_pitch"); }},
        {"n_src differs, refused before any table is opened",
         [](const MotionDir& d) {
             // Every .bin table is removed first. If a table were opened before the nt/n_src
             // check, the message would be "cannot open ..." instead.
             for (const auto& e : std::filesystem::directory_iterator(d.path()))
                 if (e.path().extension() == ".bin") std::filesystem::remove(e.path());
             d.write("meta.json", R"({"nt": 100, "n_src": 99, "n_emo": 3, "s_bridge": 1})");
         },
         [](const MotionDir&) { return std::string("zo_motion: n_src != nt unsupported"); }},
        {"nt 0", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 0, "n_src": 0, "n_emo": 3, "s_bridge": 1})"); },
         [](const MotionDir&) { return std::string("zo_motion: nt 0 below 1"); }},
        {"n_emo 0", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 0, "s_bridge": 1})"); },
         [](const MotionDir&) { return std::string("zo_motion: n_emo 0 below 1"); }},
        {"nt beyond int32",
         [](const MotionDir& d) { d.write("meta.json", R"({"nt": 3e9, "n_src": 3e9, "n_emo": 3, "s_bridge": 1})"); },
         [](const MotionDir&) { return std::string("meta.json: nt out of range"); }},
        {"n_emo beyond int32",
         [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": -2147483649, "s_bridge": 1})"); },
         [](const MotionDir&) { return std::string("meta.json: n_emo out of range"); }},
        {"s_bridge NaN", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": NaN})"); },
         [](const MotionDir&) { return std::string("zo_motion: s_bridge 0.000000 is not a finite, nonzero scale \u2014 refusing"); }},
        {"s_bridge 1e999", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1e999})"); },
         [](const MotionDir&) { return std::string("zo_motion: s_bridge inf is not a finite, nonzero scale \u2014 refusing"); }},
        {"s_bridge -1e999", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": -1e999})"); },
         [](const MotionDir&) { return std::string("zo_motion: s_bridge -inf is not a finite, nonzero scale \u2014 refusing"); }},
        {"s_bridge beyond float", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1e39})"); },
         [](const MotionDir&) { return std::string("zo_motion: s_bridge 999999999999999939709166371603178586112.000000 is not a finite, nonzero scale \u2014 refusing"); }},
        {"s_bridge 0", [](const MotionDir& d) { d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 0.0})"); },
         [](const MotionDir&) { return std::string("zo_motion: s_bridge 0.000000 is not a finite, nonzero scale \u2014 refusing"); }},
        {"window one float long",
         [](const MotionDir& d) { d.write("hubert_stft_window.bin", std::string(2052, '\0')); },
         [](const MotionDir& d) { return d / "hubert_stft_window.bin" + ": 513 floats, expected 512"; }},
        {"emo.bin sized by n_emo", [](const MotionDir& d) { d.write("emo.bin", std::string(4 * 8 * 2, '\0')); },
         [](const MotionDir& d) { return d / "emo.bin" + ": 16 floats, expected 24"; }},
        {"xs_target.bin missing", [](const MotionDir& d) { d.remove("xs_target.bin"); },
         [](const MotionDir& d) { return "cannot open " + d / "xs_target.bin"; }},
        {"source scale 0", [](const MotionDir&) {},  // edited below through the generator option
         [](const MotionDir&) { return std::string("zo_motion: source scale (src_xs_info.bin record 0) is 0"); }},
    };
    // Each case gets its own copy, so edits never leak into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The "source scale 0" case needs a directory generated with src_scale 0. It is generated
        // once for that options text and cached, and its edit does nothing.
        const MotionDir dir(std::string(c.what) == "source scale 0" ? R"({"src_scale": 0})" : "{}");
        c.edit(dir);
        EXPECT_EQ(createError(dir.path()), "zo_motion_create: " + c.expected(dir));
    }
}

// A missing delta_pitch or a non-numeric text both give 0. Whitespace, including a tab after the
// colon, and an exponent are accepted: -2.5e1 reads as -25.
TEST(MotionCreate, MetaNumbersOptionalAndNonNumeric) {
    for (const auto& [meta, pitch] : std::vector<std::pair<std::string, float>>{
             {kMetaHead + "}", 0.0f},
             {kMetaHead + R"(, "delta_pitch": "abc"})", 0.0f},
             {kMetaHead + R"(, "delta_pitch":	 -2.5e1})", -25.0f}}) {
        SCOPED_TRACE(meta);
        MotionDir dir;
        dir.write("meta.json", meta);
        // The Motion class is built directly with an empty ep text, which coremlComputeUnits maps
        // to nullopt.
        zo::motion::Motion m(dir.path(), 1, "");
        EXPECT_EQ(m.deltaPitch(), pitch);
    }
}

// 2048 bytes is exactly 512 floats. 2050 bytes is still 512 whole floats, because the two trailing
// bytes are ignored rather than refused. Compare the 2052-byte refusal above.
TEST(MotionCreate, WindowFileLengths) {
    for (size_t bytes : {2048u, 2050u}) {
        SCOPED_TRACE(bytes);
        MotionDir dir;
        std::string w = zotest::readFile(dir / "hubert_stft_window.bin");
        // The 2048-byte size is the file's own length, so resizing to it changes nothing. For 2050
        // the file is padded with 0x7f bytes.
        w.resize(bytes, '\x7f');
        dir.write("hubert_stft_window.bin", w);
        Handle h(dir.path());
        EXPECT_NE(h.h, nullptr) << zo_motion_last_error();
    }
}

// Only the prefix and the file name are checked, because the rest of the message comes from the
// runtime.
TEST(MotionCreate, NetworkFileMissingCarriesTheRuntimeText) {
    MotionDir dir;
    dir.remove("lmdm.onnx");
    const std::string e = createError(dir.path());
    EXPECT_EQ(e.rfind("zo_motion_create: ", 0), 0u) << e;
    EXPECT_NE(e.find("lmdm.onnx"), std::string::npos) << e;
}

// Texts must start with "coreml", matched case-sensitively. After one separator character, "cpu"
// maps to CPUOnly, "gpu" to CPUAndGPU and "ane" to CPUAndNeuralEngine. Any other tail, including
// empty, "npu" and "cpux", maps to ALL.
TEST(MotionCreate, ComputeUnitsOfEpTexts) {
    using zo::motion::coremlComputeUnits;
    EXPECT_EQ(coremlComputeUnits(""), std::nullopt);
    for (const auto& [ep, units] : std::vector<std::pair<std::string, std::string>>{
             {"coreml", "ALL"}, {"coreml:", "ALL"}, {"coreml:cpu", "CPUOnly"}, {"coreml/gpu", "CPUAndGPU"},
             {"coremlxane", "CPUAndNeuralEngine"}, {"coreml:all", "ALL"}, {"coreml:npu", "ALL"},
             {"coreml:cpux", "ALL"}}) {
        SCOPED_TRACE(ep);
        EXPECT_EQ(coremlComputeUnits(ep), units);
    }
    // Texts that do not begin exactly with "coreml" throw runtime_error. This includes a leading
    // space and other capitalisation.
    for (const std::string ep : {"neon", "cpu", "core", "CoreML", " coreml"}) {
        SCOPED_TRACE(ep);
        try {
            coremlComputeUnits(ep);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "zo_motion: unknown ep '" + ep + "'");
        }
    }
}

// At create, the ep refusal is wrapped in the create prefix, giving two prefixes.
TEST(MotionCreate, EpRefusalsAtCreate) {
    MotionDir dir;
    EXPECT_EQ(createError(dir.path(), "neon"), "zo_motion_create: zo_motion: unknown ep 'neon'");
    // This runtime has no CoreML provider: its own refusal is the message.
    const std::string e = createError(dir.path(), "coreml:cpu");
    EXPECT_EQ(e.rfind("zo_motion_create: ", 0), 0u);
    EXPECT_EQ(e.find("unknown ep"), std::string::npos) << e;
    EXPECT_GT(e.size(), std::string("zo_motion_create: ").size());
    // The tables are read before the provider is looked at.
    dir.remove("ch_sc.bin");
    // With a table missing, the table error wins over the bad ep text.
    EXPECT_EQ(createError(dir.path(), "neon"), "zo_motion_create: cannot open " + dir / "ch_sc.bin");
}

// On a null handle the getters return neutral values (nt 0, total -1, avail 0) and the void calls
// return without effect. Push and pull return 0 and set an error text.
TEST(MotionCreate, NullHandles) {
    EXPECT_EQ(zo_motion_nt(nullptr), 0);
    EXPECT_EQ(zo_motion_total(nullptr), -1);
    zo_motion_destroy(nullptr);
    zo_motion_reset(nullptr, 0, 1, 0);
    zo_motion_set_eager(nullptr, 3);
    zo_motion_finish(nullptr);
    EXPECT_EQ(zo_motion_avail(nullptr), 0);
    float s[4] = {};
    EXPECT_EQ(zo_motion_push(nullptr, s, 4), 0);
    EXPECT_STREQ(zo_motion_last_error(), "zo_motion_push: bad args / already finished");
    float xs[63], xd[63];
    EXPECT_EQ(zo_motion_pull(nullptr, nullptr, xs, xd, 1), 0);
    EXPECT_STREQ(zo_motion_last_error(), "zo_motion_pull: bad args");
}

// A positive step is returned unchanged. For -1, the pairs fit ceil(ms / 40) with at least 1
// frame: 40 gives 1, 40.1 gives 2, 45 gives 2. 400 gives 8 rather than 10, so large values are
// limited. 40 ms is one 640-sample frame at the fixture's 16 kHz rate.
TEST(MotionCreate, EagerStepFrames) {
    using zo::motion::eagerStepFrames;
    EXPECT_EQ(eagerStepFrames(3, 400.0), 3);
    EXPECT_EQ(eagerStepFrames(-1, 45.0), 2);
    EXPECT_EQ(eagerStepFrames(-1, 400.0), 8);
    EXPECT_EQ(eagerStepFrames(-1, 0.0), 1);
    EXPECT_EQ(eagerStepFrames(-1, 40.0), 1);
    EXPECT_EQ(eagerStepFrames(-1, 40.1), 2);
}
