// The offline stream renderer and its exported zo_stream_* functions.
#include "zo/utt/stream.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zo/bundle/members.h"
#include "zo/render/engine.h"
#include "zo/render/last_error.h"

namespace zo::utt {

namespace {

constexpr int32_t kKp = 63;
constexpr int32_t kSamplesPerFrame = 640;
constexpr int32_t kRingSlots = 4;

void refuse(std::string text) { setLastError(ApiFamily::Stream, std::move(text)); }

// NT x 63 floats from the bundle's xs_target.bin; values past them are
// ignored. False when the file does not open or holds fewer.
bool readTarget(const std::string& dir, int32_t nt, std::vector<float>& out) {
    FILE* f = zo_win_fopen_u8(bundleMemberPath(dir, "xs_target.bin").c_str(), "rb");
    if (!f) return false;
    out.assign(size_t(nt) * kKp, 0.0f);
    const size_t got = std::fread(out.data(), sizeof(float), out.size(), f);
    std::fclose(f);
    return got == out.size();
}

// What the render thread and the calling thread share during one run.
struct Ring {
    explicit Ring(size_t cropFloats) : floats(cropFloats), slots(cropFloats * kRingSlots) {}
    float* slot(int32_t i) { return slots.data() + size_t(i % kRingSlots) * floats; }

    size_t floats;
    std::vector<float> slots;
    std::mutex lock;
    std::condition_variable cropReady;
    std::condition_variable slotFree;
    int32_t produced = 0;  // crops copied into the ring
    int32_t pasted = 0;    // crops the calling thread has finished pasting
    bool done = false;     // the render thread has stopped
    std::atomic<bool> failed{false};

    // Sets `failed` under the lock, so a thread between its check and its
    // wait cannot miss the wake-up, and wakes both sides.
    void fail() {
        {
            std::lock_guard<std::mutex> g(lock);
            failed.store(true);
        }
        slotFree.notify_all();
        cropReady.notify_all();
    }
};

// Renders the plan's crops in order, never more than three ahead of the crop
// being pasted, so it never writes the slot the calling thread reads. This
// thread uses only the engine's director (zo_render_kp_crop) while the
// calling thread uses only its driver cursor and compositor (zo_paste_crop):
// the two share no state of the handle but the identity's paste records,
// which nothing writes after opening.
void renderCrops(zo_engine* engine, const StreamPlan& plan, Ring& ring) {
    for (int32_t i = 0; i < plan.count() && !ring.failed.load(); ++i) {
        const float* crop = zo_render_kp_crop(engine, plan.si[i], plan.xs.data() + size_t(i) * kKp,
                                              plan.xd.data() + size_t(i) * kKp);
        if (!crop) {
            ring.fail();
            break;
        }
        {
            std::unique_lock<std::mutex> g(ring.lock);
            ring.slotFree.wait(g, [&] { return i - ring.pasted <= kRingSlots - 1 || ring.failed.load(); });
            if (ring.failed.load()) break;
        }
        // Slot i mod 4 is not the one being pasted (that is slot `pasted`,
        // and i > pasted here unless the caller is waiting), so the copy
        // needs no lock; publishing it does.
        std::memcpy(ring.slot(i), crop, ring.floats * sizeof(float));
        {
            std::lock_guard<std::mutex> g(ring.lock);
            ++ring.produced;
        }
        ring.cropReady.notify_one();
    }
    {
        std::lock_guard<std::mutex> g(ring.lock);
        ring.done = true;
    }
    ring.cropReady.notify_one();
}

// Joins the render thread on every way out of a run; a run left early (an
// exception on the calling thread) first tells the thread to stop.
struct RenderThread {
    Ring& ring;
    std::thread thread;
    ~RenderThread() {
        if (!thread.joinable()) return;
        ring.fail();
        thread.join();
    }
    void join() { thread.join(); }
};

int32_t runClip(Stream& s, const float* audio, int32_t n, zo_stream_frame_fn frame, void* user) {
    const int32_t frames = streamClipFrames(n);
    std::vector<float> deltas(size_t(frames) * kKp, 0.0f);
    if (zo_fca_deltas(s.fca, audio, n > 0 ? n : 0, deltas.data(), frames) != frames) {
        refuse(std::string("zo_fca_deltas: ") + zo_fca_last_error());
        return -1;
    }
    if (frames <= s.leadFrames) return 0;
    const StreamPlan plan = planStream(s, deltas.data(), frames);
    deltas = {};

    Ring ring(size_t(s.crop) * size_t(s.crop) * 3);
    std::vector<uint8_t> rgb(size_t(s.width) * size_t(s.height) * 3);
    RenderThread render{ring, std::thread(renderCrops, s.engine, std::cref(plan), std::ref(ring))};
    int32_t delivered = 0;
    for (int32_t i = 0; i < plan.count(); ++i) {
        {
            std::unique_lock<std::mutex> g(ring.lock);
            ring.cropReady.wait(g, [&] { return ring.produced > ring.pasted || ring.done || ring.failed.load(); });
            if (ring.failed.load() || ring.produced <= ring.pasted) break;
        }
        if (!zo_paste_crop(s.engine, plan.si[i], ring.slot(i), rgb.data(), rgb.size())) {
            ring.fail();
            break;
        }
        {
            std::lock_guard<std::mutex> g(ring.lock);
            ++ring.pasted;
        }
        ring.slotFree.notify_one();
        if (frame) frame(user, i, rgb.data(), s.width, s.height);
        ++delivered;
    }
    render.join();
    if (ring.failed.load() || delivered != plan.count()) {
        refuse("zo_stream_run: render/paste failed");
        return -1;
    }
    return delivered;
}

}  // namespace

Stream::~Stream() {
    zo_fca_destroy(fca);
    zo_destroy(engine);
}

int32_t streamClipFrames(int32_t n) {
    return n > 0 ? static_cast<int32_t>((int64_t(n) + kSamplesPerFrame - 1) / kSamplesPerFrame) : 0;
}

StreamPlan planStream(const Stream& s, const float* deltas, int32_t frames) {
    StreamPlan plan;
    const int32_t count = frames > s.leadFrames ? frames - s.leadFrames : 0;
    plan.si.resize(size_t(count));
    plan.xs.resize(size_t(count) * kKp);
    plan.xd.resize(size_t(count) * kKp);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t f = i + s.leadFrames;
        const int32_t si = s.nt > 1 ? f % s.nt : 0;
        const float* target = s.xsTarget.data() + size_t(si) * kKp;
        const float* delta = deltas + size_t(f) * kKp;
        float* xs = plan.xs.data() + size_t(i) * kKp;
        float* xd = plan.xd.data() + size_t(i) * kKp;
        plan.si[i] = si;
        for (int32_t k = 0; k < kKp; ++k) {
            xs[k] = target[k];
            xd[k] = target[k] + s.deltaScale * delta[k];
        }
    }
    return plan;
}

}  // namespace zo::utt

using zo::utt::Stream;

namespace {
Stream* S(zo_stream* s) { return reinterpret_cast<Stream*>(s); }
const Stream* S(const zo_stream* s) { return reinterpret_cast<const Stream*>(s); }
}  // namespace

extern "C" {

ZO_API zo_stream* zo_stream_create(const char* bundle_dir, const char* encoder_onnx, int32_t threads,
                                   float delta_scale, int32_t lead_frames) {
    zo::clearLastError(zo::ApiFamily::Stream);
    if (lead_frames < 0) {
        zo::utt::refuse("zo_stream_create: negative lead frame count " + std::to_string(lead_frames));
        return nullptr;
    }
    return zo::guardApi<zo_stream*>(zo::ApiFamily::Stream, "zo_stream_create", nullptr, [&]() -> zo_stream* {
        auto s = std::make_unique<Stream>();
        s->deltaScale = delta_scale;
        s->leadFrames = lead_frames;
        s->engine = zo_create(bundle_dir, "render", threads, "");
        if (!s->engine) {
            zo::utt::refuse(std::string("zo_create: ") + zo_last_error());
            return nullptr;
        }
        s->nt = zo_nt(s->engine);
        s->width = zo_width(s->engine);
        s->height = zo_height(s->engine);
        s->crop = zo_crop(s->engine);
        // Members are read from the directory the engine resolved, which is
        // the bundle directory itself or the one a container unpacked into.
        const std::string& dir = reinterpret_cast<const zo::Engine*>(s->engine)->manifest.bundleDir;
        s->fca = zo_fca_create(encoder_onnx, (dir + "/fca_stream.onnx").c_str(), threads);
        if (!s->fca) {
            zo::utt::refuse(std::string("zo_fca_create: ") + zo_fca_last_error());
            return nullptr;
        }
        if (!zo::utt::readTarget(dir, s->nt, s->xsTarget)) {
            zo::utt::refuse("zo_stream_create: cannot read xs_target.bin (NT*63 f32)");
            return nullptr;
        }
        return reinterpret_cast<zo_stream*>(s.release());
    });
}

ZO_API void zo_stream_destroy(zo_stream* s) { delete S(s); }

ZO_API const char* zo_stream_last_error(void) { return zo::lastErrorText(zo::ApiFamily::Stream); }

ZO_API int32_t zo_stream_width(const zo_stream* s) { return s ? S(s)->width : 0; }

ZO_API int32_t zo_stream_height(const zo_stream* s) { return s ? S(s)->height : 0; }

ZO_API int32_t zo_stream_run(zo_stream* s, const float* audio, int32_t n, zo_stream_frame_fn frame, void* user) {
    zo::clearLastError(zo::ApiFamily::Stream);
    if (!s) {
        zo::utt::refuse("zo_stream_run: NULL handle");
        return -1;
    }
    return zo::guardApi<int32_t>(zo::ApiFamily::Stream, "zo_stream_run", -1,
                                 [&] { return zo::utt::runClip(*S(s), audio, n, frame, user); });
}

}  // extern "C"
