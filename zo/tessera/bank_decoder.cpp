#include "zo/tessera/bank_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "zo/bundle/ff_limits.h"

namespace zo::tessera {

namespace {

constexpr int kIoBufferBytes = 65536;
const std::string kRefuse = " \u2014 refusing to serve";

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// Read cursor over the caller's bytes; pos stays within [0, size] because seekTo rejects targets
// outside that range and readPacket never advances past size.
struct MemoryReader {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
};

// Copies up to bufSize bytes from the cursor and advances it, returning AVERROR_EOF once the
// cursor reaches size or when bufSize is not positive. Example: size 100000, pos 65536, bufSize
// 65536 gives n = 34464 and pos 100000, so the next call reports end of file.
int readPacket(void* opaque, uint8_t* buf, int bufSize) {
    auto* r = static_cast<MemoryReader*>(opaque);
    if (r->pos >= r->size) return AVERROR_EOF;
    int64_t n = r->size - r->pos;
    if (bufSize < n) n = bufSize;
    if (n <= 0) return AVERROR_EOF;
    std::memcpy(buf, r->data + r->pos, static_cast<size_t>(n));
    r->pos += n;
    return static_cast<int>(n);
}

// AVSEEK_SIZE reports the total length without moving; otherwise the target is base plus offset,
// with base 0 for SEEK_SET, pos for SEEK_CUR and size for SEEK_END. An overflowing sum, a negative
// target or one past size returns -1 and leaves pos unchanged, while seeking exactly to size is
// allowed.
int64_t seekTo(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    if (whence == AVSEEK_SIZE) return r->size;
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = r->pos;
    else if (whence == SEEK_END)
        base = r->size;
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > r->size) return -1;
    r->pos = target;
    return target;
}

// A demuxer that asks for a further resource (an external data reference, a
// segment) gets nothing: the track is the bytes given, no more.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Turns an FFmpeg error code into its text for a refusal message; the zeroed buffer keeps the
// result terminated.
std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Every FFmpeg object of one call; the destructor releases whatever exists.
struct DecodeState {
    uint8_t* ioBuffer = nullptr;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    bool opened = false;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;

    // Frees in reverse order of creation: converter, frame, packet and decoder first, then the
    // demuxer, then the custom input, so nothing is freed while a later object still refers to it.
    ~DecodeState() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        // opened records which call owns the context: after a successful avformat_open_input it
        // must be closed, before that it is only freed.
        if (opened)
            avformat_close_input(&fmt);  // frees the context, not the custom input
        else
            avformat_free_context(fmt);
        if (io) {
            // The context may have swapped its buffer for another: free the one it holds.
            av_freep(&io->buffer);
            avio_context_free(&io);
        } else {
            // Reached only when avio_alloc_context never took the buffer, because
            // decodeReferenceBank clears ioBuffer as soon as it does.
            av_free(ioBuffer);
        }
    }
};

// Makes room for `images` images of `imageBytes` (zeroed), the capacity
// doubling up to `cap` bytes, so growing image by image stays linear.
void growFor(std::vector<uint8_t>& out, size_t images, size_t imageBytes, size_t cap) {
    // Callers pass images <= nDonors and cap = totalBytes, so want never exceeds cap; with cap at
    // most half of SIZE_MAX, 2 * capacity cannot overflow. Example with 100-byte images and cap
    // 1000: capacities go 100, 200, 400, 800, then 1000, reserving only when want passes the
    // current capacity.
    const size_t want = images * imageBytes;
    try {
        if (want > out.capacity()) out.reserve(std::min(cap, std::max(want, 2 * out.capacity())));
        out.resize(want);
    } catch (const std::bad_alloc&) {
        refuse("reference bank decode: out of memory");
    }
}

// Moves image i (track order) to image order[i] (donor order) in place,
// one cycle of the permutation at a time, with one image of scratch.
void toDonorOrder(std::vector<uint8_t>& images, const std::vector<int32_t>& order, size_t imageBytes) {
    // order must be a permutation of 0..size-1, which decodeReferenceBank checks before decoding;
    // done marks slots already written. Example: order {2, 0, 1} over images A B C moves A to 2
    // (displacing C), C to 1 (displacing B) and B to 0, giving B C A in a single cycle.
    std::vector<uint8_t> done(order.size(), 0), carry(imageBytes), next(imageBytes);
    for (size_t start = 0; start < order.size(); ++start) {
        if (done[start]) continue;
        // Carry the image of `start` along its cycle: each lands where the
        // order sends it, taking up the image it displaces.
        std::memcpy(carry.data(), images.data() + start * imageBytes, imageBytes);
        size_t at = start;
        while (!done[at]) {
            done[at] = 1;
            const size_t to = size_t(order[at]);
            std::memcpy(next.data(), images.data() + to * imageBytes, imageBytes);
            std::memcpy(images.data() + to * imageBytes, carry.data(), imageBytes);
            // A swap rather than a copy, so the displaced image becomes the one carried to the
            // next slot.
            carry.swap(next);
            at = to;
        }
    }
}

}  // namespace

std::vector<uint8_t> decodeReferenceBank(const uint8_t* data, int64_t size, int32_t nDonors, int32_t bandH,
                                         int32_t bandW, const std::vector<int32_t>& trackOrder) {
    // These checks run before any FFmpeg object exists, so bad arguments allocate nothing.
    if (!data || size <= 0) refuse("reference bank track is empty" + kRefuse);
    if (nDonors <= 0 || bandH <= 0 || bandW <= 0) refuse("reference bank geometry is not positive" + kRefuse);
    if (trackOrder.size() != static_cast<size_t>(nDonors))
        refuse("reference bank sidecar track_order has " + std::to_string(trackOrder.size()) + " entries, expected " +
               std::to_string(nDonors) + " \u2014 sidecar/track mismatch, refusing to serve");

    MemoryReader reader{data, size, 0};
    DecodeState st;
    st.ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!st.ioBuffer) refuse("reference bank decode: out of memory");
    // Read-only custom input (write flag 0, no write callback) over reader, a local that outlives
    // every use within this call.
    st.io = avio_alloc_context(st.ioBuffer, kIoBufferBytes, 0, &reader, readPacket, nullptr, seekTo);
    if (!st.io) refuse("reference bank decode: avio_alloc_context failed");
    st.ioBuffer = nullptr;  // owned by the custom input from here on
    st.fmt = avformat_alloc_context();
    if (!st.fmt) refuse("reference bank decode: avformat_alloc_context failed");
    st.fmt->pb = st.io;
    st.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    st.fmt->io_open = refuseNestedOpen;

    AVDictionary* opts = nullptr;
    // Limits probing to the container names in kMp4FormatWhitelist, so any other format fails the
    // open below.
    av_dict_set(&opts, "format_whitelist", kMp4FormatWhitelist, 0);
    // No protocol at all: the custom input needs none, and nested opens are refused.
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    // No URL is given because all reading goes through the custom input already set in pb.
    const int openStatus = avformat_open_input(&st.fmt, nullptr, nullptr, &opts);
    av_dict_free(&opts);
    if (openStatus < 0) {
        st.fmt = nullptr;  // a failed open frees the context
        refuse("reference bank track is not a readable container" + kRefuse);
    }
    st.opened = true;
    if (avformat_find_stream_info(st.fmt, nullptr) < 0)
        refuse("reference bank track carries no stream info" + kRefuse);

    // Takes the first video stream; packets of every other stream are dropped unsent in the loop
    // below.
    int streamIndex = -1;
    for (unsigned i = 0; i < st.fmt->nb_streams; ++i)
        if (st.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            streamIndex = static_cast<int>(i);
            break;
        }
    if (streamIndex < 0) refuse("reference bank track has no video stream" + kRefuse);
    const AVCodecParameters* par = st.fmt->streams[streamIndex]->codecpar;
    // The container's declared size is checked before decoding, and each decoded frame is checked
    // again below in case the stream changes size later.
    if (par->width != bandW || par->height != bandH)
        refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
               ", the geometry stamp says " + std::to_string(bandW) + "x" + std::to_string(bandH) +
               " \u2014 geometry mismatch, refusing to serve");

    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec)
        refuse(
            "no decoder for the reference bank track \u2014 this build must carry the h264 decoder (see "
            "build_ffmpeg_android.sh); refusing to serve");
    st.codec = avcodec_alloc_context3(dec);
    if (!st.codec) refuse("reference bank decode: avcodec_alloc_context3 failed");
    if (avcodec_parameters_to_context(st.codec, par) < 0)
        refuse("reference bank decode: avcodec_parameters_to_context failed");
    st.codec->thread_count = 1;
    if (avcodec_open2(st.codec, dec, nullptr) < 0)
        refuse("reference bank decode: could not open the decoder" + kRefuse);
    st.packet = av_packet_alloc();
    st.frame = av_frame_alloc();
    if (!st.packet || !st.frame) refuse("reference bank decode: out of memory");

    const int64_t imageBytes = int64_t(bandH) * bandW * 3;  // below 2^63: both factors below 2^31
    int64_t totalBytes = 0;
    // A total over half of SIZE_MAX is refused so growFor can double its capacity without
    // overflow; only the cap is fixed here, and nothing is allocated for it.
    if (__builtin_mul_overflow(imageBytes, int64_t(nDonors), &totalBytes) ||
        static_cast<uint64_t>(totalBytes) > std::numeric_limits<size_t>::max() / 2)
        refuse("reference bank decode: out of memory");
    std::vector<uint8_t> seen;
    try {
        seen.assign(static_cast<size_t>(nDonors), 0);
    } catch (const std::bad_alloc&) {
        refuse("reference bank decode: out of memory");
    }
    for (int32_t entry : trackOrder) {
        // Casting to unsigned turns any negative entry into a value of at least 2^31, so one
        // comparison rejects negatives and entries >= nDonors alike. seen catches repeats, and
        // exactly nDonors in-range entries with no repeat form a permutation.
        const uint32_t d = static_cast<uint32_t>(entry);
        if (d >= static_cast<uint32_t>(nDonors)) refuse("reference bank track_order is out of range" + kRefuse);
        if (seen[d]) refuse("reference bank track_order is not a permutation" + kRefuse);
        seen[d] = 1;
    }
    // Images land in track order, and the buffer grows with the frames the
    // track really holds: a sidecar's donor count alone allocates nothing.
    std::vector<uint8_t> out;

    int32_t j = 0;
    int firstFormat = AV_PIX_FMT_NONE;
    bool endOfInput = false;
    // Each pass reads at most one packet, then drains every frame the decoder has ready. When
    // reading fails, a null packet starts the flush, and the loop ends once the decoder answers
    // EAGAIN or EOF after that.
    for (;;) {
        if (!endOfInput) {
            if (av_read_frame(st.fmt, st.packet) < 0) {
                endOfInput = true;
                avcodec_send_packet(st.codec, nullptr);
            } else {
                if (st.packet->stream_index == streamIndex) avcodec_send_packet(st.codec, st.packet);
                av_packet_unref(st.packet);
            }
        }
        bool finished = false;
        for (;;) {
            const int r = avcodec_receive_frame(st.codec, st.frame);
            if (r == AVERROR(EAGAIN)) {
                // After the flush the decoder owes nothing more.
                finished = endOfInput;
                break;
            }
            if (r == AVERROR_EOF) {
                finished = endOfInput;
                break;
            }
            if (r < 0) refuse("reference bank decode: the decoder failed: " + avError(r) + kRefuse);
            if (st.frame->width != bandW || st.frame->height != bandH)
                refuse("reference bank frame changed size mid-track" + kRefuse);
            // The first frame fixes the source pixel format; the converter keeps the band size and
            // only turns that format into RGB24.
            if (!st.sws) {
                firstFormat = st.frame->format;
                st.sws = sws_getContext(bandW, bandH, static_cast<AVPixelFormat>(firstFormat), bandW, bandH,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
                if (!st.sws) refuse("reference bank decode: no rgb24 conversion" + kRefuse);
            } else if (st.frame->format != firstFormat) {
                // The conversion was made for the first frame's planes.
                refuse("reference bank frame changed pixel format mid-track" + kRefuse);
            }
            // Checked before growing, so the buffer never exceeds totalBytes and an overlong track
            // is refused rather than truncated.
            if (j >= nDonors)
                refuse(
                    "bank track carries more frames than the sidecar's n_donors \u2014 sidecar/track mismatch, "
                    "refusing to serve");
            growFor(out, size_t(j) + 1, size_t(imageBytes), size_t(totalBytes));
            // The decoder accepted a frame this wide, so three bytes a pixel fit an int.
            const int dstStride[4] = {bandW * 3, 0, 0, 0};
            uint8_t* dst[4] = {out.data() + size_t(j) * size_t(imageBytes), nullptr, nullptr, nullptr};
            sws_scale(st.sws, st.frame->data, st.frame->linesize, 0, bandH, dst, dstStride);
            // Releases the frame's buffers before the next receive fills it again.
            av_frame_unref(st.frame);
            ++j;
        }
        if (finished) break;
    }
    // A short track is refused here; a long one was already refused inside the loop.
    if (j != nDonors)
        refuse("bank track decoded to " + std::to_string(j) + " frames, expected " + std::to_string(nDonors) +
               " \u2014 geometry/N mismatch, refusing to serve");
    toDonorOrder(out, trackOrder, size_t(imageBytes));
    return out;
}

// Values above INT32_MAX are refused with the geometry message; values that fit are cast, and the
// other overload applies the remaining checks, including positivity.
std::vector<uint8_t> decodeReferenceBank(const uint8_t* data, int64_t size, const TesseraMembers& m) {
    if (m.band_h > std::numeric_limits<int32_t>::max() || m.band_w > std::numeric_limits<int32_t>::max())
        refuse("reference bank geometry is not positive" + kRefuse);
    return decodeReferenceBank(data, size, m.n_donors, static_cast<int32_t>(m.band_h), static_cast<int32_t>(m.band_w),
                               m.track_order);
}

}  // namespace zo::tessera
