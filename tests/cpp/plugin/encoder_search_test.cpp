// Where the plug-in looks for the shared audio encoders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/fixture.h"
#include "plugin/encoder_search.h"
#include "plugin/platform.h"
#include "plugin/unwrap.h"

using namespace plugin;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

// The match is exact and case-sensitive on the whole name. Listed encoder names, including the
// dotted fp16 spelling, pass. A similar base model, the window trunk, upper case, a trailing
// suffix and the empty string are refused.
TEST(PluginEncoderSearch, EncoderFileNames) {
    struct Case {
        const char* name;
        bool is;
    };
    const Case cases[] = {
        {"a2x_w2v.onnx", true},          {"wav2vec2_int8.onnx", true},
        {"wav2vec2_fp32_8s.onnx", true}, {"audio_encoder_fp32.onnx", true},
        {"audio_encoder_fp16.onnx", true}, {"a2x_w2v.fp16.onnx", true},
        {"wav2vec2_fp16_8s.onnx", true}, {"wav2vec2_base.onnx", false},
        {"audio_encoder_fp16_window_trunk.onnx", false}, {"A2X_W2V.onnx", false},
        {"a2x_w2v.onnx.bak", false},     {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAudioEncoderFile(c.name), c.is) << c.name;
}

// With the root and USERPROFILE unset and HOME at /home/u, the base gives ten directories in a
// fixed order. First come the base and its subfolders, then paths under the base's parent, then
// fixed system paths, then the home models folder. Setting the root inserts itself and its
// morvane2-resources subfolder at positions 6 and 7.
TEST(PluginEncoderSearch, SearchDirectoriesInOrder) {
    ScopedEnv root("VANTORIX_MODELS_ROOT", nullptr);
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", "/home/u");
    const std::vector<std::string> ten = {
        "/p", "/p/models", "/p/morvane2-resources", "/p/../share/vantorix",
        "/p/../share/vantorix/morvane2-resources", "/p/../models", "/opt/vantorix/models",
        "/usr/local/share/vantorix", "/usr/local/share/vantorix/morvane2-resources", "/home/u/.vantorix/models"};
    EXPECT_EQ(modelSearchDirs("/p"), ten);
    ScopedEnv set("VANTORIX_MODELS_ROOT", "/r");
    const auto twelve = modelSearchDirs("/p");
    ASSERT_EQ(twelve.size(), 12u);
    EXPECT_EQ(twelve[6], "/r");
    EXPECT_EQ(twelve[7], "/r/morvane2-resources");
    EXPECT_EQ(modelSearchDirs("").size(), 6u);  // no base: root (2), fixed (3), home (1)
    // USERPROFILE wins over the still-set HOME, and its backslashes come back as forward slashes.
    ScopedEnv win("USERPROFILE", "C:\\Users\\u");
    EXPECT_EQ(homeDir(), "C:/Users/u");
}

// VANTORIX_W2V_ONNX is taken only when it names an existing file. When it is unset, names a
// directory or names a missing file, the search list decides. There, wav2vec2_base.onnx in the
// plug-in folder is skipped in favour of the 8 s encoder in its models subfolder.
TEST(PluginEncoderSearch, EightSecondEncoder) {
    TempDir d;
    ScopedEnv root("VANTORIX_MODELS_ROOT", nullptr);
    // HOME points inside the temporary directory, so no encoder in the real home folder can be
    // found.
    ScopedEnv home("HOME", (d / "home").c_str());
    ASSERT_TRUE(makeDirTree(d / "plug/models"));
    writeFile(d / "plug/wav2vec2_base.onnx", "");
    writeFile(d / "plug/models/wav2vec2_fp16_8s.onnx", "");
    {
        ScopedEnv v("VANTORIX_W2V_ONNX", nullptr);
        EXPECT_EQ(resolveW2vOnnx(d / "plug"), d / "plug/models/wav2vec2_fp16_8s.onnx");
    }
    {
        ScopedEnv v("VANTORIX_W2V_ONNX", (d / "plug").c_str());  // a directory: ignored
        EXPECT_EQ(resolveW2vOnnx(d / "plug"), d / "plug/models/wav2vec2_fp16_8s.onnx");
    }
    {
        ScopedEnv v("VANTORIX_W2V_ONNX", (d / "missing.onnx").c_str());
        EXPECT_EQ(resolveW2vOnnx(d / "plug"), d / "plug/models/wav2vec2_fp16_8s.onnx");
    }
    {
        writeFile(d / "mine.onnx", "");
        ScopedEnv v("VANTORIX_W2V_ONNX", (d / "mine.onnx").c_str());
        EXPECT_EQ(resolveW2vOnnx(d / "plug"), d / "mine.onnx");
    }
}

// A trunk from one naming scheme is never paired with a head from another. With only the
// audio_encoder trunk and the w2v head present, both lookups fail. Once w2v_trunk32 exists, the
// w2v pair is returned.
TEST(PluginEncoderSearch, WindowPairsNeverMixGenerations) {
    TempDir d;
    ScopedEnv root("VANTORIX_MODELS_ROOT", nullptr);
    ScopedEnv home("HOME", (d / "home").c_str());
    ScopedEnv v1("VANTORIX_W2V_ONNX", nullptr);
    ScopedEnv v2("W2V_ONNX", nullptr);
    ASSERT_TRUE(makeDirTree(d / "mixed"));
    writeFile(d / "mixed/audio_encoder_fp16_window_trunk.onnx", "");
    writeFile(d / "mixed/w2v_head32.onnx", "");
    // Sentinel values show that a failed lookup leaves both outputs untouched.
    std::string trunk = "keep-t", head = "keep-h";
    EXPECT_FALSE(findWindowArtifact(d / "mixed", trunk, head));
    EXPECT_FALSE(resolveWindowPair(trunk, head, d / "mixed"));
    EXPECT_EQ(trunk, "keep-t");
    EXPECT_EQ(head, "keep-h");

    writeFile(d / "mixed/w2v_trunk32.onnx", "");
    ASSERT_TRUE(resolveWindowPair(trunk, head, d / "mixed"));
    EXPECT_EQ(trunk, d / "mixed/w2v_trunk32.onnx");
    EXPECT_EQ(head, d / "mixed/w2v_head32.onnx");
}

// enc and plug hold identical pairs. W2V_ONNX pointing into enc selects the pair beside that path,
// even though a2x_w2v.onnx itself was never written there.
TEST(PluginEncoderSearch, PairBesideTheEncoderVariableFirst) {
    TempDir d;
    ScopedEnv root("VANTORIX_MODELS_ROOT", nullptr);
    ScopedEnv home("HOME", (d / "home").c_str());
    ScopedEnv v1("VANTORIX_W2V_ONNX", nullptr);
    for (const char* dir : {"enc", "plug"}) {
        ASSERT_TRUE(makeDirTree(d / dir));
        writeFile(d / dir + "/audio_encoder_fp16_window_trunk.onnx", "");
        writeFile(d / dir + "/audio_encoder_fp16_window_head.onnx", "");
    }
    std::string trunk, head;
    {
        ScopedEnv w("W2V_ONNX", (d / "enc/a2x_w2v.onnx").c_str());
        ASSERT_TRUE(resolveWindowPair(trunk, head, d / "plug"));
        EXPECT_EQ(trunk, d / "enc/audio_encoder_fp16_window_trunk.onnx");
    }
    {
        // Backslashes only: not used to locate the pair; the search list finds it.
        ScopedEnv w("W2V_ONNX", "C:\\enc\\a2x_w2v.onnx");
        ASSERT_TRUE(resolveWindowPair(trunk, head, d / "plug"));
        EXPECT_EQ(trunk, d / "plug/audio_encoder_fp16_window_trunk.onnx");
    }
}
