/*
 * Sets up the a2x suite's environment: generated model folders, the encoder form each process
 * serves, child processes, and small helpers for audio, handles and pulls. The folders are
 * generated once under the temp folder, in a root named after a hash of the generator sources.
 * Each process builds into its own work folder and renames it into place, so every test process of
 * one generator version shares one complete copy. inForm reads the shared encoder's
 * once-per-process decision and sets W2V_ONNX to match. When that decision went the other way,
 * runSelf reruns the current test in a child process marked by ZO_A2X_TEST_CHILD.
 */
#include "a2x/a2x_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "common/fixture.h"
#include "zo/audio/shared_w2v.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/imx.h"

namespace a2xtest {

namespace {

// Any edit to these generator scripts changes the hash, and so the folder name, so old fixtures
// are not reused.
std::string generatorKey() {
    std::string text;
    for (const char* f : {"a2x.py", "audio_encoders.py", "graphs.py", "identity.py"})
        text += zotest::readFile(zotest::sourceDir() + "/tools/avatargen/" + f);
    return std::to_string(std::hash<std::string>{}(text));
}

Fixtures build() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo-a2x-fixtures-" + generatorKey();
    Fixtures f{root + "/enc",       root + "/enc8",       root + "/enc_legacy", root + "/enc_gelu",
               root + "/enc_w8short", root + "/enc_trunk_t", root + "/bundle",     root + "/bundle_nowidth",
               root + "/bundle_p10", root + "/bundle_trap", root + "/bundle_nt5"};
    // An existing root is taken as complete, because only a finished rename creates it.
    if (zo::pathExists(root)) return f;
    // Written beside the final folder and renamed into place, so concurrent
    // test processes either see everything or generate their own copy.
    const std::string work = root + ".tmp-" + std::to_string(::getpid());
    // Clears anything a process with the same pid left behind.
    zo::removeTree(work);
    zo::makeDirs(work);
    auto enc = [&](const std::string& name, const std::string& args) {
        zotest::runAvatarGen("'" + work + "/" + name + "' " + args, "avatargen.audio_encoders");
    };
    auto a2x = [&](const std::string& name, const std::string& args) {
        zotest::runAvatarGen("'" + work + "/" + name + "' " + args, "avatargen.a2x");
    };
    enc("enc", "");
    enc("enc8", "--pair none");
    enc("enc_legacy", "--pair legacy");
    enc("enc_gelu", "--pair legacy --gelu-trunk");
    enc("enc_w8short", "--pair none --w8-frames 100");
    enc("enc_trunk_t", "--trunk-layout transposed");
    a2x("bundle", "");
    a2x("bundle_nowidth", "--extra '{\"width\": false}'");
    a2x("bundle_p10", "--extra '{\"pos_rows\": 10}'");
    a2x("bundle_trap", "--extra '{\"decoder_trap\": true}'");
    a2x("bundle_nt5", "--frames 5");
    // The rename fails when another process placed the root first; that copy is used and this one
    // is removed.
    if (std::rename(work.c_str(), root.c_str()) != 0) zo::removeTree(work);  // another process won
    return f;
}

}  // namespace

const Fixtures& fixtures() {
    // A function-local static: the fixtures are built once per process, on first use.
    static const Fixtures f = build();
    return f;
}

std::string w2vIn(const std::string& encDir) { return encDir + "/audio_encoder.onnx"; }

bool isChild() { return std::getenv("ZO_A2X_TEST_CHILD") != nullptr; }

std::string currentTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

int runSelf(const std::string& filter, const std::string& env, std::string* output, const std::string& cwd) {
    char exe[4096];
    // readlink does not NUL-terminate its result, so one byte is kept free for the terminator.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    // The child sees ZO_A2X_TEST_CHILD, so isChild is true there, and it runs only the named test.
    const std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "env ZO_A2X_TEST_CHILD=1 " + env + " '" +
                            exe + "' --gtest_filter='" + filter + "'";
    return zotest::runCommand(cmd, output);
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    // Matches are counted without overlap: "aa" is found once in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

bool inForm(Form form) {
    const Fixtures& f = fixtures();
    zo::SharedW2v& shared = zo::sharedW2v();
    bool decided, isShort;
    {
        std::lock_guard<std::mutex> lock(shared.load);
        decided = shared.pairTried;
        isShort = shared.trunk != nullptr;
    }
    const bool wantShort = form == Form::Short;
    // Before any encoder is decided, or when the decision matches, this process serves the form.
    // The pair variables are cleared, and W2V_ONNX points at enc (with the pair) for Short or at
    // enc8 otherwise.
    if (!decided || isShort == wantShort) {
        ::unsetenv("ZO_A2X_W2V_WIN_ONNX");
        ::unsetenv("ZO_A2X_W2V_HEAD_ONNX");
        ::setenv("W2V_ONNX", w2vIn(wantShort ? f.enc : f.enc8).c_str(), 1);
        return true;
    }
    std::string out;
    // Otherwise the test reruns in a fresh child, and its exit status must be 0.
    EXPECT_EQ(runSelf(currentTest(), "", &out), 0) << out;
    return false;
}

void plainNormalise(std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += v;
    const double mean = sum / double(x.size());
    double sq = 0;
    for (float v : x) sq += (v - mean) * (v - mean);
    // Uses the population variance in double precision plus 1e-7, and computes the scale in float.
    const float s = 1.0f / std::sqrt(float(sq / double(x.size())) + 1e-7f);
    for (float& v : x) v = float((v - mean) * double(s));
}

std::vector<float> speech(int samples, uint32_t seed) { return zotest::speechLike(samples, seed); }

ZoA2x* open(const std::string& dir, int threads) {
    ZoA2x* h = zo_a2x_create(dir.c_str(), threads);
    EXPECT_NE(h, nullptr) << zo_a2x_last_error();
    return h;
}

Frames pullAll(ZoA2x* h, int limit, int n) {
    Frames f;
    std::vector<int> si(n);
    std::vector<float> xs(size_t(n) * 63), xd(size_t(n) * 63), wn(n);
    // Asks for at most the frames still allowed, and stops at the limit or at the first pull that
    // returns 0 or less.
    while (f.count() < limit) {
        const int got = zo_a2x_pull_wn(h, si.data(), xs.data(), xd.data(), wn.data(), std::min(n, limit - f.count()));
        if (got <= 0) break;
        f.si.insert(f.si.end(), si.begin(), si.begin() + got);
        f.xs.insert(f.xs.end(), xs.begin(), xs.begin() + got * 63);
        f.xd.insert(f.xd.end(), xd.begin(), xd.begin() + got * 63);
        f.wn.insert(f.wn.end(), wn.begin(), wn.begin() + got);
    }
    return f;
}

}  // namespace a2xtest
