/*
 * Generates the suite's avatar, packed avatar, audio-less avatar and encoder fixtures once, under
 * a temporary folder keyed by a hash of the generator's Python sources, and hands them out through
 * a function-local static. Test bodies can run in a re-executed copy of the test program through a
 * gtest death test, with their failures printed to stderr and turned into an exit code. SpyScope
 * copies the real libzo_core table, swaps four entries for wrappers that record into gSpy and
 * forward to the real calls, and installs the copy until its destructor restores the default. The
 * remaining helpers capture stderr through a temporary file, make int16 speech, and open sessions.
 */
#include "plugin/plugin_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixture.h"
#include "plugin/unwrap.h"
#include "zo/bundle/fs.h"

namespace plugintest {

namespace {

// Concatenates every .py file under tools/avatargen and hashes the text, so any edit to the
// generator gives a new fixture folder name. Names of length 3 or less, such as a bare ".py", are
// skipped.
std::string generatorKey() {
    std::string text;
    for (const std::string& f : plugin::listDir(zotest::sourceDir() + "/tools/avatargen"))
        if (f.size() > 3 && f.substr(f.size() - 3) == ".py")
            text += zotest::readFile(zotest::sourceDir() + "/tools/avatargen/" + f);
    return std::to_string(std::hash<std::string>{}(text));
}

// The noaudio avatar is generated like the main one, then has every a2x_-prefixed member deleted.
// The encoders come from a separate avatargen entry point, with the 8 s encoder written under
// kEncoderName.
Fixtures build() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo-plugin-fixtures-" + generatorKey();
    Fixtures f{root + "/avatar", root + "/avatar.imx", root + "/noaudio", root + "/enc"};
    // Only existence is checked: the folder is taken to be complete, because it appears only
    // through the rename below.
    if (zo::pathExists(root)) return f;
    // Written beside the final folder and renamed into place, so concurrent
    // test processes either see everything or generate their own copy.
    const std::string work = root + ".tmp-" + std::to_string(::getpid());
    // Clears anything left in the work folder by an earlier process that had the same pid.
    zo::removeTree(work);
    plugin::makeDirTree(work);
    const std::string avatar = "--frames 10 --crop 32 --width 64 --height 64 --drive-face "
                               "--extra '{\"director_variants\": [\"b1_fp32\"]}'";
    zotest::runAvatarGen("'" + work + "/avatar' " + avatar + " --pack '" + work + "/avatar.imx'");
    zotest::runAvatarGen("'" + work + "/noaudio' " + avatar);
    // rfind with a start position of 0 is a prefix test, so only names beginning with "a2x_" are
    // removed.
    for (const std::string& name : plugin::listDir(work + "/noaudio"))
        if (name.rfind("a2x_", 0) == 0) std::remove((work + "/noaudio/" + name).c_str());
    zotest::runAvatarGen("'" + work + "/enc' --w8-name " + kEncoderName, "avatargen.audio_encoders");
    // Either way the returned paths point at root, which now holds one complete set.
    if (std::rename(work.c_str(), root.c_str()) != 0) zo::removeTree(work);  // another process won
    return f;
}

// The engine library loaded by path at start-up, as a host that carries it
// would: the plug-in's code then binds that copy.
const bool gCoreLoaded = ::dlopen(ZO_CORE_LIBRARY, RTLD_NOW | RTLD_GLOBAL) != nullptr;

// gReal keeps the real table that the wrappers forward to. useEngineApi is handed a pointer to
// gSpyTable, so both tables must stay alive while a scope is installed.
plugin::EngineApi gReal, gSpyTable;
Spy gSpy;

// Like the three wrappers below, this records its arguments and forwards unchanged, so opening
// behaves the same while it is watched. Null strings are stored as "" or "(null)", because
// std::string cannot take a null pointer.
int spyResolve(const char* bundle, const char* member, char* out, size_t cap) {
    gSpy.resolved.push_back(member ? member : "");
    return gReal.zo_bundle_resolve_member(bundle, member, out, cap);
}
zo_engine* spyCreate(const char* bundle, const char* key, int threads, const char* ep) {
    ++gSpy.creates;
    gSpy.bundle = bundle ? bundle : "";
    gSpy.variant = key ? key : "";
    gSpy.threads = threads;
    gSpy.ep = ep ? ep : "(null)";
    return gReal.zo_create(bundle, key, threads, ep);
}
ZoA2x* spyA2xCreate(const char* dir, int threads) {
    ++gSpy.a2xCreates;
    gSpy.a2xThreads = threads;
    return gReal.zo_a2x_create(dir, threads);
}
zo_utt* spyUttCreate(zo_engine* e, const zo_utt_opts* o) {
    ++gSpy.uttCreates;
    // The struct copy keeps the caller's pointers, so the three strings below also copy the text
    // into the spy.
    gSpy.uttOpts = *o;
    gSpy.uttMotionDir = o->motion_dir ? o->motion_dir : "";
    gSpy.uttEp = o->ep ? o->ep : "(null)";
    gSpy.uttSteady = o->steady_model ? o->steady_model : "(null)";
    return gReal.zo_utt_create(e, o);
}

}  // namespace

// Built on the first call, once per process. C++ static initialisation makes concurrent first
// calls wait for a single build.
const Fixtures& fixtures() {
    static const Fixtures f = build();
    return f;
}

std::string pluginPath() { return PLUGIN_LIBRARY; }

bool inFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static, because the predicate lambda captures nothing and still has to report the exit code
    // back to this function.
    static int code;
    code = -1;
    EXPECT_EXIT(
        {
            // The child reports nothing itself: its failures go to stderr,
            // which the parent shows.
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter intercept(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            int failed = 0;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                ++failed;
                std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                             r.message());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(failed ? 1 : 0);
        },
        [](int status) {
            // A child killed by a signal gives -1, which the predicate rejects. A kSkipExit exit
            // passes the death test but makes the function return false.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == 0 || code == kSkipExit;
        },
        "");
    return code == 0;
}

// Points descriptor 2 at a mkstemp file while fn runs, then restores it, reads the file and
// deletes it. stderr is flushed before and after, so buffered text lands on the correct side of
// the swap. When no temporary file can be made, fn still runs and the result is empty.
std::string captureStderr(const std::function<void()>& fn) {
    std::fflush(stderr);
    char path[] = "/tmp/plugin-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        fn();
        return {};
    }
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    const std::string text = zotest::readFile(path);
    std::remove(path);
    return text;
}

// Each sample is clamped to [-1, 1], scaled by 32767 and rounded half away from zero. For example,
// 0.5 gives 16384, 1.2 gives 32767 and -1 gives -32767.
std::vector<int16_t> speechPcm(int samples, uint32_t seed) {
    const std::vector<float> x = zotest::speechLike(samples, seed);
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    return pcm;
}

// None of the four encoder-path variables is left to override the search, so only the generated
// encoders folder supplies encoders.
void useFixtureEncoders() {
    const Fixtures& f = fixtures();
    for (const char* v : {"W2V_ONNX", "VANTORIX_W2V_ONNX", "ZO_A2X_W2V_WIN_ONNX", "ZO_A2X_W2V_HEAD_ONNX"})
        ::unsetenv(v);
    ::setenv("VANTORIX_MODELS_ROOT", f.encoders.c_str(), 1);
}

// Clearing any override first means the table returned is the plug-in's own binding, never an
// installed spy table. On failure the test is failed and an all-null static table is returned, so
// callers still get a reference.
const plugin::EngineApi& realApi() {
    plugin::useEngineApi(nullptr);
    // gCoreLoaded holds whether the dlopen during static initialisation succeeded.
    EXPECT_TRUE(gCoreLoaded) << ZO_CORE_LIBRARY;
    std::string error;
    const plugin::EngineApi* api = plugin::engineApi(&error);
    if (!api) {
        ADD_FAILURE() << "libzo_core not bound: " << error;
        static const plugin::EngineApi none{};
        return none;
    }
    return *api;
}

Spy& spy() { return gSpy; }

// The order matters. realApi clears any override before gReal is read. gSpyTable starts as a full
// copy, so unwrapped entries call the real library directly. The counters are reset, and the copy
// is installed last. An inner scope's destructor resets to the default, which ends an outer
// scope's recording too.
SpyScope::SpyScope() {
    gReal = realApi();
    gSpyTable = gReal;
    gSpyTable.zo_bundle_resolve_member = spyResolve;
    gSpyTable.zo_create = spyCreate;
    gSpyTable.zo_a2x_create = spyA2xCreate;
    gSpyTable.zo_utt_create = spyUttCreate;
    gSpy = Spy{};
    plugin::useEngineApi(&gSpyTable);
}

SpyScope::~SpyScope() { plugin::useEngineApi(nullptr); }

// Passes null for be_open's second and third arguments. The status is stored when asked for,
// whether or not the open succeeded.
BackendSession* openSession(const std::string& path, const OpenOptions* options, int32_t* status) {
    BackendSession* s = nullptr;
    const int32_t st = be_open(path.c_str(), nullptr, nullptr, options, &s);
    if (status) *status = st;
    return st == 0 ? s : nullptr;
}

// Three zero-filled bytes per pixel: a 64 x 64 fixture gives 12288 bytes. The size_t casts keep
// the product out of int range limits.
std::vector<uint8_t> frameBuffer(const BackendSession* s) {
    return std::vector<uint8_t>(static_cast<size_t>(s->width) * static_cast<size_t>(s->height) * 3);
}

}  // namespace plugintest
