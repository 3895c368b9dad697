// FfSource: a frame source over a video member, read in place with FFmpeg.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/bundle/ff_limits.h"
#include "zo/bundle/half.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/bundle/source.h"
#include "zo/simd/yuv420.h"
#include "zo/zo.h"

namespace zo::driver {

namespace {

// Decoder tried by name before the software one, only for driver-mode H.264 members and only when
// ZO_DRIVER_HWDEC is not "0"; if the linked libavcodec lacks it or it refuses to open, the codec's
// default decoder is used.
constexpr const char* kHwDecoder = "h264_cuvid";

// A bundle member is opened as a local file of the mp4/mov family only: the
// demuxer may not reach other protocols (URLs, pipes) or other formats
// (playlists and concat lists that name further files).
constexpr const char* kFormatWhitelist = kMp4FormatWhitelist;
constexpr const char* kProtocolWhitelist = kFileProtocolWhitelist;

// Turns an FFmpeg error code into its message for the exceptions below, written into the 64-byte
// buffer.
std::string avError(int err) {
    char buf[64];
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Version of the libavcodec headers this file was compiled against, as major.minor.micro, shown in
// describe().
std::string libavcodecVersion() {
    return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
           std::to_string(LIBAVCODEC_VERSION_MICRO);
}

// Decodes one video member strictly in order. open() checks the container against the manifest's
// size and frame count and picks a decoder. decodeOne() runs the send/receive loop, and convert()
// writes the current frame into the caller's buffer. framesDecoded_ is the position that seek()
// and rewind() work from.
class FfSource final : public Source {
public:
    // kDriver yields 4:2:0 video as packed 8-bit RGB; kPrior yields yuv444p video as three planes
    // of 16-bit halves.
    enum Mode { kDriver = 0, kPrior = 1 };

    // frameBytes_ uses 3 bytes per pixel for packed RGB and 6 for the prior's three 16-bit planes,
    // matching what convert() writes.
    FfSource(Mode mode, std::string path, int32_t frameCount, int32_t width, int32_t height)
        : mode_(mode),
          path_(std::move(path)),
          frameCount_(frameCount),
          width_(width),
          height_(height),
          frameBytes_(frameByteCount(width, height, mode == kDriver ? 3 : 6)) {
        // Only the prior uses the table: entry i holds i/255 as a half, so a clamped 8-bit channel
        // becomes a half in one lookup; entry 255 is 1.0.
        if (mode_ == kPrior)
            for (int i = 0; i < 256; ++i) halfLut_[i] = floatToHalf(float(i) / 255.0f);
        // open() may throw after the demuxer or decoder is allocated, and a throwing constructor
        // never runs the destructor, so close() frees what was opened before rethrowing.
        try {
            open();
        } catch (...) {
            close();
            throw;
        }
    }
    ~FfSource() override { close(); }

    int32_t frameCount() const override { return frameCount_; }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    int64_t frameBytes() const override { return frameBytes_; }

    // Returns false at the end of the video without touching dst; the frame is unreferenced right
    // after conversion so its decoder buffers are released before the next call.
    bool next(uint8_t* dst) override {
        if (!decodeOne()) return false;
        convert(dst);
        av_frame_unref(frame_);
        ++framesDecoded_;
        return true;
    }

    // Seeks to the start and flushes the decoder so no frame from before the seek comes out; a
    // demuxer that cannot seek is closed and reopened, and if that reopen throws before a decoder
    // is open, codec_ stays null and decodeOne() refuses every later call.
    void rewind() override {
        if (av_seek_frame(fmt_, streamIndex_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(codec_);
            draining_ = false;
        } else {
            close();
            open();
        }
        framesDecoded_ = 0;
    }

    // Makes the next next() yield frame i by decoding and discarding frames: with 10 decoded,
    // seek(12) drops 2 frames, while seek(4) rewinds and then drops 4.
    void seek(int32_t i) override {
        if (i < 0 || i >= frameCount_) throw std::runtime_error("zo_driver: seek outside the member");
        if (i < framesDecoded_) rewind();
        while (framesDecoded_ < i) {
            if (!decodeOne())
                throw std::runtime_error("zo_driver: " + path_ + " ended at frame " + std::to_string(framesDecoded_) +
                                         " while seeking to " + std::to_string(i));
            av_frame_unref(frame_);
            ++framesDecoded_;
        }
    }

    std::string describe() const override { return describe_; }

    // Estimate of memory held: thread count + 5 frames, or 6 with no open context, plus the
    // largest packet read. Example: a 1920x1080 driver with 4 threads gives 9 x 3110400 = 27993600
    // bytes plus that packet.
    int64_t footprintBytes() const override {
        const int64_t k = (codec_ && codec_->thread_count > 0) ? codec_->thread_count + 5 : 6;
        int64_t frame = int64_t(width_) * height_ * 3;
        if (mode_ == kDriver) frame >>= 1;
        return k * frame + largestPacket_;
    }

private:
    void open() {
        // Only a regular file is handed to the demuxer: a FIFO would block its
        // open forever and a device would feed it without end. The check's
        // own open never blocks.
        uint64_t size = 0;
        OpenStatus status;
        // The handle returned here is closed at once, since it serves only as the regular-file
        // check; a path that cannot be opened at all is left for avformat_open_input to report.
        if (!openRegularFile(path_, size, status) && status == OpenStatus::notRegular)
            throw std::runtime_error("zo_driver: " + printableName(path_) +
                                     " is not a readable container (not a regular file)");
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
        av_dict_set(&opts, "protocol_whitelist", kProtocolWhitelist, 0);
        // "file:" keeps a path with a colon in its first component from being
        // read as a protocol name.
        const int r = avformat_open_input(&fmt_, ("file:" + path_).c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (r < 0) throw std::runtime_error("zo_driver: " + path_ + " is not a readable container");
        if (avformat_find_stream_info(fmt_, nullptr) < 0)
            throw std::runtime_error("zo_driver: " + path_ + " carries no stream info");

        const AVStream* st = nullptr;
        // Only the first video stream is decoded; decodeOne() drops the packets of every other
        // stream.
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                st = fmt_->streams[i];
                streamIndex_ = int32_t(i);
                break;
            }
        if (!st) throw std::runtime_error("zo_driver: " + path_ + " has no video stream");

        const AVCodecParameters* par = st->codecpar;
        if (par->width != width_ || par->height != height_)
            throw std::runtime_error("zo_driver: " + path_ + " is " + std::to_string(par->width) + "x" +
                                     std::to_string(par->height) + ", the manifest says " + std::to_string(width_) +
                                     "x" + std::to_string(height_) + " \u2014 refusing to rescale the driver");
        // An nb_frames of 0 means the container states no count, so the count is compared only
        // when it is known.
        if (st->nb_frames > 0 && st->nb_frames != frameCount_)
            throw std::runtime_error("zo_driver: " + path_ + " carries " + std::to_string(st->nb_frames) +
                                     " frames, the manifest says NT=" + std::to_string(frameCount_) +
                                     " \u2014 member/manifest mismatch, refusing");

        const AVCodec* chosen = nullptr;
        // Only the exact value "0" skips the hardware attempt; unset or any other value allows it.
        const char* hw = zo_win_getenv_u8("ZO_DRIVER_HWDEC");
        if (hw && std::strcmp(hw, "0") == 0) {
            std::fprintf(stderr,
                         "[zo-driver] ZO_DRIVER_HWDEC=0 \u2014 %s not attempted; the software decoder is the one "
                         "decoder on this fleet (same samples)\n",
                         kHwDecoder);
        } else if (mode_ == kDriver && par->codec_id == AV_CODEC_ID_H264) {
            if (const AVCodec* dec = avcodec_find_decoder_by_name(kHwDecoder)) {
                if (openDecoder(dec, par, 1))
                    chosen = dec;
                else
                    std::fprintf(stderr,
                                 "[zo-driver] %s refused %s \u2014 falling back to the software h264 decoder (same "
                                 "samples, more CPU)\n",
                                 kHwDecoder, path_.c_str());
            }
        }
        if (!chosen) {
            const AVCodec* dec = avcodec_find_decoder(par->codec_id);
            if (!dec)
                throw std::runtime_error("zo_driver: no decoder for " + path_ + " (codec id " +
                                         std::to_string(int(par->codec_id)) + ")");
            // Four frame threads for the software decoder; unlike the hardware attempt, a failure
            // here is fatal.
            if (!openDecoder(dec, par, 4))
                throw std::runtime_error("zo_driver: could not open the decoder for " + path_);
            chosen = dec;
        }

        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) throw std::runtime_error("zo_driver: out of memory");
        draining_ = false;
        framesDecoded_ = 0;
        // Mode label, libavcodec header version and the chosen decoder's name, as returned by
        // describe().
        describe_ = std::string(mode_ == kDriver ? "mp4/libavcodec " : "hevc444/libavcodec ") + libavcodecVersion() +
                    " " + chosen->name;
    }

    // One decoder thread for the hardware decoder, four frame threads in
    // software. False (with nothing left allocated) when it does not open.
    bool openDecoder(const AVCodec* dec, const AVCodecParameters* par, int threads) {
        // codec_ is set directly, so a false return frees it back to null, and open() can then try
        // the software decoder with a fresh context.
        codec_ = avcodec_alloc_context3(dec);
        if (!codec_) throw std::runtime_error("zo_driver: avcodec_alloc_context3 failed");
        if (avcodec_parameters_to_context(codec_, par) < 0) {
            avcodec_free_context(&codec_);
            throw std::runtime_error("zo_driver: avcodec_parameters_to_context failed");
        }
        codec_->thread_count = threads;
        if (threads > 1) codec_->thread_type = FF_THREAD_FRAME;
        AVDictionary* opts = nullptr;
        const int r = avcodec_open2(codec_, dec, &opts);
        av_dict_free(&opts);
        if (r < 0) {
            avcodec_free_context(&codec_);
            return false;
        }
        return true;
    }

    // Each free call accepts null and nulls its pointer, so close() can run on a half-opened or
    // already closed source, as the constructor, destructor and rewind() rely on.
    void close() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&fmt_);
        streamIndex_ = -1;
    }

    // Decodes the next frame into frame_; false when the video has ended.
    bool decodeOne() {
        if (!codec_) throw std::runtime_error("zo_driver: " + path_ + " is not open");  // a reopen failed
        for (;;) {
            // Send/receive loop: a ready frame returns at once, while EAGAIN means the decoder
            // wants input, so one packet is read and sent and the loop asks again.
            const int r = avcodec_receive_frame(codec_, frame_);
            if (r == AVERROR(EAGAIN)) {
                if (draining_) return false;
                const int rr = av_read_frame(fmt_, packet_);
                // At the end of the file a null packet makes the decoder give up its delayed
                // frames; once draining, a further EAGAIN or an EOF means nothing is left.
                if (rr == AVERROR_EOF) {
                    draining_ = true;
                    avcodec_send_packet(codec_, nullptr);
                } else if (rr < 0) {
                    throw std::runtime_error("zo_driver: " + path_ + " read fault (" + avError(rr) + ")");
                } else if (packet_->stream_index == streamIndex_) {
                    // The largest packet size seen feeds footprintBytes().
                    if (packet_->size > largestPacket_) largestPacket_ = packet_->size;
                    const int s = avcodec_send_packet(codec_, packet_);
                    av_packet_unref(packet_);
                    if (s < 0 && s != AVERROR(EAGAIN))
                        throw std::runtime_error("zo_driver: " + path_ + " packet refused (" + avError(s) + ")");
                } else {
                    av_packet_unref(packet_);
                }
                continue;
            }
            if (r == AVERROR_EOF) return false;
            if (r < 0)
                throw std::runtime_error("zo_driver: " + path_ + " decode fault at frame " +
                                         std::to_string(framesDecoded_) + " (" + avError(r) + ")");
            // Every frame must match the manifest size, since convert() writes exactly width_ x
            // height_ pixels into dst.
            if (frame_->width != width_ || frame_->height != height_) {
                av_frame_unref(frame_);
                throw std::runtime_error("zo_driver: " + path_ + " changed size mid-stream \u2014 refusing");
            }
            return true;
        }
    }

    // Writes frame_ into dst; on a pixel format it does not handle it releases the frame and
    // throws, so next() never counts that frame.
    void convert(uint8_t* dst) {
        const auto fmt = AVPixelFormat(frame_->format);
        const char* name = av_get_pix_fmt_name(fmt);
        const std::string fmtName = name ? name : "?";
        if (mode_ == kDriver) {
            if (fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_NV12) {
                av_frame_unref(frame_);
                throw std::runtime_error("zo_driver: " + path_ + " decoded to " + fmtName +
                                         ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / "
                                         "nv12) \u2014 refusing rather than pasting onto a different pixel domain");
            }
            const bool nv12 = fmt == AV_PIX_FMT_NV12;
            // Each output row reads chroma row r/2, so rows 4 and 5 share chroma row 2; in NV12 U
            // and V interleave in one plane, so V starts one byte after U and both step by 2.
            for (int32_t r = 0; r < height_; ++r) {
                const uint8_t* y = frame_->data[0] + int64_t(r) * frame_->linesize[0];
                const uint8_t* u = frame_->data[1] + int64_t(r / 2) * frame_->linesize[1];
                const uint8_t* v = nv12 ? u + 1 : frame_->data[2] + int64_t(r / 2) * frame_->linesize[2];
                yuv420RowToRgb(y, u, v, width_, nv12 ? 2 : 1, dst + int64_t(r) * width_ * 3);
            }
            return;
        }
        if (fmt != AV_PIX_FMT_YUV444P) {
            av_frame_unref(frame_);
            throw std::runtime_error("zo_driver: " + path_ + " decoded to " + fmtName +
                                     ", not the yuv444p a warp prior is authored in \u2014 a subsampled prior is a "
                                     "different mouth, refusing");
        }
        // The prior is written as three consecutive width x height planes of halves: R, then G,
        // then B.
        const int64_t plane = int64_t(width_) * height_;
        uint16_t* outR = reinterpret_cast<uint16_t*>(dst);
        uint16_t* outG = outR + plane;
        uint16_t* outB = outG + plane;
        auto lut = [&](int32_t x) { return halfLut_[x < 0 ? 0 : (x > 255 ? 255 : x)]; };
        for (int32_t r = 0; r < height_; ++r) {
            const uint8_t* py = frame_->data[0] + int64_t(r) * frame_->linesize[0];
            const uint8_t* pu = frame_->data[1] + int64_t(r) * frame_->linesize[1];
            const uint8_t* pv = frame_->data[2] + int64_t(r) * frame_->linesize[2];
            const int64_t row = int64_t(r) * width_;
            for (int32_t x = 0; x < width_; ++x) {
                // Fixed point with 16 fractional bits: adding 32768 before the shift rounds to
                // nearest, and lut clamps into 0..255 before the half lookup.
                const int32_t c = 76312 * (py[x] - 16);
                const int32_t d = pu[x] - 128;
                const int32_t e = pv[x] - 128;
                outR[row + x] = lut((c + 104600 * e + 32768) >> 16);
                outG[row + x] = lut((c - 53280 * e - 25672 * d + 32768) >> 16);
                outB[row + x] = lut((c + 132200 * d + 32768) >> 16);
            }
        }
    }

    Mode mode_;
    std::string path_;
    int32_t frameCount_;
    int32_t width_;
    int32_t height_;
    int64_t frameBytes_;
    uint16_t halfLut_[256] = {};
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int32_t streamIndex_ = -1;
    bool draining_ = false;
    int32_t framesDecoded_ = 0;
    int32_t largestPacket_ = 0;
    std::string describe_;
};

}  // namespace

// Driver factory: packed RGB frames of width x height.
std::unique_ptr<Source> makeRgb24Source(const std::string& path, int32_t frameCount, int32_t width,
                                        int32_t height) {
    return std::make_unique<FfSource>(FfSource::kDriver, path, frameCount, width, height);
}

// Prior factory: side serves as both width and height.
std::unique_ptr<Source> makeHevc444Source(const std::string& path, int32_t frameCount, int32_t side) {
    return std::make_unique<FfSource>(FfSource::kPrior, path, frameCount, side, side);
}

}  // namespace zo::driver
