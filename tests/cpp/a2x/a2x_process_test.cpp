// What is decided once per process: the cadence line, the short-window pair
// search and its notices, the shared 8 s encoder, the CUDA provider request.
// Each case runs in a child process of its own; the parent reads its output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "a2x/a2x_fixture.h"
#include "common/fixture.h"
#include "zo/audio/shared_w2v.h"

using namespace a2xtest;

namespace {

// Child part shared by the cases below: opens two handles, streams 2 s of
// speech through the first, and prints what it saw on stdout.
void twoHandlesAndAStream() {
    // The two handles are opened with different second arguments (1 and 3), yet each case expects
    // both to report the same form and one set of notices, so anything printed here happens once
    // per process rather than once per handle.
    ZoA2x* a = zo_a2x_create(fixtures().bundle.c_str(), 1);
    ZoA2x* b = zo_a2x_create(fixtures().bundle.c_str(), 3);
    // On a failed create the child prints the last error and skips the stream; the parent's search
    // for a "CHILD form=" line then fails, and the captured output shows why.
    if (!a || !b) {
        std::printf("CHILD create failed: %s\n", zo_a2x_last_error());
        return;
    }
    // 32000 samples at 640 samples per frame make exactly 50 frames, the count that every
    // "frames=50" expectation relies on.
    const std::vector<float> x = speech(32000);
    zo_a2x_push(a, x.data(), int(x.size()));
    zo_a2x_finish(a);
    const Frames f = pullAll(a, 100, 10);
    // The form comes from each handle's shortWindow flag. The error is printed in brackets, so a
    // clean run shows "error=[]".
    std::printf("CHILD form=%s/%s frames=%d error=[%s]\n", a->shortWindow ? "short" : "8s",
                b->shortWindow ? "short" : "8s", f.count(), zo_a2x_last_error());
    // The CHILD line is flushed here so it reaches the captured output before the destroys or
    // process exit write anything.
    std::fflush(stdout);
    zo_a2x_destroy(a);
    zo_a2x_destroy(b);
}

// Runs the current test again in a child process, with the given environment assignments and an
// optional working directory, and returns everything it printed. A nonzero exit fails the case,
// and the captured output is attached to the failure.
std::string child(const std::string& env, const std::string& cwd = "") {
    std::string out;
    EXPECT_EQ(runSelf(currentTest(), env, &out, cwd), 0) << out;
    return out;
}

// Single-quotes a value so that a path keeps its place as one word in the space-separated
// environment string passed to child().
std::string q(const std::string& s) { return "'" + s + "'"; }

// The expected notice is split at the encoder path, which the test splices in between head and
// tail, so the whole line is matched exactly.
const char* kNotDeployedHead =
    "[zo_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
    "ZO_A2X_W2V_WIN_ONNX/ZO_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (";
const char* kNotDeployedTail =
    ") as audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving the "
    "LEGACY 8s window \xE2\x80\x94 same reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside the "
    "encoder (tools/export_w2v_window).\n";

// The loaded line for the pair in `dir`, named as `shown` + file name.
std::string loadedLine(const std::string& dir, const std::string& shown, const char* trunk, const char* head) {
    // Each file is read back to get its byte count in the same form the loader prints it.
    auto size = [&](const char* name) { return std::to_string(zotest::readFile(dir + "/" + name).size()); };
    // Only a trunk reporting LT=400 can match this line; the 640-wide trunk fixture is checked
    // with its own substring.
    return "[zo_a2x] short-window w2v frontend loaded (LT=400) trunk=" + shown + "/" + trunk + " (" + size(trunk) +
           " B) head=" + shown + "/" + head + " (" + size(head) + " B)\n";
}

}  // namespace

TEST(A2xProcess, CadenceLineOncePerProcess) {
    if (isChild()) return twoHandlesAndAStream();
    // The enc8 fixture has no pair beside it, so both handles serve the 8 s form and print no
    // frontend-loaded line.
    const std::string out = child("W2V_ONNX=" + q(w2vIn(fixtures().enc8)));
    EXPECT_EQ(countOf(out, "[zo_a2x] live cadence"), 1u) << out;
    EXPECT_NE(out.find("[zo_a2x] live cadence: block-320 (one trunk window per 8 frames), push-size invariant, "
                       "threads=1\n"),
              std::string::npos)
        << out;
    // With no pair available the stream still yields all 50 frames through the 8 s encoder, and no
    // error is left behind.
    EXPECT_NE(out.find("CHILD form=8s/8s frames=50 error=[]"), std::string::npos) << out;
}

TEST(A2xProcess, NotDeployedNoticeOncePerProcess) {
    if (isChild()) return twoHandlesAndAStream();
    const std::string w2v = w2vIn(fixtures().enc8);
    const std::string out = child("W2V_ONNX=" + q(w2v));
    EXPECT_EQ(countOf(out, "NOT DEPLOYED"), 1u) << out;
    // The notice must name the exact W2V_ONNX path that was searched, not just mention the missing
    // pair.
    EXPECT_NE(out.find(kNotDeployedHead + w2v + kNotDeployedTail), std::string::npos) << out;
}

TEST(A2xProcess, WhereThePairIsFound) {
    if (isChild()) return twoHandlesAndAStream();
    const Fixtures& f = fixtures();
    // The newer pair names; the fixtures also use the legacy w2v_trunk32/w2v_head32 names.
    const char* newTrunk = "audio_encoder_fp16_window_trunk.onnx";
    const char* newHead = "audio_encoder_fp16_window_head.onnx";
    struct Case {
        std::string env, cwd, line;
    } cases[] = {
        // Both variables: they name the pair, whatever lies beside the encoder.
        {"W2V_ONNX=" + q(w2vIn(f.enc8)) + " ZO_A2X_W2V_WIN_ONNX=" + q(f.encLegacy + "/w2v_trunk32.onnx") +
             " ZO_A2X_W2V_HEAD_ONNX=" + q(f.encLegacy + "/w2v_head32.onnx"),
         "", loadedLine(f.encLegacy, f.encLegacy, "w2v_trunk32.onnx", "w2v_head32.onnx")},
        // One of them empty: the pair beside the encoder.
        {"W2V_ONNX=" + q(w2vIn(f.enc)) + " ZO_A2X_W2V_WIN_ONNX=" + q(f.encLegacy + "/w2v_trunk32.onnx") +
             " ZO_A2X_W2V_HEAD_ONNX=",
         "", loadedLine(f.enc, f.enc, newTrunk, newHead)},
        {"W2V_ONNX=" + q(w2vIn(f.encLegacy)), "", loadedLine(f.encLegacy, f.encLegacy, "w2v_trunk32.onnx", "w2v_head32.onnx")},
        // No separator in the encoder's path: beside it is ".".
        {"W2V_ONNX=audio_encoder.onnx", f.enc, loadedLine(f.enc, ".", newTrunk, newHead)},
    };
    // Each case runs in a fresh child, so the once-per-process pair search starts over with that
    // case's environment and working directory.
    for (const Case& c : cases) {
        const std::string out = child(c.env, c.cwd);
        // Two handles are open, but the loaded line appears exactly once: the second handle reuses
        // the pair found by the first.
        EXPECT_EQ(countOf(out, "short-window w2v frontend loaded"), 1u) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.line << "\n---\n" << out;
        // A pair found in any of these ways serves the short form to both handles and streams the
        // full 50 frames.
        EXPECT_NE(out.find("CHILD form=short/short frames=50 error=[]"), std::string::npos) << out;
    }
}

// The encGelu pair fails to load even after its one reopen at the basic optimisation level, so the
// process falls back to the 8 s encoder.
TEST(A2xProcess, AFailedPairServesThe8sEncoderWithoutASecondTry) {
    if (isChild()) return twoHandlesAndAStream();
    const std::string dir = fixtures().encGelu;
    const std::string out = child("W2V_ONNX=" + q(w2vIn(dir)));
    EXPECT_NE(out.find("[zo_a2x] " + dir +
                       "/w2v_trunk32.onnx: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this "
                       "runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC\n"),
              std::string::npos)
        << out;
    // The count of 1 for each line shows that the second handle does not try the pair again.
    EXPECT_EQ(countOf(out, "reopening at ORT_ENABLE_BASIC"), 1u) << out;
    EXPECT_EQ(countOf(out, "[zo_a2x] short-window w2v load FAILED ("), 1u) << out;
    EXPECT_NE(out.find(") \xE2\x80\x94 legacy 8s path\n"), std::string::npos) << out;
    // The failure line carries the underlying runtime message, which names the float16 Gelu
    // operator.
    EXPECT_NE(out.find("Gelu_float16"), std::string::npos) << out;
    EXPECT_NE(out.find("CHILD form=8s/8s frames=50 error=[]"), std::string::npos) << out;
}

TEST(A2xProcess, EncodersOfAnotherLayoutAreRefusedBeforeAnyRead) {
    if (isChild()) return twoHandlesAndAStream();
    const Fixtures& f = fixtures();
    // This trunk loads and reports LT=640. Its output layout is only checked on the first extend,
    // so the handle opens in short form but yields no frames.
    const std::string trunk = child("W2V_ONNX=" + q(w2vIn(f.encTrunkT)));
    EXPECT_NE(trunk.find("loaded (LT=640)"), std::string::npos) << trunk;
    EXPECT_NE(trunk.find("CHILD form=short/short frames=0 error=[zo_a2x extend: w2v_win: trunk output \"hidden\" is "
                         "not float16 [1, 640, positions]]"),
              std::string::npos)
        << trunk;
    const std::string w8 = child("W2V_ONNX=" + q(w2vIn(f.encW8Short)));
    // Here the 8 s encoder gives 100 positions where 200 are expected, so extend fails and no
    // frames are produced.
    EXPECT_NE(w8.find("CHILD form=8s/8s frames=0 error=[zo_a2x extend: 8 s encoder output \"audio_emb\" [12, 100, "
                      "768] is not float32 12 x 200 x 768]"),
              std::string::npos)
        << w8;
    // The silence prime reads the same output: it fails and the handle opens with the zero state.
    const std::string primed = child("W2V_ONNX=" + q(w2vIn(f.encW8Short)) + " ZO_A2X_SILENCE_PRIME=3");
    // With priming requested, the handle still opens; the notice names the same shape check and
    // the zero state that is used instead.
    EXPECT_NE(primed.find("[zo_a2x] silence-prime failed (8 s encoder output \"audio_emb\" [12, 100, 768] is not "
                          "float32 12 x 200 x 768) -- legacy zero state\n"),
              std::string::npos)
        << primed;
}

TEST(A2xProcess, CudaRequestFallsBackToTheCpu) {
    if (isChild()) {
        twoHandlesAndAStream();
        ZoA2x* h = zo_a2x_create(fixtures().bundle.c_str(), 1);
        // 6400 samples are 10 frames, and the output buffer holds 10 rows of 63. The expected
        // "clip=10" means the whole clip went through on the CPU.
        std::vector<float> x = speech(6400), out(10 * 63);
        std::printf("CHILD clip=%d\n", zo_a2x_deltas(h, x.data(), int(x.size()), out.data(), 10));
        zo_a2x_destroy(h);
        return;
    }
    const std::string w2v = "W2V_ONNX=" + q(w2vIn(fixtures().enc));
    // ZO_A2X_CUDA=1 requests the provider; with a memory limit of -5 MiB every append is expected
    // to fail and fall back.
    const std::string on = child(w2v + " ZO_A2X_CUDA=1 ZO_A2X_CUDA_MEM_MIB=-5");
    // One line per shared-encoder load: the pair, then the 8 s encoder of the clip; never for enc/dec.
    EXPECT_EQ(countOf(on, "[zo_a2x] CUDA EP append failed (w2v): "), 2u) << on;
    EXPECT_EQ(countOf(on, " -- falling back to CPU\n"), 2u) << on;
    // The enc/dec sessions never mention a CUDA attempt.
    EXPECT_EQ(countOf(on, "enc/dec"), 0u) << on;
    EXPECT_NE(on.find("CHILD form=short/short frames=50 error=[]"), std::string::npos) << on;
    EXPECT_NE(on.find("CHILD clip=10"), std::string::npos) << on;
    // None of these spellings counts as a request: the child's output must not contain "CUDA" at
    // all.
    for (const char* v : {"true", "'1 '", "0"}) {
        const std::string off = child(w2v + " ZO_A2X_CUDA=" + v);
        EXPECT_EQ(countOf(off, "CUDA"), 0u) << v << "\n" << off;
    }
}

TEST(A2xProcess, PreloadLoadsOnceForTheWholeProcess) {
    if (isChild()) {
        // The good path comes through GOOD_W2V because the child clears W2V_ONNX before its first
        // call and restores it later.
        const std::string good = std::getenv("GOOD_W2V");
        ::unsetenv("W2V_ONNX");
        // A path that cannot be loaded returns 0 and leaves an error that names the function and
        // the path.
        const int bad = zo_a2x_preload_w2v("/nonexistent/enc.onnx");
        std::printf("CHILD bad=%d [%s]\n", bad, zo_a2x_last_error());
        // A null path falls back to $W2V_ONNX; with that unset the call returns 0 with the "no
        // path" message.
        const int unset = zo_a2x_preload_w2v(nullptr);
        std::printf("CHILD unset=%d [%s]\n", unset, zo_a2x_last_error());
        ::setenv("W2V_ONNX", good.c_str(), 1);
        // An empty path also reads $W2V_ONNX, which now holds the good encoder, so the load
        // succeeds.
        const int fromEnv = zo_a2x_preload_w2v("");
        // The session pointer is kept so the next call can be compared against it.
        Ort::Session* first = zo::sharedW2v().w2v8Session;
        std::printf("CHILD env=%d\n", fromEnv);
        // Once a preload has succeeded, a later call returns 1 even for a missing file and keeps
        // the first session; lazy then reports 1.
        const int again = zo_a2x_preload_w2v("/nonexistent/other.onnx");
        std::printf("CHILD again=%d same=%d lazy=%d\n", again, first && zo::sharedW2v().w2v8Session == first,
                    zo_a2x_w2v8_lazy());
        return;
    }
    const std::string out = child("GOOD_W2V=" + q(w2vIn(fixtures().enc8)));
    EXPECT_NE(out.find("CHILD bad=0 [zo_a2x_preload_w2v: "), std::string::npos) << out;
    EXPECT_NE(out.find("/nonexistent/enc.onnx"), std::string::npos) << out;
    EXPECT_NE(out.find("CHILD unset=0 [zo_a2x_preload_w2v: no path and $W2V_ONNX unset]"), std::string::npos) << out;
    EXPECT_NE(out.find("CHILD env=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CHILD again=1 same=1 lazy=1"), std::string::npos) << out;
}
