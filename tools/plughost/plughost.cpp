// plughost: a host program for the engine back-end plug-in. It loads the
// plug-in library, checks the tables and records it hands out against the
// layouts this program was built with, opens an avatar (bundle directory or
// packed container) through the renderer table, pushes a speech clip in
// 40 ms pieces, pulls frames as they come, and writes them with the speech
// into an MP4 file, printing progress and frames per second.
//
//   plughost <plug-in.so> <avatar> <speech> <out.mp4> [--options JSON] [--tail N]
//
// speech: any audio file FFmpeg reads, resampled to 16 kHz mono. The speech
// track starts at the first speech frame, so picture and sound line up
// whatever the producer's start-up delay. The MP4 is written under a
// temporary name beside out.mp4 and renamed once complete; a failure or an
// interrupt (SIGINT, SIGTERM) closes the session and leaves no file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every failure in this file is an exception, so the guards in run(), the cleanup in readSpeech
// and the handlers in main see each error path.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The prefix sets apart a mismatch between the plug-in and the headers this host was built with
// from an ordinary runtime failure.
void check(bool ok, const std::string& what) {
    if (!ok) fail("layout check failed: " + what);
}

// Turns a negative FFmpeg return code into its message. The buffer starts zeroed, so it is a valid
// string even if nothing is written.
std::string avError(int r) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    return text;
}

// Written only by the signal handler and polled by checkInterrupt. volatile sig_atomic_t is the
// type a handler may write and the main flow read.
volatile std::sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

// A separate type from std::exception, so main can tell an interrupt apart and return 130 instead
// of 1.
struct Interrupted {};

void checkInterrupt() {
    if (gInterrupted) throw Interrupted{};
}

// The first audio stream of any file FFmpeg reads, as 16 kHz mono 16-bit
// samples.
std::vector<int16_t> readSpeech(const std::string& path) {
    // The path must exist and be a regular file, so a missing path or a folder gets a plain
    // message before FFmpeg sees it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(path + ": not a file");
    AVFormatContext* in = nullptr;
    int r = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
    if (r < 0) fail(path + ": cannot read it as audio: " + avError(r));
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<int16_t> pcm;
    // Frees in reverse order of setup. The FFmpeg free calls accept null pointers, so this can run
    // from any point of the setup.
    auto cleanup = [&] {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
        avcodec_free_context(&dec);
        avformat_close_input(&in);
    };
    try {
        if (!pkt || !frame) fail("out of memory");
        if ((r = avformat_find_stream_info(in, nullptr)) < 0) fail(path + ": " + avError(r));
        const AVCodec* codec = nullptr;
        // Picks the best audio stream and its decoder. Packets of every other stream are dropped
        // in the read loop.
        const int index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (index < 0 || !codec) fail(path + ": no audio stream");
        dec = avcodec_alloc_context3(codec);
        if (!dec) fail("out of memory");
        if ((r = avcodec_parameters_to_context(dec, in->streams[index]->codecpar)) < 0 ||
            (r = avcodec_open2(dec, codec, nullptr)) < 0)
            fail(path + ": cannot decode its audio: " + avError(r));
        // Converts whatever comes into 16 kHz mono s16; set up from the first
        // decoded frame, whose layout and rate are the decoder's.
        auto convert = [&](AVFrame* f) {
            if (!swr) {
#if LIBAVUTIL_VERSION_MAJOR >= 57 && LIBAVUTIL_VERSION_MINOR >= 24 || LIBAVUTIL_VERSION_MAJOR >= 58
                AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
                // If the newer allocation call fails, swr is reset to null so that the shared
                // check below reports it.
                if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 16000, &f->ch_layout,
                                        static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0)
                    swr = nullptr;
#else
                // A frame without a channel layout gets the default layout for its channel count.
                const int64_t layout = f->channel_layout ? f->channel_layout
                                                         : av_get_default_channel_layout(f->channels);
                swr = swr_alloc_set_opts(nullptr, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16, 16000, layout,
                                         static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
#endif
                if (!swr || swr_init(swr) < 0) fail(path + ": cannot resample its audio");
            }
            // swr_get_out_samples gives an upper bound for this input plus what the resampler
            // holds back. pcm grows by that much, then shrinks to the count actually produced. A
            // null frame asks only for the samples held back.
            const int room = swr_get_out_samples(swr, f ? f->nb_samples : 0);
            if (room <= 0) return;
            const size_t at = pcm.size();
            pcm.resize(at + static_cast<size_t>(room));
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data() + at)};
            // Passing no input makes swr_convert return the samples still in its delay buffer,
            // which is how the final flush gets the tail of the clip.
            const int got = swr_convert(swr, out, room, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                                        f ? f->nb_samples : 0);
            if (got < 0) fail(path + ": cannot resample its audio");
            pcm.resize(at + static_cast<size_t>(got));
        };
        auto drain = [&] {
            // Takes every frame the decoder has ready. EAGAIN (it needs more input) and EOF (it is
            // fully drained) are the normal ways out; any other code is an error.
            while ((r = avcodec_receive_frame(dec, frame)) >= 0) {
                convert(frame);
                av_frame_unref(frame);
            }
            if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) fail(path + ": " + avError(r));
        };
        while ((r = av_read_frame(in, pkt)) >= 0) {
            if (pkt->stream_index == index) {
                r = avcodec_send_packet(dec, pkt);
                // avcodec_send_packet leaves the packet with the caller, so it is unreferenced
                // right after sending.
                av_packet_unref(pkt);
                if (r < 0 && r != AVERROR(EAGAIN)) fail(path + ": " + avError(r));
                drain();
            } else {
                av_packet_unref(pkt);
            }
        }
        // The read loop must end on EOF. Any other negative code is a read error.
        if (r != AVERROR_EOF) fail(path + ": " + avError(r));
        // A null packet puts the decoder into draining mode. The drain that follows collects its
        // last frames, and convert(nullptr) then flushes the resampler.
        avcodec_send_packet(dec, nullptr);
        drain();
        if (swr) convert(nullptr);
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    // A file whose audio stream decodes to no samples is refused as well.
    if (pcm.empty()) fail(path + ": no audio in it");
    return pcm;
}

// H.264 (or MPEG-4 part 2) video from RGB24 frames plus AAC audio, in MP4.
class Mp4Writer {
public:
    // Opens the whole output in the constructor: encoders, streams, file and header. After that,
    // video() and audio() only encode and write.
    Mp4Writer(const std::string& path, int width, int height) : width_(width), height_(height) {
        int r = avformat_alloc_output_context2(&fmt_, nullptr, "mp4", path.c_str());
        if (r < 0 || !fmt_) fail("output " + path + ": " + avError(r));
        // libx264 is preferred. MPEG-4 part 2 is used when FFmpeg has no libx264.
        const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
        if (!vc) vc = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!vc || !ac) fail("no video or audio encoder");
        vst_ = avformat_new_stream(fmt_, nullptr);
        ast_ = avformat_new_stream(fmt_, nullptr);
        venc_ = avcodec_alloc_context3(vc);
        aenc_ = avcodec_alloc_context3(ac);
        if (!vst_ || !ast_ || !venc_ || !aenc_) fail("out of memory");
        venc_->width = width;
        venc_->height = height;
        venc_->pix_fmt = AV_PIX_FMT_YUV420P;
        // The time base is one frame at 25 fps, so a frame's pts is simply its index.
        venc_->time_base = AVRational{1, 25};
        venc_->framerate = AVRational{25, 1};
        // MP4 wants codec headers in extradata rather than inside the stream, and this flag asks
        // the encoder to put them there.
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (std::strcmp(vc->name, "libx264") == 0) {
            av_opt_set(venc_->priv_data, "preset", "veryfast", 0);
            av_opt_set(venc_->priv_data, "crf", "18", 0);
        }
        // The AAC encoder takes planar float, which is why audio() converts the 16-bit samples.
        aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc_->sample_rate = 16000;
        aenc_->bit_rate = 64000;
        // The time base is one sample at 16 kHz, so audio pts count samples.
        aenc_->time_base = AVRational{1, 16000};
#if LIBAVUTIL_VERSION_MAJOR >= 57 && LIBAVUTIL_VERSION_MINOR >= 24 || LIBAVUTIL_VERSION_MAJOR >= 58
        av_channel_layout_default(&aenc_->ch_layout, 1);
#else
        aenc_->channels = 1;
        aenc_->channel_layout = AV_CH_LAYOUT_MONO;
#endif
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(venc_, vc, nullptr)) < 0) fail("video encoder: " + avError(r));
        if ((r = avcodec_open2(aenc_, ac, nullptr)) < 0) fail("audio encoder: " + avError(r));
        avcodec_parameters_from_context(vst_->codecpar, venc_);
        avcodec_parameters_from_context(ast_->codecpar, aenc_);
        // Stream time bases are only set as a request here. The muxer may change them in
        // avformat_write_header, which is why send() rescales every packet.
        vst_->time_base = venc_->time_base;
        ast_->time_base = aenc_->time_base;
        // Formats flagged NOFILE do their own I/O. For MP4 the file is opened here.
        if (!(fmt_->oformat->flags & AVFMT_NOFILE) && (r = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            fail("open " + path + ": " + avError(r));
        if ((r = avformat_write_header(fmt_, nullptr)) < 0) fail("header: " + avError(r));
        // Converts the plug-in's packed RGB24 frames to the encoder's YUV420P at the same size.
        sws_ = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                              nullptr, nullptr, nullptr);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!sws_ || !frame_ || !pkt_) fail("out of memory");
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        if (av_frame_get_buffer(frame_, 0) < 0) fail("frame buffer");
    }
    // Frees in reverse order, and closes the file only when this object opened it. run() declares
    // the writer after the partial-file guard, so the file is closed before the guard deletes it.
    ~Mp4Writer() {
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        sws_freeContext(sws_);
        avcodec_free_context(&venc_);
        avcodec_free_context(&aenc_);
        if (fmt_ && !(fmt_->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt_->pb);
        avformat_free_context(fmt_);
    }

    void video(const uint8_t* rgb) {
        // The encoder may still hold references to the previous frame's buffers. make_writable
        // gives frame_ its own buffers before sws_scale overwrites them.
        if (av_frame_make_writable(frame_) < 0) fail("frame not writable");
        const uint8_t* src[1] = {rgb};
        // Packed RGB rows take 3 bytes a pixel with no padding.
        const int stride[1] = {width_ * 3};
        sws_scale(sws_, src, stride, 0, height_, frame_->data, frame_->linesize);
        frame_->pts = frames_++;
        send(venc_, vst_, frame_);
    }

    // The whole speech track, starting `offsetSamples` into the video.
    void audio(const std::vector<int16_t>& pcm, int64_t offsetSamples) {
        // The frame size comes from the opened encoder. 1024 is used when the encoder reports
        // none.
        const int n = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
        // The track starts with offsetSamples zeros. A first speech frame at index 3 gives 1920
        // samples, 0.12 s of silence.
        std::vector<float> track(static_cast<size_t>(offsetSamples), 0.0f);
        for (int16_t s : pcm) track.push_back(static_cast<float>(s) / 32768.0f);
        AVFrame* f = av_frame_alloc();
        if (!f) fail("out of memory");
        // Cuts the track into frames of n samples and fills the last frame with zeros. 17000
        // samples with n = 1024 give 17 frames, the last holding 616 real samples and 408 zeros.
        for (size_t at = 0; at < track.size(); at += static_cast<size_t>(n)) {
            // Format, count and layout are set on every pass because av_frame_unref at the bottom
            // resets them.
            f->format = AV_SAMPLE_FMT_FLTP;
            f->nb_samples = n;
            f->sample_rate = 16000;
#if LIBAVUTIL_VERSION_MAJOR >= 57 && LIBAVUTIL_VERSION_MINOR >= 24 || LIBAVUTIL_VERSION_MAJOR >= 58
            av_channel_layout_copy(&f->ch_layout, &aenc_->ch_layout);
#else
            f->channel_layout = AV_CH_LAYOUT_MONO;
            f->channels = 1;
#endif
            if (av_frame_get_buffer(f, 0) < 0) fail("audio buffer");
            const size_t k = std::min<size_t>(static_cast<size_t>(n), track.size() - at);
            auto* dst = reinterpret_cast<float*>(f->data[0]);
            std::memcpy(dst, track.data() + at, k * sizeof(float));
            std::fill(dst + k, dst + n, 0.0f);
            // With the 1/16000 time base, a frame's pts is the index of its first sample.
            f->pts = static_cast<int64_t>(at);
            send(aenc_, ast_, f);
            av_frame_unref(f);
        }
        av_frame_free(&f);
    }

    // Null frames flush both encoders, then the trailer completes the MP4. It has to come after
    // every video() and audio() call.
    void finish() {
        send(venc_, vst_, nullptr);
        send(aenc_, ast_, nullptr);
        av_write_trailer(fmt_);
    }

private:
    // Sends a frame, or null to flush, and writes every packet the encoder then releases. Each
    // packet is rescaled from the encoder's time base to the stream's. The interleaved write
    // orders the packets of both streams by time.
    void send(AVCodecContext* enc, AVStream* st, AVFrame* f) {
        int r = avcodec_send_frame(enc, f);
        if (r < 0) fail("encode: " + avError(r));
        while ((r = avcodec_receive_packet(enc, pkt_)) >= 0) {
            av_packet_rescale_ts(pkt_, enc->time_base, st->time_base);
            pkt_->stream_index = st->index;
            if ((r = av_interleaved_write_frame(fmt_, pkt_)) < 0) fail("write: " + avError(r));
        }
        // EAGAIN means the encoder needs more input, and EOF follows a flush. Anything else is an
        // error.
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) fail("encode: " + avError(r));
    }

    int width_, height_;
    int64_t frames_ = 0;
    AVFormatContext* fmt_ = nullptr;
    AVStream *vst_ = nullptr, *ast_ = nullptr;
    AVCodecContext *venc_ = nullptr, *aenc_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
};

// The log callback handed to the plug-in in RendererHost. A null message prints as empty.
void hostLog(void*, int32_t level, const char* message) {
    std::fprintf(stderr, "plughost: plug-in log (level %d): %s\n", level, message ? message : "");
}

int run(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: plughost <plug-in.so> <avatar> <speech> <out.mp4> [--options JSON] [--tail N]\n");
        return 2;
    }
    std::string options;
    int tail = 10;
    // Options follow the four positional arguments as flag/value pairs. --tail sets how many
    // non-speech frames after the last speech frame are still recorded. A bad number makes
    // std::stoi throw, which ends with status 1.
    for (int i = 5; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--options") == 0)
            options = argv[i + 1];
        else if (std::strcmp(argv[i], "--tail") == 0)
            tail = std::stoi(argv[i + 1]);
        else
            fail(std::string("unknown option ") + argv[i]);
    }

    // Keeps FFmpeg's own log to warnings and worse.
    av_log_set_level(AV_LOG_WARNING);
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail(std::string("cannot load the plug-in: ") + ::dlerror());
    // Both entry points must resolve. Their signatures come from backend.h, and nothing else is
    // called until they pass the checks.
    auto backendEntry = reinterpret_cast<const BackendTable* (*)()>(::dlsym(lib, "be_engine_backend_entry"));
    auto rendererEntry = reinterpret_cast<const RendererTable* (*)(int32_t)>(::dlsym(lib, "vantorix_renderer_entry"));
    check(backendEntry && rendererEntry, "both entry points exported");
    const BackendTable* bt = backendEntry();
    check(bt && bt->version == 1 && bt->engine_name && std::strcmp(bt->engine_name, "morvane2-light") == 0,
          "backend table version 1, engine morvane2-light");
    check(bt->open && bt->get_info && bt->render_frame && bt->close && bt->push_audio, "backend operations present");
    // The plug-in must refuse a table version it does not offer, which shows that it checks the
    // version it is asked for.
    check(rendererEntry(2) == nullptr, "renderer table version 2 refused");
    const RendererTable* rt = rendererEntry(1);
    // The size field must equal this build's sizeof(RendererTable). That ties the struct layout to
    // the plug-in's before any operation is called through it.
    check(rt && rt->size == sizeof(RendererTable) && rt->version == 1, "renderer table of 88 bytes, version 1");
    check(rt->create && rt->get_info && rt->push_audio && rt->pull_frame && rt->end_audio && rt->interrupt &&
              rt->destroy,
          "renderer operations present");
    std::printf("plughost: %s on %s, tables checked\n", rt->engine_name, rt->runtime_name);

    // Speech is read before the session opens, so a bad audio file fails without starting the
    // plug-in.
    const std::vector<int16_t> pcm = readSpeech(argv[3]);
    const std::string out = argv[4];
    struct stat outStat {};
    if (::stat(out.c_str(), &outStat) == 0 && S_ISDIR(outStat.st_mode)) fail(out + ": is a folder");
    RendererHost host{0, nullptr, hostLog};
    BackendSession* s = nullptr;
    // On success create fills s. A non-zero status or a null session is refused.
    const int32_t created = rt->create(&host, argv[2], nullptr, options.empty() ? nullptr : options.c_str(), &s);
    if (created != 0 || !s) fail("open refused with status " + std::to_string(created));
    // The session is closed on every way out (its close removes the
    // plug-in's unwrap folder), and the MP4 exists only once complete.
    struct Session {
        const RendererTable* rt;
        BackendSession*& s;
        ~Session() {
            if (s) rt->destroy(s);
            s = nullptr;
        }
    } session{rt, s};
    // The pid suffix keeps two runs writing the same output from sharing a temporary name.
    const std::string partial = out + ".part-" + std::to_string(::getpid());
    // Deletes the partial file on every exit unless keep is set, which happens only after the
    // rename succeeds.
    struct Partial {
        const std::string& path;
        bool keep = false;
        ~Partial() {
            if (!keep) std::remove(path.c_str());
        }
    } partialGuard{partial};
    RendererInfo info{};
    rt->get_info(s, &info);
    check(info.size == sizeof(RendererInfo), "renderer info of 28 bytes");
    check(info.fps == 25 && info.sample_rate == 16000 && info.samples_per_frame == 640 && info.channels == 1,
          "25 fps, 16 kHz mono, 640 samples a frame");
    BackendInfo binfo{};
    // The backend table's info for the same session must give the same picture size as the
    // renderer's.
    check(bt->get_info(s, &binfo) == 0 && binfo.width == info.width && binfo.height == info.height,
          "backend info agrees");
    std::printf("plughost: %ux%u, %u avatar frames, %.2f s of speech\n", info.width, info.height, binfo.frame_count,
                pcm.size() / 16000.0);

    Mp4Writer mp4(partial, static_cast<int>(info.width), static_cast<int>(info.height));
    // Three bytes a pixel, so a 512×512 frame takes 786432 bytes.
    const uint64_t frameBytes = uint64_t(info.width) * info.height * 3;
    std::vector<uint8_t> rgb(frameBytes);
    // frames counts frames written and speech those flagged as speech. firstSpeech is the index of
    // the first speech frame, -1 until one comes. idleAfter counts non-speech frames since the
    // last speech frame, once the speech has ended.
    int64_t frames = 0, speech = 0, firstSpeech = -1, idleAfter = 0;
    size_t pushed = 0;
    bool ended = false;
    const auto t0 = Clock::now();
    auto lastFrame = t0;
    while (true) {
        checkInterrupt();
        // One 40 ms piece of speech a frame; the end of the clip ends the utterance.
        if (pushed < pcm.size()) {
            // 640 samples are 40 ms at 16 kHz, one video frame at 25 fps. The last piece may be
            // shorter.
            const size_t n = std::min<size_t>(640, pcm.size() - pushed);
            const int32_t st = rt->push_audio(s, pcm.data() + pushed, n);
            if (st != 0) fail("push refused with status " + std::to_string(st));
            pushed += n;
        } else if (!ended) {
            const int32_t st = rt->end_audio(s);
            if (st != 0) fail("end of speech refused with status " + std::to_string(st));
            ended = true;
        }
        RendererFrameInfo fi{};
        const int32_t st = rt->pull_frame(s, rgb.data(), rgb.size(), &fi);
        // Status 1 means no frame is ready. While speech is still going in, the loop goes straight
        // back to push the next piece. After the end, it polls every millisecond and gives up
        // after 30 s without a frame.
        if (st == 1) {
            if (!ended) continue;  // the producer waits for more speech
            if (Clock::now() - lastFrame > std::chrono::seconds(30)) fail("no frame for 30 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (st != 0) fail("frame refused with status " + std::to_string(st));
        // Every frame must fill the whole buffer.
        check(fi.size == sizeof(RendererFrameInfo) && fi.written == 1 && fi.bytes == frameBytes,
              "frame record of 40 bytes with a whole frame");
        lastFrame = Clock::now();
        mp4.video(rgb.data());
        ++frames;
        if (fi.speech == 1) {
            // frames was already incremented, so the frame just written has index frames - 1.
            if (firstSpeech < 0) firstSpeech = frames - 1;
            ++speech;
            idleAfter = 0;
        } else if (ended && speech > 0) {
            ++idleAfter;
        }
        // Every 25 frames, one second of video, prints the running frame rate.
        if (frames % 25 == 0) {
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("plughost: %lld frames (%lld speech), %.1f fps\n", static_cast<long long>(frames),
                        static_cast<long long>(speech), frames / secs);
            std::fflush(stdout);
        }
        // Stops once tail idle frames have followed the last speech frame. The default of 10 is
        // 0.4 s of video.
        if (ended && speech > 0 && idleAfter >= tail) break;
        // 25 × 30 frames is 30 s of video after the end with no speech frame at all.
        if (ended && speech == 0 && frames > 25 * 30) fail("no speech frame came");
    }
    // The rate covers only rendering, measured before the session closes and the audio is encoded.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Destroyed before the audio is encoded. s is set to null so the Session guard does nothing
    // more.
    rt->destroy(s);
    s = nullptr;
    // firstSpeech is at least 0 here, since the loop only breaks with speech > 0. Each frame is
    // 640 samples, so speech starting at frame 3 puts the clip 1920 samples into the track.
    mp4.audio(pcm, firstSpeech * 640);
    mp4.finish();
    // An interrupt during encoding still discards the partial file instead of renaming it.
    checkInterrupt();
    // The rename is the last step, so out.mp4 appears only complete. keep is set only after the
    // rename succeeds.
    if (std::rename(partial.c_str(), out.c_str()) != 0) fail(out + ": " + std::strerror(errno));
    partialGuard.keep = true;
    std::printf("plughost: %lld frames, %lld speech (first at frame %lld) in %.2f s: %.1f fps; wrote %s\n",
                static_cast<long long>(frames), static_cast<long long>(speech), static_cast<long long>(firstSpeech),
                secs, frames / secs, out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The handler only sets the flag, and run() polls it at the top of each loop turn and before
    // the rename.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        return run(argc, argv);
    } catch (const Interrupted&) {
        std::fprintf(stderr, "plughost: interrupted\n");
        // 130 is the shell's usual status for a process ended by SIGINT (128 + 2).
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plughost: %s\n", e.what());
        return 1;
    }
}
