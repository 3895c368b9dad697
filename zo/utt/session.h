// The live utterance session behind zo_utt_*: the session record, its output
// ring and the jobs that travel between its threads.
//
// Threads of a session: stage A (the render loop), the warm-up loader, the
// motion worker, the paste stage (pipeline paste only) and the teeth-pass
// thread (started by the first teeth attach with pipeline paste on).
//
// Locks, in the order they may nest: `lock` (the session lock), then
// `positionLock`, then the playout scheduler's own lock. `mailboxLock` is
// never held together with any other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zo/utt/playout.h"

namespace zo {
struct Engine;
class Renderer;
}  // namespace zo

struct zo_utt_opts;

namespace zo::utt {

struct TeethSet;

inline constexpr int32_t kRingSlots = 8;
inline constexpr int32_t kKpValues = 63;          // 21 keypoints of (x, y, z)
inline constexpr int32_t kKpCapacity = 32;        // rows of stage A's keypoint buffer
inline constexpr int32_t kSamplesPerFrame = 640;  // 16 kHz at 25 frames a second
inline constexpr int32_t kSampleRate = 16000;
inline constexpr int32_t kPasteQueueMax = 8;
inline constexpr int32_t kTeethQueueMax = 2;
inline constexpr double kQueueWaitMs = 2.0;

// Frame kinds of the live pipeline.
enum FrameKind : int32_t { kIdle = 0, kSpeech = 1, kRamp = 2 };

// Stage A states (the zo_utt_stats state).
enum StageState : int32_t { kStateIdle = 0, kStateStarting = 1, kStateSpeaking = 2, kStateRamping = 3 };

// One frame in the output ring.
struct OutputSlot {
    std::vector<uint8_t> pixels;  // RGB24, width x height x 3, reused between frames
    int64_t seq = 0;
    uint32_t kind = 0;
    int32_t si = 0;
    int32_t ordinal = -1;
    float kp[kKpValues] = {};
    int64_t samplePos = -1;
    bool countsForPlayout = false;
};

// One frame waiting for the paste stage or the teeth-pass thread.
struct PasteJob {
    std::vector<float> crop;  // crop x crop x 3 planar floats; empty for an idle frame
    bool hasCrop = false;
    int32_t kind = kIdle;
    int32_t si = 0;
    int32_t ordinal = -1;
    float kp[kKpValues] = {};
    int64_t gen = 0;
    double enqueuedMs = 0;
    int64_t samplePos = -1;
    double pushedMs = 0;
};

// Where a session's threads spend their time, for the stage clocks below.
enum class StageTime : int {
    ARender = 0,  // stage A: rendering crops (director or steady chunk)
    ADeliver,     // stage A: delivering frames (copy and queue, or inline paste)
    AReply,       // stage A: waiting for the motion worker's reply
    AIdle,        // stage A: waiting for audio, room or a reply with nothing to do
    MotionBusy,   // motion worker: running the audio model
    MotionIdle,   // motion worker: waiting for a request
    PasteBusy,    // paste stage: driver copy and composite
    PasteIdle,    // paste stage: waiting for a job
    PasteRoom,    // paste stage: waiting for room in the output ring
    Count
};

// Session options after the defaults and the environment were applied.
struct SessionConfig {
    std::string motionDir;
    std::string ep;
    std::string steadyModel;
    int32_t threads = 1;
    int32_t eagerStepOption = -1;
    int32_t rampFrames = 6;
    int32_t interruptRampFrames = 4;
    bool hybrid = false;
    double gapMs = 600.0;
    int32_t a2xMode = 0;
    bool pipelinePaste = false;
    int32_t onsetSi = -1;
};

// Reads the options record and the environment (ZO_STEADY_MODEL,
// ZO_UTT_HYBRID, ZO_UTT_PIPELINE_PASTE, ZO_UTT_ONSET_SI). Throws
// "opts.motion_dir required". engineThreads and nt are the engine's.
SessionConfig readSessionConfig(const zo_utt_opts& opts, int32_t engineThreads, int32_t nt);

// xs_target.bin of a motion directory: nt x 63 floats, or empty when the file
// is missing, short or of another length.
std::vector<float> readXsTarget(const std::string& motionDir, int32_t nt);

// The leading decimal integer of an environment text (optional blanks, sign,
// digits; 0 when there are none), saturated to the int64 range.
int64_t leadingInteger(const char* text);

// Hybrid eager stepping: the model's step is 3 while little is queued and 24
// once ring + available + pending frames (`queued`) reach 24 during an
// utterance, back to 3 only at 11 or fewer. eagerHigh is the state kept
// between calls.
int32_t hybridEagerStep(int32_t& eagerHigh, bool uttActive, int64_t queued);

// The session's threads, in the order creation starts them.
enum class SessionThread : int { StageA = 0, WarmUp, Motion, Paste, Teeth };

// Starts one thread of a session. Throws std::system_error when the thread
// cannot be started.
std::thread startSessionThread(SessionThread which, std::function<void()> body);

// For the tests: the next starts of thread `which` fail as a refused thread
// start does (-1: none).
void plantThreadStartFault(int which);

struct UttSession {
    // Reads the options, loads xs_target.bin and starts the threads (stage A,
    // warm-up loader, motion worker, paste stage when pipelinePaste). A thread
    // that fails to start stops and joins those already running and throws.
    UttSession(Engine& engine, const zo_utt_opts& opts);
    // Stops and joins every thread, then releases the audio model.
    ~UttSession();
    UttSession(const UttSession&) = delete;
    UttSession& operator=(const UttSession&) = delete;

    // ---- configuration (constant after construction) ----------------------
    Engine* engine = nullptr;
    std::string motionDir;
    std::string ep;
    std::string steadyModel;
    int32_t threads = 1;
    int32_t eagerStepOption = -1;
    int32_t rampFrames = 6;
    int32_t interruptRampFrames = 4;
    bool hybrid = false;
    double gapMs = 600.0;

    // ---- session lock and audio intake -------------------------------------
    std::mutex lock;
    std::condition_variable wake;
    std::vector<float> pendingAudio;
    bool endRequested = false;
    int64_t interruptGen = 0;
    bool stopping = false;
    double lastPushMs = 0;
    double firstPushMs = 0;
    bool audioActive = false;
    void* model = nullptr;  // ZoA2x* when a2xMode is 1, else zo_motion*
    int32_t a2xMode = 0;
    bool warmFailed = false;
    std::string warmError;

    // ---- output ring ------------------------------------------------------
    OutputSlot ring[kRingSlots];
    int64_t ringRead = 0;
    int64_t ringWrite = 0;
    int64_t frameSeq = 0;
    bool lastPulledValid = false;
    int32_t lastPulledKind = 0;
    int32_t lastPulledSi = 0;
    float lastPulledKp[kKpValues] = {};
    int64_t statFramesPulled = 0;
    int64_t statSpeechPulled = 0;
    int64_t statUtterances = 0;
    double statFirstFrameMs = 0;
    double statFrameMsAvg = 0;

    // ---- paste stage ------------------------------------------------------
    bool pipelinePaste = false;
    std::thread pasteThread;
    std::condition_variable pasteWake;
    bool pasteStop = false;
    std::deque<PasteJob> pasteJobs;
    // The paste queue's bound: kPasteQueueMax, or the steady-chunk director's
    // batch when that is larger, so that a rendered chunk is handed over whole
    // and stage A goes on to the next chunk while the paste stage composites
    // (with a bound below the chunk, stage A would sit in queuePasteJob until
    // the paste stage had worked the chunk down). Set with the steady
    // renderer, under `lock`.
    int32_t pasteQueueMax = kPasteQueueMax;
    // Crop buffers of jobs the paste stage is done with, reused by the next
    // jobs (a fresh crop of every frame would be new pages to fault in).
    std::vector<std::vector<float>> spareCrops;

    // ---- teeth route ------------------------------------------------------
    bool teethThreaded = false;
    std::thread teethThread;
    std::condition_variable teethWake;
    bool teethStop = false;
    std::deque<PasteJob> teethJobs;
    int64_t teethGen = 0;
    int64_t heldGen = 0;
    double heldEnqueuedMs = 0;

    // ---- timing sums ------------------------------------------------------
    double stageAMsSum = 0;
    double stageBMsSum = 0;
    double stageCMsSum = 0;
    double deliverLatMsSum = 0;
    int64_t jobsC = 0;
    int64_t deliveredSpeech = 0;
    int64_t stageAFrames = 0;
    int64_t jobsB = 0;
    double stageAWaitMsSum = 0;
    double waitMs = 0;
    // Stage clocks: nanoseconds by StageTime, each added to by its own thread
    // and readable by any at any time.
    std::atomic<int64_t> stageNs[int(StageTime::Count)] = {};
    // Adds the time since startMs (steady clock) to clock `which`; returns now.
    double addStageTime(StageTime which, double startMs) {
        const double now = steadyNowMs();
        stageNs[int(which)].fetch_add(int64_t((now - startMs) * 1e6), std::memory_order_relaxed);
        return now;
    }

    // ---- teeth borrow -----------------------------------------------------
    // The armed set, replaced whole by every attach; the route thread takes
    // its own reference per use (teeth_set.h).
    std::shared_ptr<TeethSet> borrow;
    // Serial of the set the route's held crop was pushed under (route thread
    // only).
    uint64_t teethSetSerial = 0;
    std::vector<float> heldCrop;
    bool cropHeld = false;
    int32_t heldKind = 0;
    int32_t heldSi = 0;
    int32_t heldOrdinal = -1;
    float heldKp[kKpValues] = {};
    int64_t teethComposed = 0;
    int64_t teethSkipped = 0;
    std::string teethNote;
    std::string teethGeometry;
    bool teethFailed = false;

    // ---- stage errors -----------------------------------------------------
    int64_t stageErrorCount = 0;
    std::string renderStatus;
    bool renderFailed = false;

    // ---- playout ----------------------------------------------------------
    Playout playout{kSamplesPerFrame, kSampleRate};
    std::atomic<bool> positionReported{false};  // set once, never cleared
    std::mutex positionLock;
    int64_t hostPosition = 0;
    double hostPositionMs = 0;
    bool hostPositionKnown = false;
    int64_t playoutBaseSample = 0;
    int64_t samplesPushed = 0;
    int64_t lastPulledSample = -1;
    int64_t uttStartSample = 0;
    int64_t uttSkipped = 0;
    int64_t uttRendered = 0;
    int64_t heldSamplePos = -1;
    double pushedMs = 0;
    double heldPushedMs = 0;
    double heldAtMs = 0;

    // ---- motion worker mailbox --------------------------------------------
    std::mutex mailboxLock;
    std::condition_variable mailboxWake;
    bool requestPosted = false;
    bool replyReady = false;
    bool mailboxStop = false;
    void* reqModel = nullptr;
    std::vector<float> reqAudio;
    bool reqReset = false;
    bool reqFinish = false;
    int32_t reqOnsetSi = 0;
    int32_t reqDirection = 1;
    int32_t reqEagerStep = 0;
    int32_t reqRoom = 0;
    int32_t replyCount = 0;
    int32_t replyPending = 0;
    int32_t replyTotal = -1;
    std::vector<int32_t> replySi;
    std::vector<float> replySourceKp;
    std::vector<float> replyDrivingKp;

    // ---- threads and owned models -----------------------------------------
    std::thread stageAThread;
    std::thread warmThread;
    std::thread motionThread;
    std::unique_ptr<Renderer> steadyRenderer;
    std::vector<float> xsTarget;

    // ---- stage A's own ----------------------------------------------------
    int64_t ackGen = 0;
    std::atomic<int32_t> state{kStateIdle};  // written by stage A, read by get_stats
    int32_t idleSi = 0;
    int32_t walkDirection = 1;
    int32_t onsetSi = -1;
    bool uttActive = false;
    bool uttEndSeen = false;
    bool speechRendered = false;
    int32_t ordinal = 0;
    double uttStartMs = 0;
    int32_t rampLeft = 0;
    int32_t rampTotal = 0;
    float rampDelta[kKpValues] = {};
    float lastKp[kKpValues] = {};
    int32_t lastSi = 0;
    bool requestInFlight = false;
    bool resetPending = false;
    bool finishSent = false;
    int64_t requestGen = 0;
    int32_t framesReceived = 0;
    int32_t modelPending = 0;
    int32_t modelTotal = -1;
    int32_t eagerHigh = 0;
    int32_t lastEagerStep = -1;
    std::vector<float> stagedAudio;
    int32_t kpCapacity = kKpCapacity;
    int32_t kpConsumed = 0;
    int32_t kpAvailable = 0;
    std::vector<int32_t> kpSi;
    std::vector<float> kpSource;
    std::vector<float> kpDriving;

    // ---- engine geometry (copied at construction) ---------------------------
    int32_t nt = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t crop = 0;

    // ---- operations ---------------------------------------------------------
    // Records a failed pipeline stage as "ep=<provider> <stage>: <message>"
    // without stopping the session; fatal ones make render_status -1.
    void recordStageError(const char* stage, const std::string& message, bool fatal);
    // The director's provider text ("unknown" without a director).
    std::string directorEp() const;

    // Thread bodies.
    void stageAMain();
    void warmUpMain();
    void motionWorkerMain();
    void pasteStageMain();

    // Stage A (render loop).
    void postRequest(void* model, int32_t step);
    bool collectReply();
    bool renderSpeechFrames(int32_t n);  // false when nothing moved (a refused delivery)
    bool renderRampFrame();  // false when the delivery was refused
    void handleInterrupt();
    void setPlayoutBase(int64_t sample);
    void startUtterance(int64_t startSample, double firstPush);
    void completeUtterance();
    void writeSkipLine(const char* how);
    int32_t available() const { return kpAvailable - kpConsumed; }

    // Delivery into the ring: stage A's single entry, then the compositing
    // on the calling thread (switch off) or a job for the paste stage.
    bool deliver(const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp, double* frameMs,
                 int64_t samplePos);
    bool pasteFrame(const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                    double* frameMs, int64_t samplePos);
    bool queuePasteJob(const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                       double* frameMs, int64_t samplePos);
    void runPasteJob(const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp, int64_t gen,
                     double enqueuedMs, int64_t samplePos);
    bool latencyAtEnqueue(int32_t kind, int32_t ordinal);
    // Keeps a finished job's crop buffer for reuse (caller holds `lock`).
    void keepSpareCrop(PasteJob& job);

    // Audio model calls by family.
    void modelReset(void* m, int32_t onsetSi, int32_t direction);
    void modelSetEager(void* m, int32_t step);
    void modelPush(void* m, const float* samples, int32_t n);
    void modelFinish(void* m);
    int32_t modelAvail(void* m);
    int32_t modelPull(void* m, int32_t* si, float* xs, float* xd, int32_t n);
    int32_t modelTotalFrames(void* m);
    void modelDestroy(void* m);

    // Stage report line written at destruction when ZO_UTT_STAGE_REPORT is set.
    std::string stageReport() const;

private:
    // The ring slot compositing shared by the inline paste and the paste
    // stage: fills slot ringWrite and publishes it unless the session stops or
    // the generation moved on. `liveGen` is the generation the slot belongs
    // to; `stageC` adds the compositing time to stageCMsSum instead of frameMs.
    bool compositeIntoRing(const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                           double* frameMs, int64_t samplePos, bool pasteStage, int64_t gen, double enqueuedMs);
    void startThreads();
    void stopThreads();
};

}  // namespace zo::utt
