// The live session's construction, destruction, options, stage error
// recorder and stage report.
#include "zo/utt/session.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "zo/bundle/members.h"
#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/tessera/stream_borrow.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"

namespace zo::utt {

namespace {

// The variable's value copied out at once (the library's own text lasts only
// while the value is unchanged); nothing when it is unset.
std::optional<std::string> envCopy(const char* name) {
    // The library's text is copied at once because it stays valid only until the variable changes.
    const char* v = zo_win_getenv_u8(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The thread kind whose start is forced to fail; -1 matches none.
std::atomic<int> plantedStartFault{-1};

}  // namespace

void plantThreadStartFault(int which) { plantedStartFault.store(which); }

std::thread startSessionThread(SessionThread which, std::function<void()> body) {
    // A planted fault for this thread kind makes the start throw the same error a failed thread
    // creation would, so the caller's cleanup path runs.
    if (plantedStartFault.load() == int(which))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a session thread");
    return std::thread(std::move(body));
}

// Reads an optional sign and decimal digits after spaces and tabs, stopping at the first other
// character: "  42abc" gives 42, "-7" gives -7, null or text without digits gives 0.
int64_t leadingInteger(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        // On overflow the value sticks at INT64_MAX and the remaining digits are skipped, so a
        // negative overflow gives -INT64_MAX.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            while (p[1] >= '0' && p[1] <= '9') ++p;
            continue;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

SessionConfig readSessionConfig(const zo_utt_opts& o, int32_t engineThreads, int32_t nt) {
    SessionConfig c;
    // The motion directory is the one required option; without it construction fails before any
    // thread starts.
    if (!o.motion_dir || !*o.motion_dir) throw std::runtime_error("opts.motion_dir required");
    c.motionDir = o.motion_dir;
    c.threads = o.threads >= 1 ? o.threads : engineThreads;
    c.ep = o.ep ? o.ep : "";

    // The family of audio model follows the bundle's contents: a2x mode only when the
    // a2x_enc_stream.onnx member opens, and the paste pipeline defaults to on in that mode.
    c.a2xMode = fileOpens(bundleMemberPath(c.motionDir, "a2x_enc_stream.onnx")) ? 1 : 0;
    c.pipelinePaste = c.a2xMode == 1;
    // The environment overrides the default whenever it is set: any leading integer other than 0
    // turns the pipeline on, and text without digits turns it off.
    if (auto v = envCopy("ZO_UTT_PIPELINE_PASTE")) c.pipelinePaste = leadingInteger(v->c_str()) != 0;

    c.steadyModel = o.steady_model && *o.steady_model ? o.steady_model : "b24_fp32";
    if (auto v = envCopy("ZO_STEADY_MODEL")) c.steadyModel = *v;

    if (auto v = envCopy("ZO_UTT_ONSET_SI"); v && !v->empty()) {
        const int64_t si = leadingInteger(v->c_str());
        // The onset index wraps into the driver frame count: with nt 100, "250" gives 50; negative
        // values and nt below 1 leave the default.
        if (si >= 0 && nt >= 1) c.onsetSi = int32_t(si % nt);
    }

    // hybrid -2 forces hybrid on; 0 or below lets ZO_UTT_HYBRID decide when set (empty or "0" is
    // off, anything else on); 1 and above leave the hybrid default and are used as the eager step
    // instead.
    if (o.hybrid == -2) {
        c.hybrid = true;
    } else if (o.hybrid <= 0) {
        if (auto v = envCopy("ZO_UTT_HYBRID")) c.hybrid = !(v->empty() || *v == "0");
    }
    c.eagerStepOption = o.hybrid >= 1 ? o.hybrid : -1;

    // A gap of exactly 0 means the 600 ms default; any other value is seconds turned into
    // milliseconds.
    c.gapMs = o.gap_s == 0.0 ? 600.0 : o.gap_s * 1000.0;
    c.rampFrames = o.ramp_frames >= 1 ? o.ramp_frames : 6;
    c.interruptRampFrames = o.interrupt_ramp_frames >= 1 ? o.interrupt_ramp_frames : 4;
    return c;
}

std::vector<float> readXsTarget(const std::string& motionDir, int32_t nt) {
    if (nt < 1) return {};
    // The file must hold exactly nt rows of kKpValues floats.
    const uint64_t want = uint64_t(nt) * kKpValues;
    std::string bytes;
    try {
        // The value count is the byte size over 4; anything longer than the
        // wanted count (plus a partial value) is the wrong length anyway.
        bytes = readWholeFile(bundleMemberPath(motionDir, "xs_target.bin"), want * 4 + 3);
    } catch (const std::exception&) {
        return {};
    }
    // Integer division accepts the exact size plus up to three trailing bytes; any other size, or
    // a read that throws, leaves the target empty.
    if (bytes.size() / 4 != want) return {};
    std::vector<float> xs(want);
    std::memcpy(xs.data(), bytes.data(), want * 4);
    return xs;
}

UttSession::UttSession(Engine& e, const zo_utt_opts& opts) : engine(&e) {
    nt = e.manifest.nt;
    width = e.manifest.w;
    height = e.manifest.h;
    crop = e.manifest.crop;
    // An invalid option throws here, before any buffer is sized or thread started.
    const SessionConfig c = readSessionConfig(opts, e.threadCount, nt);
    motionDir = c.motionDir;
    ep = c.ep;
    steadyModel = c.steadyModel;
    threads = c.threads;
    eagerStepOption = c.eagerStepOption;
    rampFrames = c.rampFrames;
    interruptRampFrames = c.interruptRampFrames;
    hybrid = c.hybrid;
    gapMs = c.gapMs;
    a2xMode = c.a2xMode;
    pipelinePaste = c.pipelinePaste;
    onsetSi = c.onsetSi;
    // Hybrid sessions start at eager step 3; others start at the step taken from the options (-1
    // when none was given).
    lastEagerStep = hybrid ? 3 : eagerStepOption;
    xsTarget = readXsTarget(motionDir, nt);

    // Keypoint buffers for the session and for the motion worker's replies are sized to
    // kKpCapacity rows up front; the worker clamps each request's room to that capacity.
    kpSi.assign(kKpCapacity, 0);
    kpSource.assign(size_t(kKpCapacity) * kKpValues, 0.0f);
    kpDriving.assign(size_t(kKpCapacity) * kKpValues, 0.0f);
    replySi.assign(kKpCapacity, 0);
    replySourceKp.assign(size_t(kKpCapacity) * kKpValues, 0.0f);
    replyDrivingKp.assign(size_t(kKpCapacity) * kKpValues, 0.0f);

    // Threads start last, after every field they read has been set.
    startThreads();
}

UttSession::~UttSession() {
    // Threads stop before the model goes, since the motion worker calls into it.
    stopThreads();
    if (model) {
        modelDestroy(model);
        model = nullptr;
    }
    // Setting ZO_UTT_STAGE_REPORT to any value, even empty, prints the report.
    if (envCopy("ZO_UTT_STAGE_REPORT")) std::fputs(stageReport().c_str(), stderr);
}

void UttSession::startThreads() {
    try {
        stageAThread = startSessionThread(SessionThread::StageA, [this] { stageAMain(); });
        warmThread = startSessionThread(SessionThread::WarmUp, [this] { warmUpMain(); });
        motionThread = startSessionThread(SessionThread::Motion, [this] { motionWorkerMain(); });
        // The paste stage thread exists only when the paste pipeline is on.
        if (pipelinePaste) pasteThread = startSessionThread(SessionThread::Paste, [this] { pasteStageMain(); });
    } catch (...) {
        // No started thread may outlive a failed creation.
        stopThreads();
        if (model) {
            modelDestroy(model);
            model = nullptr;
        }
        throw;
    }
}

void UttSession::stopThreads() {
    {
        std::lock_guard<std::mutex> g(lock);
        // stopping goes first and on its own, so stage A and any thread waiting on wake see it
        // before the teeth and paste stops are raised.
        stopping = true;
    }
    wake.notify_all();
    {
        std::lock_guard<std::mutex> g(lock);
        teethStop = true;
        pasteStop = true;
    }
    teethWake.notify_all();
    pasteWake.notify_all();
    // Every thread that can post to the motion worker is joined before the mailbox stop is raised,
    // so the worker keeps answering while they wind down.
    for (std::thread* t : {&teethThread, &pasteThread, &stageAThread, &warmThread})
        if (t->joinable()) t->join();
    {
        std::lock_guard<std::mutex> g(mailboxLock);
        // The mailbox has its own mutex, so its stop is set under mailboxLock rather than the
        // session lock.
        mailboxStop = true;
    }
    mailboxWake.notify_all();
    if (motionThread.joinable()) motionThread.join();
}

std::string UttSession::directorEp() const {
    if (!engine || !engine->directorPtr) return "unknown";
    return engine->directorPtr->epName();
}

void UttSession::recordStageError(const char* stage, const std::string& message, bool fatal) {
    // Errors are counted and the status text is replaced under the session lock; only the latest
    // message is kept, shaped as "ep=<name> <stage>: <message>".
    std::lock_guard<std::mutex> g(lock);
    ++stageErrorCount;
    renderStatus = "ep=" + directorEp() + " " + stage + ": " + (message.empty() ? "unknown failure" : message);
    // A fatal error latches renderFailed; nothing here clears it.
    if (fatal) renderFailed = true;
}

std::string UttSession::stageReport() const {
    char line[768];
    const int pipe = teethThreaded ? 1 : 0;
    // Averages come only when the paste stage finished at least one job, which also keeps the
    // stage C division from being by zero; each other average falls back to 0 when its count is
    // zero.
    if (jobsC != 0) {
        const double f = double(stageAFrames);
        std::snprintf(line, sizeof line,
                      "[zo_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f "
                      "stageA_wait_ms=%.3f stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech "
                      "frames\n",
                      pipe, (long long)jobsB, (long long)jobsC, stageAFrames ? stageAMsSum / f : 0.0,
                      stageAFrames ? (stageAMsSum - stageAWaitMsSum) / f : 0.0,
                      stageAFrames ? stageAWaitMsSum / f : 0.0, jobsB ? stageBMsSum / double(jobsB) : 0.0,
                      stageCMsSum / double(jobsC), deliveredSpeech ? deliverLatMsSum / double(deliveredSpeech) : 0.0,
                      (long long)deliveredSpeech);
    } else {
        // With no paste jobs counted the report says outright that nothing was measured and prints
        // only the raw counts.
        std::snprintf(line, sizeof line,
                      "[zo_utt-stage] MEASURED NOTHING \xe2\x80\x94 the stage report was asked for and the "
                      "paste-job counter never advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames "
                      "delivered). stageA/stageB/stageC and the deliver latency are NOT reported rather than "
                      "reported as zero: on this path the paste does not run through the counted queue.\n",
                      pipe, (long long)jobsB, (long long)deliveredSpeech);
    }
    // snprintf truncates anything longer than the 768-byte line.
    return line;
}

// ---- the audio model, by family ---------------------------------------------

void UttSession::modelReset(void* m, int32_t si, int32_t direction) {
    // Each model call dispatches on a2xMode, fixed at construction, so the handle m must belong to
    // the matching family.
    if (a2xMode) zo_a2x_reset(static_cast<ZoA2x*>(m), si, direction, 1);
    else zo_motion_reset(static_cast<zo_motion*>(m), si, direction, 1);
}

void UttSession::modelSetEager(void* m, int32_t step) {
    if (a2xMode) zo_a2x_set_eager(static_cast<ZoA2x*>(m), step);
    else zo_motion_set_eager(static_cast<zo_motion*>(m), step);
}

void UttSession::modelPush(void* m, const float* samples, int32_t n) {
    if (a2xMode) zo_a2x_push(static_cast<ZoA2x*>(m), samples, n);
    else zo_motion_push(static_cast<zo_motion*>(m), samples, n);
}

void UttSession::modelFinish(void* m) {
    if (a2xMode) zo_a2x_finish(static_cast<ZoA2x*>(m));
    else zo_motion_finish(static_cast<zo_motion*>(m));
}

int32_t UttSession::modelAvail(void* m) {
    return a2xMode ? zo_a2x_avail(static_cast<ZoA2x*>(m)) : zo_motion_avail(static_cast<zo_motion*>(m));
}

int32_t UttSession::modelPull(void* m, int32_t* si, float* xs, float* xd, int32_t n) {
    return a2xMode ? zo_a2x_pull(static_cast<ZoA2x*>(m), si, xs, xd, n)
                   : zo_motion_pull(static_cast<zo_motion*>(m), si, xs, xd, n);
}

int32_t UttSession::modelTotalFrames(void* m) {
    return a2xMode ? zo_a2x_total(static_cast<ZoA2x*>(m)) : zo_motion_total(static_cast<zo_motion*>(m));
}

void UttSession::modelDestroy(void* m) {
    if (a2xMode) zo_a2x_destroy(static_cast<ZoA2x*>(m));
    else zo_motion_destroy(static_cast<zo_motion*>(m));
}

}  // namespace zo::utt
