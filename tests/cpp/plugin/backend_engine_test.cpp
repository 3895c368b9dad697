// The plug-in over the real libzo_core and generated avatars: the built
// library's exports and tables, the rules of opening (variant, threads,
// producer, refusals, settings handed to the engine), and sessions speaking
// and idling. Every test that opens an avatar successfully does so in a
// fresh process: the settings opening writes stay in the environment.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "plugin/backend.h"
#include "plugin/encoder_search.h"
#include "plugin/plugin_fixture.h"
#include "plugin/unwrap.h"

using namespace plugin;
using namespace plugintest;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

namespace {

// Loads the plug-in with dlopen and resolves its two exported entries. On any failure it records a
// test failure and returns early, leaving the later pointers null, so callers check `backend` or
// `renderer` before use.
struct Library {
    void* handle = nullptr;
    const BackendTable* backend = nullptr;
    const RendererTable* renderer = nullptr;
    decltype(&vantorix_renderer_entry) rendererEntry = nullptr;
    explicit Library(const std::string& path) {
        // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here
        // rather than at the first call. RTLD_LOCAL keeps the library's symbols out of the global
        // namespace of libraries loaded later.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        // Casting through decltype of the declared entry gives the dlsym result exactly the
        // signature the header declares.
        auto be = reinterpret_cast<decltype(&be_engine_backend_entry)>(::dlsym(handle, "be_engine_backend_entry"));
        rendererEntry = reinterpret_cast<decltype(&vantorix_renderer_entry)>(::dlsym(handle, "vantorix_renderer_entry"));
        if (!be || !rendererEntry) {
            ADD_FAILURE() << "entries missing";
            return;
        }
        backend = be();
        // Asks for table version 1; the export test shows that 0 and 2 answer null.
        renderer = rendererEntry(1);
    }
};

// Records what a host's log callback receives.
struct LogSink {
    // `calls` counts every invocation, while `level` and `message` keep only the last one, so a
    // test can prove the host heard exactly one message.
    int calls = 0, level = 0;
    std::string message;
    // Static, so it can be handed to the C table as a plain function pointer; `user` is the sink
    // given in RendererHost.
    static void log(void* user, int32_t level, const char* message) {
        auto* s = static_cast<LogSink*>(user);
        ++s->calls;
        s->level = level;
        // A null message becomes "(null)", because building a std::string from a null pointer is
        // undefined.
        s->message = message ? message : "(null)";
    }
};

// Renders one frame into `rgb`. An index of -1 takes the session's own next frame. The record is
// pre-filled with 0xCD so that fields the call leaves untouched show up as garbage, not as
// accidental zeros. When `status` is given, the caller judges it; otherwise anything but kBeOk
// fails the test.
BackendFrameInfo frame(BackendSession* s, std::vector<uint8_t>& rgb, int32_t index = -1, int32_t* status = nullptr) {
    BackendFrameInfo info;
    std::memset(&info, 0xCD, sizeof info);
    const int32_t st = be_render_frame(s, index, rgb.data(), rgb.size(), &info);
    if (status)
        *status = st;
    else
        EXPECT_EQ(st, kBeOk);
    return info;
}

// One letter per frame request: '-' when nothing was written, 'S' for speech and 'I' for idle. The
// speech tests compare strings built from these letters.
char kind(const BackendFrameInfo& info) { return info.written != 1 ? '-' : info.speech ? 'S' : 'I'; }

// Settings for a session that speaks: the generated encoders are found
// through the search, nothing else is preset.
void speakingEnvironment() {
    useFixtureEncoders();
    // Clears both the current producer and thread variables and their deprecated aliases, so the
    // session takes the defaults and prints no deprecation line.
    for (const char* v : {"VANTORIX_MORVANE2_PRODUCER", "VANTORIX_M2L_PRODUCER", "VANTORIX_MORVANE2_THREADS",
                          "VANTORIX_M2L_THREADS"})
        ::unsetenv(v);
}

// The lines of `text` that begin with `tag`.
std::string pluginLines(const std::string& text, const std::string& tag) {
    std::string out;
    std::istringstream lines(text);
    // rfind(tag, 0) == 0 is a prefix test. The newline getline dropped is put back, so the result
    // compares to exact expected text and is "" when no line matches.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(tag, 0) == 0) out += line + "\n";
    return out;
}

std::vector<std::string> privateDirs(const std::string& tmp) {
    std::vector<std::string> out;
    // Keeps only entries named with the "libengine-m2l-" prefix, the private folders that packed
    // avatars are unwrapped into.
    for (const std::string& n : listDir(tmp))
        if (n.rfind("libengine-m2l-", 0) == 0) out.push_back(tmp + "/" + n);
    return out;
}

}  // namespace

TEST(PluginLibrary, ExportsTheTwoEntriesAndTheirTables) {
    std::string nm;
    // nm -D --defined-only lists the library's dynamic symbols that it defines itself; " T " marks
    // a symbol in the code section, and the name is the last word of the line.
    ASSERT_EQ(zotest::runCommand("nm -D --defined-only '" + pluginPath() + "'", &nm), 0) << nm;
    std::vector<std::string> text;
    std::istringstream lines(nm);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" T ") != std::string::npos) text.push_back(line.substr(line.rfind(' ') + 1));
    // Exactly these two code symbols, in nm's name order; anything else exported fails here.
    EXPECT_EQ(text, (std::vector<std::string>{"be_engine_backend_entry", "vantorix_renderer_entry"})) << nm;

    Library lib(pluginPath());
    ASSERT_NE(lib.backend, nullptr);
    // be_open links into this test binary directly, but the built library must not export it.
    EXPECT_EQ(::dlsym(lib.handle, "be_open"), nullptr);
    EXPECT_EQ(lib.rendererEntry(0), nullptr);
    EXPECT_EQ(lib.rendererEntry(2), nullptr);
    // Repeated requests for version 1 return the same table.
    EXPECT_EQ(lib.rendererEntry(1), lib.renderer);
    const BackendTable& b = *lib.backend;
    EXPECT_EQ(b.version, 1u);
    EXPECT_STREQ(b.engine_name, "morvane2-light");
    EXPECT_EQ(b.reserved0, nullptr);
    for (const void* slot : b.reserved1) EXPECT_EQ(slot, nullptr);
    const RendererTable& r = *lib.renderer;
    // The table reports its own size and version, so a host can check the layout it got.
    EXPECT_EQ(r.size, 88u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_STREQ(r.engine_name, "morvane2-light");
    EXPECT_STREQ(r.runtime_name, "onnxruntime-cpu");
    // Null sessions: checked before anything else.
    std::vector<uint8_t> rgb(16);
    BackendInfo bi;
    RendererInfo ri;
    // Backend calls answer 1 for a null session and renderer calls answer 2; close and destroy
    // with null must simply return.
    EXPECT_EQ(b.get_info(nullptr, &bi), 1);
    EXPECT_EQ(b.render_frame(nullptr, -1, rgb.data(), rgb.size(), nullptr), 1);
    EXPECT_EQ(b.push_audio(nullptr, nullptr, 0), 1);
    b.close(nullptr);
    EXPECT_EQ(r.get_info(nullptr, &ri), 2);
    EXPECT_EQ(r.push_audio(nullptr, nullptr, 0), 0);  // an empty push answers 0 before any check
    EXPECT_EQ(r.push_audio(nullptr, nullptr, 5), 2);
    EXPECT_EQ(r.pull_frame(nullptr, rgb.data(), rgb.size(), nullptr), 2);
    EXPECT_EQ(r.end_audio(nullptr), 2);
    EXPECT_EQ(r.interrupt(nullptr), 2);
    // The unsupported slot answers 10 whatever it is given, null session included.
    EXPECT_EQ(r.unsupported(nullptr, nullptr, 0, nullptr), 10);
    r.destroy(nullptr);
}

// Each case shows which variant the open picks. No members and no key give b1_int8. A lone
// b24_fp32 gives b24_fp32. With b1_fp32 present and no usable key, b1_fp32 wins. A key whose file
// exists wins, and a key with no file falls back.
TEST(PluginOpen, VariantRules) {
    // Director members as empty files: the variant is chosen, then the engine
    // refuses the directory (status 4), which leaves the environment alone.
    struct Case {
        // The files placed in the bundle as empty `model_<name>` entries.
        std::vector<std::string> members;
        // The model key handed in the options; null means none was given.
        const char* key;
        const char* variant;
    };
    // An empty key behaves like no key.
    const Case cases[] = {
        {{}, nullptr, "b1_int8"},
        {{"model_b24_fp32.onnx"}, nullptr, "b24_fp32"},
        {{"model_b24_fp32.onnx", "model_b24_int8.onnx", "model_b1_fp32.onnx"}, nullptr, "b1_fp32"},
        {{"model_b1_fp32.onnx", "model_b24_int8.onnx"}, "b24_int8", "b24_int8"},
        {{"model_b1_fp32.onnx"}, "b24_int8", "b1_fp32"},
        {{"model_b1_fp32.onnx"}, "", "b1_fp32"},
        {{"model_b1_fp32.onnx", "model_render.onnx"}, "render", "render"},
        // Keys naming a file elsewhere count as missing, even when it opens.
        {{"model_b1_fp32.onnx", "model_a\\b.onnx"}, "a\\b", "b1_fp32"},
        {{"model_b1_fp32.onnx", "model_...onnx"}, "..", "b1_fp32"},
        {{"model_b1_fp32.onnx", "model_x/keep"}, "x/../../outside", "b1_fp32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(no key)");
        TempDir d;
        const std::string bundle = d / "b";
        // model_x is a real folder in every bundle, so the last key resolves through it:
        // b/model_x/../../outside.onnx lands on d/outside.onnx, which is written next, and must
        // still count as missing.
        ASSERT_TRUE(makeDirTree(bundle + "/model_x"));
        writeFile(d / "outside.onnx", "");
        for (const std::string& m : c.members) writeFile(bundle + "/" + m, "");
        // Value-initialised options, so only the key differs from the defaults.
        OpenOptions o{};
        o.model_key = c.key;
        SpyScope watch;
        int32_t status = -1;
        const std::string err = captureStderr([&] { openSession(bundle, &o, &status); });
        EXPECT_EQ(status, kBeEngineFailed);
        EXPECT_EQ(spy().variant, c.variant);
        EXPECT_EQ(spy().bundle, bundle);
        // For keys that would leave the bundle, no path the plug-in resolved may even contain the
        // key text.
        if (c.key && !modelKeyStaysInBundle(c.key)) {
            for (const std::string& asked : spy().resolved) EXPECT_EQ(asked.find(c.key), std::string::npos) << asked;
        }
        // The refusal line quotes the engine's own last error verbatim, and that error must itself
        // start with "zo_create: ".
        EXPECT_EQ(err, "[morvane2-light] open refused: zo_create(" + bundle + ", " + c.variant +
                           ") failed: " + realApi().zo_last_error() + "\n");
        EXPECT_EQ(std::string(realApi().zo_last_error()).rfind("zo_create: ", 0), 0u);
    }
}

TEST(PluginOpen, ThreadRulesAndProviderText) {
    // The expected default is computed from the same hardware count the plug-in sees.
    const int32_t dflt = defaultThreadCount(std::thread::hardware_concurrency());
    struct Case {
        // A non-zero option wins over every variable.
        int32_t option;  // 0: no options record given when `noRecord`
        bool noRecord;
        const char* current;
        const char* alias;
        int32_t threads;
        bool deprecation;
    };
    // Traced: -3 is kept despite "2" in the variable. "3" in the current variable beats "1" in the
    // alias. "0" and "abc" fall to the default. " 5x" reads as 5, so leading spaces and trailing
    // text are tolerated. An empty current variable falls to the alias, with a deprecation line.
    // An alias of "-1" gives the default but still prints the deprecation line.
    const Case cases[] = {
        {0, true, nullptr, nullptr, dflt, false},
        {-3, false, "2", nullptr, -3, false},
        {7, false, nullptr, nullptr, 7, false},
        {0, false, "3", "1", 3, false},
        {0, false, "0", nullptr, dflt, false},
        {0, false, "abc", nullptr, dflt, false},
        {0, false, " 5x", nullptr, 5, false},
        {0, false, "", "6", 6, true},
        {0, true, nullptr, "-1", dflt, true},
    };
    // One empty folder serves every case; only what was handed to the engine is checked, not
    // whether a session opened.
    TempDir d;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + (c.current ? c.current : "-") + " " + (c.alias ? c.alias : "-"));
        ScopedEnv cur("VANTORIX_MORVANE2_THREADS", c.current), alias("VANTORIX_M2L_THREADS", c.alias);
        OpenOptions o{};
        o.threads = c.option;
        SpyScope watch;
        const std::string err = captureStderr([&] { openSession(d.path(), c.noRecord ? nullptr : &o); });
        EXPECT_EQ(spy().threads, c.threads);
        // No GPU preference leaves the provider text empty.
        EXPECT_EQ(spy().ep, "");
        const std::string line =
            "[morvane-2] DEPRECATED env VANTORIX_M2L_THREADS \xE2\x80\x94 use VANTORIX_MORVANE2_THREADS\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.deprecation) << err;
    }
    // prefer_gpu selects the provider text "coreml:all".
    OpenOptions gpu{};
    gpu.prefer_gpu = 1;
    SpyScope watch;
    captureStderr([&] { openSession(d.path(), &gpu); });
    EXPECT_EQ(spy().ep, "coreml:all");
}

TEST(PluginOpen, RefusalsStatusesAndTheHostCallback) {
    const Fixtures& f = fixtures();
    TempDir d, tmp;
    // TMPDIR points at an empty folder, so any private directory left behind shows up in it.
    ScopedEnv t("TMPDIR", tmp.path().c_str());
    const std::string damaged = d / "damaged.imx";
    // The first 24 bytes of a real packed avatar, so the container is recognised but cut short.
    writeFile(damaged, zotest::readFile(f.packed).substr(0, 24));
    // A sentinel value that be_open must not overwrite when it refuses its arguments.
    BackendSession* s = reinterpret_cast<BackendSession*>(&d);
    EXPECT_EQ(be_open(nullptr, nullptr, nullptr, nullptr, &s), kBeMissingArgument);
    EXPECT_EQ(s, reinterpret_cast<BackendSession*>(&d));  // not touched
    // A null output pointer is refused even for a valid avatar.
    EXPECT_EQ(be_open(f.avatar.c_str(), nullptr, nullptr, nullptr, nullptr), kBeMissingArgument);

    struct Case {
        std::string path;
        // For the second case, a folder that does not exist, so no private folder can be made.
        const char* tmpdir;  // null: the private temp folder
        // The backend status, then the status the renderer table translates it to.
        int32_t backend, renderer;
        std::string message;   // stderr, exactly
        std::string callback;  // the host's log text; "" for the engine's last error, "P..." a prefix
    };
    const std::string missingTmp = d / "no-such-folder";
    // Traced: the truncated container gives 3 and 4; an unusable TMPDIR gives 5 and 15; an empty
    // folder gives the engine's refusal, 4 and 14, whose stderr is not checked.
    const Case cases[] = {
        {damaged, nullptr, 3, 4,
         "[morvane2-light] open refused: packed-container unwrap failed (status 3) for " + damaged + "\n",
         "P" + damaged + ": truncated "},
        {f.packed, missingTmp.c_str(), 5, 15,
         "[morvane2-light] open refused: packed-container unwrap failed (status 5) for " + f.packed + "\n",
         f.packed + ": no private temporary folder could be created to unwrap it"},
        {d.path(), nullptr, 4, 14, "", ""},
    };
    Library lib(pluginPath());
    ASSERT_NE(lib.renderer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case sets its own TMPDIR, restored when the case ends.
        ScopedEnv t2("TMPDIR", c.tmpdir ? c.tmpdir : tmp.path().c_str());
        int32_t status = -1;
        const std::string err = captureStderr([&] { openSession(c.path, nullptr, &status); });
        EXPECT_EQ(status, c.backend);
        if (!c.message.empty()) {
            EXPECT_EQ(err, c.message);
        }
        // Every refused open, including the one whose TMPDIR pointed elsewhere, must leave the
        // watched folder empty.
        EXPECT_TRUE(listDir(tmp.path()).empty()) << "a private directory was left behind";
        // The renderer generation: translated status, the callback once at
        // level 3 with why the open was refused.
        LogSink sink;
        RendererHost host{0, &sink, &LogSink::log};
        BackendSession* out = nullptr;
        captureStderr([&] { status = lib.renderer->create(&host, c.path.c_str(), nullptr, "{}", &out); });
        EXPECT_EQ(status, c.renderer);
        // A refused create leaves the output pointer null.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(sink.calls, 1);
        EXPECT_EQ(sink.level, 3);
        EXPECT_FALSE(sink.message.empty());
        // The expected callback text is one of three kinds: empty means the engine's last error, a
        // leading 'P' marks a prefix, and anything else must match exactly.
        if (c.callback.empty()) {
            EXPECT_EQ(sink.message, realApi().zo_last_error());
        } else if (c.callback[0] == 'P') {
            EXPECT_EQ(sink.message.rfind(c.callback.substr(1), 0), 0u) << sink.message;
        } else {
            EXPECT_EQ(sink.message, c.callback);
        }
        // With no host there is no callback to make, yet the status is the same.
        captureStderr([&] { status = lib.renderer->create(nullptr, c.path.c_str(), nullptr, nullptr, &out); });
        EXPECT_EQ(status, c.renderer);
    }
}

// FIFOs where the plug-in or the engine would read: refused at once, never
// waited on, nothing left in the temporary folder.
TEST(PluginOpen, FifosAreRefusedWithoutBlocking) {
    TempDir d, tmp;
    ScopedEnv t("TMPDIR", tmp.path().c_str());
    // Opening a FIFO for reading blocks until a writer appears; here no writer ever does, so any
    // read that is not refused at once would hang.
    zotest::makeFifo(d / "avatar.imx");
    ASSERT_EQ(::mkdir((d / "bundle").c_str(), 0777), 0);
    zotest::makeFifo(d / "bundle/manifest.json");
    for (const std::string& path : {d / "avatar.imx", d / "bundle"}) {
        SCOPED_TRACE(path);
        // The body throws its status as text, so the outcome comes back in the run's message
        // whether or not the open returned.
        const zotest::BoundedRun r = zotest::runBounded([&] {
            int32_t status = -1;
            captureStderr([&] { openSession(path, nullptr, &status); });
            throw std::runtime_error(std::to_string(status));
        });
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.message, std::to_string(kBeEngineFailed));
        // A refusal must come well inside the bound, not after a timeout.
        EXPECT_LT(r.seconds, 5.0);
        EXPECT_TRUE(listDir(tmp.path()).empty());
    }
}

TEST(PluginSession, IdleFramesCycleThroughTheDriveVideo) {
    // A fresh process, because a successful open writes settings into the environment.
    inFreshProcess([] {
        speakingEnvironment();
        BackendSession* s = openSession(fixtures().avatar);
        ASSERT_NE(s, nullptr);
        BackendInfo bi;
        // Pre-filled with 0xEE so the zero checks below prove that be_get_info writes every byte,
        // padding included.
        std::memset(&bi, 0xEE, sizeof bi);
        ASSERT_EQ(be_get_info(s, &bi), kBeOk);
        EXPECT_STREQ(bi.engine_name, "morvane2-light");
        // The engine name is zero-padded through all 32 bytes.
        for (size_t i = std::strlen(bi.engine_name); i < 32; ++i) EXPECT_EQ(bi.engine_name[i], 0);
        EXPECT_EQ(bi.width, 64u);
        EXPECT_EQ(bi.height, 64u);
        EXPECT_EQ(bi.sample_rate, 16000u);
        // 640 samples per frame is 16000 Hz divided by 25 fps, that is 40 ms of audio for each
        // frame.
        EXPECT_EQ(bi.samples_per_frame, 640u);
        EXPECT_EQ(bi.frame_count, 10u);
        EXPECT_EQ(bi.reserved0, 0u);
        EXPECT_EQ(bi.fps, 25u);
        for (uint8_t b : bi.reserved1) EXPECT_EQ(b, 0);
        RendererInfo ri;
        ASSERT_EQ(renderer_get_info(s, &ri), kRnOk);
        EXPECT_EQ(ri.size, 28u);
        EXPECT_EQ(ri.width, 64u);
        EXPECT_EQ(ri.channels, 1u);

        // The backend writes RGB (3 bytes a pixel); the engine's drive render below writes RGBA (4
        // bytes a pixel).
        std::vector<uint8_t> rgb = frameBuffer(s), rgba(64 * 64 * 4);
        std::vector<uint32_t> shown;
        for (int i = 0; i < 12; ++i) {
            const BackendFrameInfo info = frame(s, rgb);
            shown.push_back(info.index);
            EXPECT_EQ(info.bytes, 64u * 64u * 3u);
            EXPECT_EQ(info.speech, 0u);
            EXPECT_EQ(info.written, 1u);
        }
        // Twelve automatic requests over ten drive frames wrap around: 0 to 9, then 0 and 1.
        EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}));
        // An explicit index is shown as asked and leaves the counter alone;
        // the pixels are the engine's RGBA without alpha.
        EXPECT_EQ(frame(s, rgb, 7).index, 7u);
        // Returns 1 on success; the plug-in's pixels must equal the engine's RGBA with alpha
        // dropped.
        ASSERT_EQ(s->api->zo_render_drive_rgba(s->engine, 7, rgba.data(), rgba.size()), 1);
        for (size_t p = 0; p < 64 * 64; ++p)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[p * 3 + c], rgba[p * 4 + c]);
        int32_t status = -1;
        // Index 10 is one past the ten drive frames, so the step fails.
        frame(s, rgb, 10, &status);
        EXPECT_EQ(status, kBeStepFailed);
        // Neither the explicit 7 nor the failed 10 moved the counter, so after 0 and 1 the next
        // automatic frame is 2.
        EXPECT_EQ(frame(s, rgb).index, 2u);
        // A buffer one byte short never renders; the record is zeroed.
        BackendFrameInfo info;
        std::memset(&info, 0xCD, sizeof info);
        EXPECT_EQ(be_render_frame(s, -1, rgb.data(), rgb.size() - 1, &info), kBeBadFrameBuffer);
        const BackendFrameInfo zero{};
        // A refused render zeroes the whole record rather than leaving the 0xCD fill.
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
        EXPECT_EQ(be_render_frame(s, -1, nullptr, rgb.size(), nullptr), kBeBadFrameBuffer);
        // The renderer path refuses the short buffer too, with its own code 2.
        EXPECT_EQ(renderer_pull_frame(s, rgb.data(), rgb.size() - 1, nullptr), 2);
        // None of the refused calls advanced the counter.
        EXPECT_EQ(frame(s, rgb).index, 3u);
        be_close(s);
    });
}

TEST(PluginSession, SpeechFramesThenIdle) {
    inFreshProcess([] {
        speakingEnvironment();
        BackendSession* s = openSession(fixtures().avatar);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> rgb = frameBuffer(s);
        // 1600 + 1280 samples: at 640 a frame, 2.5 frames and then 2 frames.
        const std::vector<int16_t> pcm = speechPcm(1600 + 1280, 3);

        // 1,600 samples and the end: three speech frames, then idle.
        ASSERT_EQ(be_push_audio(s, pcm.data(), 1600), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        std::string kinds;
        // 1600 samples give two full frames and a partial third; the end marker lets the third
        // render, and then the session idles.
        for (int i = 0; i < 6; ++i) kinds += kind(frame(s, rgb));
        EXPECT_EQ(kinds, "SSSIII");

        // Samples pushed while the utterance finishes start the next one
        // right after it, with no idle frame between.
        ASSERT_EQ(be_push_audio(s, pcm.data(), 1600), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        kinds = kind(frame(s, rgb));
        ASSERT_EQ(be_push_audio(s, pcm.data() + 1600, 1280), kBeOk);
        // Audio pushed while the first utterance is still rendering is held by the plug-in, not
        // added to it.
        EXPECT_EQ(s->heldAudio.size(), 1280u);
        for (int i = 0; i < 3; ++i) kinds += kind(frame(s, rgb));
        EXPECT_EQ(kinds, "SSS-");  // the first utterance is over; the held audio is the next one
        EXPECT_TRUE(s->heldAudio.empty());
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        for (int i = 0; i < 3; ++i) kinds += kind(frame(s, rgb));
        // The held 1280 samples, ended, make exactly two speech frames before idle returns.
        EXPECT_EQ(kinds, "SSS-SSI");

        // The renderer's empty push leaves the utterance open: the partial
        // third frame waits for the end.
        ASSERT_EQ(renderer_push_audio(s, pcm.data(), 1600), kRnOk);
        // A zero-sample renderer push is accepted without closing the utterance, unlike the
        // backend's null push.
        ASSERT_EQ(renderer_push_audio(s, pcm.data(), 0), kRnOk);
        RendererFrameInfo ri;
        kinds.clear();
        for (int i = 0; i < 4; ++i) {
            const int32_t st = renderer_pull_frame(s, rgb.data(), rgb.size(), &ri);
            kinds += st == kRnNoFrame ? '-' : st == kRnOk && ri.speech ? 'S' : '?';
        }
        // Without an end, the partial third frame is not rendered, so the last pull finds no
        // frame.
        EXPECT_EQ(kinds.back(), '-') << kinds;
        ASSERT_EQ(renderer_end_audio(s), kRnOk);
        for (int i = 0; i < 4; ++i) {
            const int32_t st = renderer_pull_frame(s, rgb.data(), rgb.size(), &ri);
            kinds += st == kRnNoFrame ? '-' : st != kRnOk ? '?' : ri.speech ? 'S' : 'I';
        }
        std::string spoken;
        for (char k : kinds)
            if (k == 'S') spoken += k;
        // Over both loops exactly three speech frames appear: the third only after
        // renderer_end_audio.
        EXPECT_EQ(spoken, "SSS") << kinds;
        EXPECT_EQ(kinds.back(), 'I') << kinds;
        // The renderer's frame record reports its own size.
        EXPECT_EQ(ri.size, 40u);
        EXPECT_EQ(ri.bytes, 64u * 64u * 3u);

        // An interrupt during speech: the next request is idle.
        ASSERT_EQ(be_push_audio(s, pcm.data(), 1600), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        EXPECT_EQ(kind(frame(s, rgb)), 'S');
        // Interrupting after one speech frame drops the rest of the utterance.
        EXPECT_EQ(renderer_interrupt(s), kRnOk);
        const BackendFrameInfo after = frame(s, rgb);
        EXPECT_EQ(after.written, 1u);
        EXPECT_EQ(after.speech, 0u);
        be_close(s);
    });
}

TEST(PluginSession, SpeechMovesTheMouth) {
    inFreshProcess([] {
        speakingEnvironment();
        const std::string bundle = fixtures().avatar;
        BackendSession* s = openSession(bundle);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> spoken = frameBuffer(s), idle(64 * 64 * 4);
        // Two seconds at 16000 Hz is 32000 samples, pushed in 640-sample pieces: 32000 / 640 = 50
        // frames.
        const std::vector<int16_t> pcm = speechPcm(16000 * 2, 2);
        for (size_t at = 0; at < pcm.size(); at += 640)
            ASSERT_EQ(be_push_audio(s, pcm.data() + at, std::min<size_t>(640, pcm.size() - at)), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        double loudest = 0;
        int speech = 0;
        // Sixty requests leave room for all fifty speech frames and some idle ones.
        for (int i = 0; i < 60; ++i) {
            const BackendFrameInfo info = frame(s, spoken);
            // Only written speech frames are compared; idle or empty requests are skipped.
            if (info.written != 1 || !info.speech) continue;
            ++speech;
            // The idle picture of the same frame, straight from the engine.
            ASSERT_EQ(s->api->zo_render_drive_rgba(s->engine, static_cast<int>(info.index), idle.data(), idle.size()), 1);
            // The mouth region for this drive frame, checked with a margin of 2 pixels.
            const zotest::MouthBox box = zotest::mouthBox(bundle, static_cast<int>(info.index), 32);
            double inside = 0;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x)
                    if (box.holds(x, y, 2))
                        for (int c = 0; c < 3; ++c) {
                            const size_t k = size_t(y) * 64 + x;
                            // The spoken buffer is RGB and the idle one RGBA, hence the strides of
                            // 3 and 4 for the same pixel.
                            inside += std::abs(int(spoken[k * 3 + c]) - int(idle[k * 4 + c]));
                        }
            loudest = std::max(loudest, inside);
        }
        EXPECT_EQ(speech, 50);
        // At least one speech frame must differ from its idle picture by more than 500 summed
        // channel steps inside the mouth.
        EXPECT_GT(loudest, 500.0) << "speech frames look like idle ones in the mouth";
        be_close(s);
    });
}

TEST(PluginSession, WithoutAnAudioModelPushesAreRefused) {
    inFreshProcess([] {
        speakingEnvironment();
        BackendSession* s = nullptr;
        // The open prints to stderr for an avatar without an audio model; captured so it does not
        // clutter the output.
        captureStderr([&] { s = openSession(fixtures().noAudio); });
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->audioModel, nullptr);
        const std::vector<int16_t> pcm = speechPcm(640);
        EXPECT_EQ(be_push_audio(s, pcm.data(), pcm.size()), kBeNoProducer);
        // The renderer table answers the same refusal with 10.
        EXPECT_EQ(renderer_push_audio(s, pcm.data(), pcm.size()), 10);
        // The end marker is still accepted, since there is nothing to end.
        EXPECT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        std::vector<uint8_t> rgb = frameBuffer(s);
        EXPECT_EQ(frame(s, rgb).speech, 0u);
        be_close(s);
    });
}

TEST(PluginSession, PackedAvatarLivesInAPrivateDirectoryUntilClose) {
    inFreshProcess([] {
        speakingEnvironment();
        const std::string packed = fixtures().packed;
        TempDir tmp;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        BackendSession* s = openSession(packed);
        ASSERT_NE(s, nullptr);
        const std::vector<std::string> dirs = privateDirs(tmp.path());
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_EQ(s->unwrappedDir, dirs[0]);
        struct stat st{};
        ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
        // The private folder is readable and writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::vector<uint8_t> rgb = frameBuffer(s);
        // 1280 samples are two frames, enough for the first request to be speech.
        const std::vector<int16_t> pcm = speechPcm(1280);
        ASSERT_EQ(be_push_audio(s, pcm.data(), pcm.size()), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        EXPECT_EQ(kind(frame(s, rgb)), 'S');
        be_close(s);
        // Closing the session removes the private folder.
        EXPECT_TRUE(privateDirs(tmp.path()).empty());
    });
}

TEST(PluginHandOver, SearchRunsFromTheLibrarysOwnFolder) {
    inFreshProcess([] {
        const Fixtures& f = fixtures();
        TempDir d;
        // The copy of the library lives in plug/ and the encoders in plug/models/ beside it; HOME
        // points at an empty folder so no other search root finds anything.
        ASSERT_TRUE(makeDirTree(d / "plug/models") && makeDirTree(d / "home"));
        writeFile(d / "plug/libengine-backend-morvane2-light.so", zotest::readFile(pluginPath()));
        std::vector<std::string> names;
        for (const std::string& n : listDir(f.encoders)) {
            writeFile(d / "plug/models/" + n, zotest::readFile(f.encoders + "/" + n));
            names.push_back(n);
        }
        // Every variable that could point the search elsewhere is cleared, so only the library's
        // own folder can supply encoders.
        for (const char* v : {"W2V_ONNX", "VANTORIX_W2V_ONNX", "ZO_A2X_W2V_WIN_ONNX", "ZO_A2X_W2V_HEAD_ONNX",
                              "VANTORIX_MODELS_ROOT", "USERPROFILE", "VANTORIX_MORVANE2_PRODUCER"})
            ::unsetenv(v);
        ::setenv("HOME", (d / "home").c_str(), 1);
        // The copied library, not the built one, so its own location decides the search.
        Library lib(d / "plug/libengine-backend-morvane2-light.so");
        ASSERT_NE(lib.renderer, nullptr);
        BackendSession* s = nullptr;
        std::string err;
        err = captureStderr([&] { ASSERT_EQ(lib.renderer->create(nullptr, f.avatar.c_str(), nullptr, "", &s), 0); });
        // The window pair was found, so no fallback notice is printed.
        EXPECT_EQ(err.find("WINDOW_FALLBACK"), std::string::npos) << err;
        const std::string models = d / "plug/models/";
        // The search fills each unset variable with a file from the models folder next to the
        // library.
        EXPECT_STREQ(std::getenv("W2V_ONNX"), (models + kEncoderName).c_str());
        EXPECT_STREQ(std::getenv("ZO_A2X_W2V_WIN_ONNX"), (models + "audio_encoder_fp16_window_trunk.onnx").c_str());
        EXPECT_STREQ(std::getenv("ZO_A2X_W2V_HEAD_ONNX"), (models + "audio_encoder_fp16_window_head.onnx").c_str());
        // The session speaks with what was found.
        const std::vector<int16_t> pcm = speechPcm(1280);
        ASSERT_EQ(lib.renderer->push_audio(s, pcm.data(), pcm.size()), 0);
        ASSERT_EQ(lib.renderer->end_audio(s), 0);
        std::vector<uint8_t> rgb(64 * 64 * 3);
        RendererFrameInfo ri{};
        // One pull after the ended 1280 samples already yields a speech frame.
        EXPECT_EQ(lib.renderer->pull_frame(s, rgb.data(), rgb.size(), &ri), 0);
        EXPECT_EQ(ri.speech, 1u);
        lib.renderer->destroy(s);
    });
}

TEST(PluginHandOver, OnlyWhereUnset) {
    inFreshProcess([] {
        const Fixtures& f = fixtures();
        TempDir d;
        for (const char* v : {"ZO_A2X_W2V_WIN_ONNX", "ZO_A2X_W2V_HEAD_ONNX", "VANTORIX_MODELS_ROOT",
                              "VANTORIX_W2V_ONNX", "ZO_GS_REWRITE", "VANTORIX_MORVANE2_PRODUCER"})
            ::unsetenv(v);
        ::setenv("HOME", d.path().c_str(), 1);
        // The caller's own encoder path, preset before the open.
        const std::string w2v = f.encoders + "/" + kEncoderName;
        ::setenv("W2V_ONNX", w2v.c_str(), 1);
        ::setenv("ZO_GS_FAST", "0", 1);
        ::setenv("VANTORIX_MORVANE2_GRIDSAMPLE_FAST", "1", 1);
        ::setenv("VANTORIX_MORVANE2_GRIDSAMPLE_REWRITE", "1", 1);
        BackendSession* s = openSession(f.avatar);
        ASSERT_NE(s, nullptr);
        // Preset variables stay exactly as the caller set them.
        EXPECT_STREQ(std::getenv("W2V_ONNX"), w2v.c_str());
        EXPECT_STREQ(std::getenv("ZO_GS_FAST"), "0");
        // The unset ZO_GS_REWRITE takes its value from VANTORIX_MORVANE2_GRIDSAMPLE_REWRITE.
        EXPECT_STREQ(std::getenv("ZO_GS_REWRITE"), "1");
        // The pair beside the caller's encoder.
        EXPECT_STREQ(std::getenv("ZO_A2X_W2V_WIN_ONNX"),
                     (f.encoders + "/audio_encoder_fp16_window_trunk.onnx").c_str());
        EXPECT_STREQ(std::getenv("ZO_A2X_W2V_HEAD_ONNX"),
                     (f.encoders + "/audio_encoder_fp16_window_head.onnx").c_str());
        be_close(s);
    });
}

TEST(PluginHandOver, AFoundPairIsNeverSplitAcrossAPresetOne) {
    inFreshProcess([] {
        const Fixtures& f = fixtures();
        TempDir d;
        for (const char* v : {"W2V_ONNX", "VANTORIX_W2V_ONNX", "ZO_A2X_W2V_HEAD_ONNX", "VANTORIX_MORVANE2_PRODUCER"})
            ::unsetenv(v);
        ::setenv("HOME", d.path().c_str(), 1);
        ::setenv("VANTORIX_MODELS_ROOT", f.encoders.c_str(), 1);
        // A trunk path that does not exist, preset only for the trunk.
        const std::string gone = d / "gone_trunk.onnx";
        ::setenv("ZO_A2X_W2V_WIN_ONNX", gone.c_str(), 1);
        BackendSession* s = nullptr;
        const std::string err = captureStderr([&] { s = openSession(f.avatar); });
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(err.find("WINDOW_FALLBACK"), std::string::npos) << err;  // a pair was found
        // The preset trunk is left untouched and no searched head is added beside it, so the pair
        // is never mixed.
        EXPECT_STREQ(std::getenv("ZO_A2X_W2V_WIN_ONNX"), gone.c_str());
        EXPECT_EQ(std::getenv("ZO_A2X_W2V_HEAD_ONNX"), nullptr) << "a searched head beside a preset trunk";
        // The main encoder is still filled in from the search root.
        EXPECT_STREQ(std::getenv("W2V_ONNX"), (f.encoders + "/" + kEncoderName).c_str());
        be_close(s);
    });
}

TEST(PluginHandOver, NoPairPrintsTheFallbackNoticeOnce) {
    inFreshProcess([] {
        const Fixtures& f = fixtures();
        TempDir d;
        for (const char* v : {"VANTORIX_W2V_ONNX", "ZO_A2X_W2V_WIN_ONNX", "ZO_A2X_W2V_HEAD_ONNX",
                              "VANTORIX_MODELS_ROOT", "VANTORIX_MORVANE2_PRODUCER"})
            ::unsetenv(v);
        ::setenv("HOME", d.path().c_str(), 1);
        // The main encoder is copied alone into a folder with no window pair beside it, and no
        // search root offers one.
        writeFile(d / kEncoderName, zotest::readFile(f.encoders + "/" + kEncoderName));
        ::setenv("W2V_ONNX", (d / kEncoderName).c_str(), 1);
        BackendSession* s = nullptr;
        const std::string err = captureStderr([&] { s = openSession(f.avatar); });
        ASSERT_NE(s, nullptr);
        size_t notices = 0;
        // The search restarts one byte past each match, so every occurrence is counted and more
        // than one fails the test.
        for (size_t at = err.find(kWindowFallbackNotice); at != std::string::npos;
             at = err.find(kWindowFallbackNotice, at + 1))
            ++notices;
        EXPECT_EQ(notices, 1u) << err;
        // Without a pair, both window variables stay unset.
        EXPECT_EQ(std::getenv("ZO_A2X_W2V_WIN_ONNX"), nullptr);
        EXPECT_EQ(std::getenv("ZO_A2X_W2V_HEAD_ONNX"), nullptr);
        // The 8 s encoder serves alone.
        std::vector<uint8_t> rgb = frameBuffer(s);
        const std::vector<int16_t> pcm = speechPcm(1280);
        ASSERT_EQ(be_push_audio(s, pcm.data(), pcm.size()), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        EXPECT_EQ(kind(frame(s, rgb)), 'S');
        be_close(s);
    });
}

TEST(PluginProducer, ChoiceDeprecationLinesAndSessionOptions) {
    inFreshProcess([] {
        speakingEnvironment();
        const std::string bundle = fixtures().avatar;
        struct Case {
            const char* current;
            const char* alias;
            bool utterance;
            std::string line;
        };
        const std::string envLine =
            "[morvane-2] DEPRECATED env VANTORIX_M2L_PRODUCER \xE2\x80\x94 use VANTORIX_MORVANE2_PRODUCER\n";
        const std::string uttLine = "[morvane-2] DEPRECATED producer value \"utt\" \xE2\x80\x94 use \"utterance\"\n";
        // Traced: nothing set gives a2x. "Utterance" with a capital letter is not the utterance
        // producer, so the value is case-sensitive. A current "a2x" beats an alias "utterance".
        // "utt" is accepted with a value deprecation line. Setting only the alias prints the
        // environment line. An empty current variable falls through to the alias "utt" and prints
        // both lines, environment first.
        const Case cases[] = {
            {nullptr, nullptr, false, ""},
            {"Utterance", nullptr, false, ""},
            {"a2x", "utterance", false, ""},
            {"utterance", nullptr, true, ""},
            {"utt", nullptr, true, uttLine},
            {nullptr, "utterance", true, envLine},
            {"", "utt", true, envLine + uttLine},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.current ? c.current : "-") + " " + (c.alias ? c.alias : "-"));
            ScopedEnv cur("VANTORIX_MORVANE2_PRODUCER", c.current), alias("VANTORIX_M2L_PRODUCER", c.alias);
            OpenOptions o{};
            // Two threads, so both producers can be shown to receive the option.
            o.threads = 2;
            SpyScope watch;
            BackendSession* s = nullptr;
            int32_t status = -1;
            const std::string err = captureStderr([&] { s = openSession(bundle, &o, &status); });
            EXPECT_EQ(pluginLines(err, "[morvane-2]"), c.line);
            EXPECT_EQ(spy().uttCreates, c.utterance ? 1 : 0);
            EXPECT_EQ(spy().a2xCreates, c.utterance ? 0 : 1);
            if (c.utterance) {
                // What the utterance producer was handed: the bundle as its motion folder, the
                // options' thread count, no provider, the b24_fp32 variant and fixed timing
                // values.
                EXPECT_EQ(spy().uttMotionDir, bundle);
                EXPECT_EQ(spy().uttOpts.threads, 2);
                EXPECT_EQ(spy().uttEp, "");
                EXPECT_EQ(spy().uttSteady, "b24_fp32");
                EXPECT_EQ(spy().uttOpts.hybrid, -2);
                EXPECT_EQ(spy().uttOpts.gap_s, 0.6);
                EXPECT_EQ(spy().uttOpts.ramp_frames, 0);
                EXPECT_EQ(spy().uttOpts.interrupt_ramp_frames, 0);
                // An engine without the utterance session refuses it; continue skips be_close
                // because nothing is open.
                if (!s) {  // the engine refused the session: reported, nothing left open
                    EXPECT_EQ(status, kBeEngineFailed);
                    EXPECT_EQ(pluginLines(err, "[morvane2-light]"),
                              std::string("[morvane2-light] open refused: zo_utt_create failed: ") +
                                  realApi().zo_utt_last_error() + "\n");
                    continue;
                }
                EXPECT_TRUE(s->utteranceProducer);
                EXPECT_NE(s->utterance, nullptr);
                // An utterance session has no separate audio model.
                EXPECT_EQ(s->audioModel, nullptr);
            } else {
                ASSERT_NE(s, nullptr);
                EXPECT_FALSE(s->utteranceProducer);
                EXPECT_EQ(spy().a2xThreads, 2);
            }
            be_close(s);
        }
    });
}

TEST(PluginProducer, UtteranceSessionSpeaks) {
    // inFreshProcess reports false when the child did not finish normally, including the skip exit
    // below.
    const bool ran = inFreshProcess([] {
        speakingEnvironment();
        ::setenv("VANTORIX_MORVANE2_PRODUCER", "utterance", 1);
        BackendSession* s = openSession(fixtures().avatar);
        // Only a refusal that says "not available" is a skip; any other failure falls to the
        // assert.
        if (!s && std::string(realApi().zo_utt_last_error()).find("not available") != std::string::npos)
            std::_Exit(kSkipExit);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->utteranceProducer);
        std::vector<uint8_t> rgb = frameBuffer(s);
        // One second at 16000 Hz is 16000 samples, which is 25 frames of 640.
        const std::vector<int16_t> pcm = speechPcm(16000, 4);
        // Pushed in 40 ms pieces at once: what arrives before the session is
        // ready waits in the plug-in and goes out first.
        for (size_t at = 0; at < pcm.size(); at += 640) ASSERT_EQ(be_push_audio(s, pcm.data() + at, 640), kBeOk);
        ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        int speech = 0, frames = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls until 25 speech frames arrive or 60 s pass; while the session warms up, requests
        // write nothing and the loop sleeps 5 ms between them.
        while (speech < 25 && std::chrono::steady_clock::now() < until) {
            const BackendFrameInfo info = frame(s, rgb);
            if (info.written == 1) {
                ++frames;
                if (info.speech == 1) ++speech;
                EXPECT_EQ(info.bytes, 64u * 64u * 3u);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        const int ready = s->api->zo_utt_ready(s->utterance);
        EXPECT_EQ(ready, 1) << "warm-up: " << (ready < 0 ? realApi().zo_utt_last_error() : "not finished");
        // Every sample held while the session warmed up has been handed on.
        EXPECT_TRUE(s->pendingAudio.empty());
        // Exactly 25 speech frames: all the pushed audio, nothing lost or doubled.
        EXPECT_EQ(speech, 25) << frames << " frames";
        be_close(s);
    });
    // Skip only when the child bailed out without a recorded failure.
    if (!ran && !HasFailure()) GTEST_SKIP() << "the utterance session is not available in this engine";
}
