/*
 * Tests the mapping from the short member names a bundle may use to their longer alternatives, the
 * lookup that prefers whichever file exists, whole-file reading, and the escaping and refusal of
 * control bytes in member names. The mapping is checked as a pure string function, and the path
 * lookup is checked against files created step by step in a scratch directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "common/fixture.h"
#include "zo/bundle/members.h"

using zotest::TempDir;
using zotest::writeFile;

TEST(MemberNames, AlternativeNames) {
    struct Case {
        const char* name;
        const char* alternative;
    };
    // An empty expectation marks a name with no alternative. The model_b cases show that the text
    // after the first "_" becomes a dotted precision suffix. The drive/ cases show that the prefix
    // is swapped for idle_loop/ whatever the rest is.
    const Case cases[] = {
        {"P.f16", "source_frames.f16"},
        {"P_hevc.mov", "source_frames.hevc"},
        {"M.f32", "paste_transform.f32"},
        {"mask_512.u8", "paste_mask.u8"},
        {"pooled64.f16", "pooled_features.f16"},
        {"fs_red.f16", "feature_synth.f16"},
        {"xs_target.bin", "target_keypoints.bin"},
        {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
        {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
        {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
        {"model_b8_.onnx", "render_model.batch8.onnx"},             // empty precision: no dot
        {"model_b8.onnx", "render_model.batch8.onnx"},              // no "_" at all
        {"model_b4_int8_v2.onnx", "render_model.batch4.int8_v2.onnx"},  // split at the first "_"
        {"model_b.onnx", ""},                                       // nothing between
        {"model_b24_fp32.bin", ""},
        {"model_render.onnx", ""},
        {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
        {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
        {"drive/si.i32", "idle_loop/source_index.i32"},
        {"drive/other.f32", "idle_loop/other.f32"},
        {"drive/xs.f32.bak", "idle_loop/source_keypoints.f32.bak"},
        {"drive/noext", "idle_loop/noext"},
        {"p.f16", ""},  // case-sensitive
        {"manifest.json", ""},
    };
    // The name is streamed into each failure, so a mismatch says which row broke.
    for (const Case& c : cases) EXPECT_EQ(zo::alternativeMemberName(c.name), c.alternative) << c.name;
}

// The files are added one at a time so each precedence step is seen in turn: the asked name alone,
// then only the alternative, then both.
TEST(MemberNames, WeldedNameFirstThenAlternativeElseAsked) {
    TempDir d;
    const std::string dir = d.path();
    EXPECT_EQ(zo::bundleMemberPath(dir, "P.f16"), dir + "/P.f16");  // neither exists
    writeFile(d / "source_frames.f16", "x");
    EXPECT_EQ(zo::bundleMemberPath(dir, "P.f16"), dir + "/source_frames.f16");
    writeFile(d / "P.f16", "x");
    // Once both files exist, the asked name wins over the alternative.
    EXPECT_EQ(zo::bundleMemberPath(dir, "P.f16"), dir + "/P.f16");

    ::mkdir((d / "idle_loop").c_str(), 0777);
    writeFile(d / "idle_loop/source_index.i32", "x");
    // The lookup descends into the idle_loop subdirectory, so it checks a path and not just a base
    // name.
    EXPECT_EQ(zo::bundleMemberPath(dir, "drive/si.i32"), dir + "/idle_loop/source_index.i32");

    // No alternative: the path is joined as asked, separator appended unchanged.
    EXPECT_EQ(zo::bundleMemberPath(dir + "/", "manifest.json"), dir + "//manifest.json");
    // An empty directory still gets the separator, giving a rooted path.
    EXPECT_EQ(zo::bundleMemberPath("", "x.bin"), "/x.bin");
}

TEST(ReadWholeFile, ReadsWholeEmptyAndRefusesMissing) {
    TempDir d;
    std::string bytes(70000, '\0');
    // The cast wraps i * 7 modulo 256, so the data holds every byte value, zeros included.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    writeFile(d / "a.bin", bytes);
    EXPECT_EQ(zo::readWholeFile(d / "a.bin"), bytes);
    writeFile(d / "empty", "");
    EXPECT_EQ(zo::readWholeFile(d / "empty"), "");
    try {
        zo::readWholeFile(d / "missing");
        // Reached only when no exception was thrown.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + (d / "missing"));
    }
}

TEST(MemberNames, ControlBytesAreEscapedInMessagesAndRefusedInNames) {
    EXPECT_EQ(zo::printableName("plain/name.f16"), "plain/name.f16");
    // The length 8 is passed explicitly so the embedded NUL survives. Bytes below 0x20 and 0x7f
    // become lowercase \xNN, while the UTF-8 bytes of é pass through.
    EXPECT_EQ(zo::printableName(std::string("a\0b\n\x1f\x7f\xc3\xa9", 8)), "a\\x00b\\x0a\\x1f\\x7f\xc3\xa9");
    // Backslash, space and bytes of 0x80 and above do not count as control bytes.
    EXPECT_FALSE(zo::hasControlByte("caf\xc3\xa9 \\ ok"));
    EXPECT_TRUE(zo::hasControlByte("a\rb"));
    try {
        zo::requireMemberNameInBundle("P_hevc", "x\n[zo] forged.mov");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The refusal names the manifest key and shows the offending name in its escaped form.
        EXPECT_EQ(std::string(e.what()),
                  "manifest: \"P_hevc\" names \"x\\x0a[zo] forged.mov\", a member name holding a control byte "
                  "\u2014 refusing");
    }
}
