/*
 * Decodes avatar frames, stored as numbered JPEG files in one directory, into packed RGB buffers
 * with libjpeg-turbo. JpgDirSource hands out frames in order through next(). For each frame it
 * builds the path with jpgFramePath, reads the whole file under a size cap with readFrameFile, and
 * passes it to decodeJpegFrame, which checks the header's dimensions against the expected ones
 * before decoding any pixels. Each source owns one JpegDecoder handle and reuses it for every
 * pull. readImageRgb makes its own decoder for a one-off image bounded by the largest canvas.
 */
#include <turbojpeg.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "zo/bundle/manifest.h"
#include "zo/bundle/members.h"
#include "zo/bundle/source.h"

namespace zo::driver {

namespace {

// Decoding flags: stop at the first corrupt-data warning (a truncated or
// damaged frame is an error, not a grey picture), and cap the scans of a
// progressive file so a crafted one cannot make a decode take minutes.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// Requires the JPEG start-of-image marker followed by the first byte of the next marker; anything
// else is refused before the library sees it.
bool startsLikeJpeg(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

[[noreturn]] void refuseOtherSize(const std::string& name, int32_t w, int32_t h, int32_t width, int32_t height) {
    throw std::runtime_error("zo_driver: " + name + " is " + std::to_string(w) + "x" + std::to_string(h) +
                             ", the manifest says " + std::to_string(width) + "x" + std::to_string(height) +
                             " \u2014 refusing");
}

// The whole frame file, refused before reading when it is no regular file or
// larger than any frame of `limit` bytes can be.
std::vector<uint8_t> readFrameFile(const std::string& path, uint64_t limit) {
    uint64_t size = 0;
    OpenStatus status;
    FilePtr f = openRegularFile(path, size, status);
    if (status == OpenStatus::notRegular)
        throw std::runtime_error("decode failed: " + printableName(path) + " (not a regular file)");
    if (!f) throw std::runtime_error("decode failed: " + printableName(path));
    // The size comes from the opened file, so an oversized frame is refused before anything is
    // allocated or read.
    if (size > limit)
        throw std::runtime_error("zo_driver: " + printableName(path) + " holds " + std::to_string(size) +
                                 " bytes, more than a JPEG frame of this avatar can need \u2014 refusing");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // One fread must deliver every byte; any short count is reported as a decode failure.
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        throw std::runtime_error("decode failed: " + printableName(path));
    return bytes;
}

class JpgDirSource final : public Source {
public:
    // frameBytes_ is width*height*3, e.g. 921,600 for 640x480; frameByteCount throws here when a
    // side is negative or the product overflows.
    JpgDirSource(std::string directory, int32_t frameCount, int32_t width, int32_t height)
        : directory_(std::move(directory)),
          frameCount_(frameCount),
          width_(width),
          height_(height),
          frameBytes_(frameByteCount(width, height, 3)) {}

    int32_t frameCount() const override { return frameCount_; }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    int64_t frameBytes() const override { return frameBytes_; }

    // Each call decodes exactly one frame into dst, which must hold frameBytes() bytes. After the
    // last frame it returns false without touching dst. The index advances only after a successful
    // decode, so a throw leaves the same frame to be pulled again.
    bool next(uint8_t* dst) override {
        if (nextIndex_ >= frameCount_) return false;
        const std::string path = jpgFramePath(directory_, nextIndex_);
        const std::vector<uint8_t> bytes = readFrameFile(path, maxJpegFileBytes(width_, height_));
        decodeJpegFrame(decoder_, printableName(path), bytes.data(), bytes.size(), width_, height_, dst);
        ++nextIndex_;
        return true;
    }

    void rewind() override { nextIndex_ = 0; }

    // Sets which frame the next pull decodes; frameCount_ itself is out of range.
    void seek(int32_t i) override {
        if (i < 0 || i >= frameCount_) throw std::runtime_error("zo_driver: seek outside the member");
        nextIndex_ = i;
    }

    std::string describe() const override { return "jpg/turbo"; }
    int64_t footprintBytes() const override { return 0; }  // nothing stays between pulls

private:
    std::string directory_;  // without a trailing separator
    int32_t frameCount_;
    int32_t width_;
    int32_t height_;
    int64_t frameBytes_;
    int32_t nextIndex_ = 0;
    // One decompressor handle, reused by every pull of this source.
    JpegDecoder decoder_;
};

}  // namespace

// Multiplies in 64 bits and throws instead of wrapping; negative inputs are refused outright. At
// the canvas cap, 8192*8192*3 = 201,326,592.
int64_t frameByteCount(int32_t width, int32_t height, int32_t bytesPerPixel) {
    int64_t n = 0;
    if (width < 0 || height < 0 || bytesPerPixel < 0 || __builtin_mul_overflow(int64_t(width), int64_t(height), &n) ||
        __builtin_mul_overflow(n, int64_t(bytesPerPixel), &n))
        throw std::runtime_error("zo_driver: a " + std::to_string(width) + "x" + std::to_string(height) +
                                 " frame does not fit in memory");
    return n;
}

// At the 8192 canvas cap this gives 201,326,592 * 2 + 16,777,216 = 419,430,400 bytes.
uint64_t maxJpegFileBytes(int32_t width, int32_t height) {
    // Twice the raw RGB picture, plus room for markers and metadata: more
    // than any baseline or progressive encoding of the picture takes.
    return uint64_t(frameByteCount(width, height, 3)) * 2 + (uint64_t{16} << 20);
}

// A constructed JpegDecoder always holds a handle, because a failed init throws; the destructor
// releases that handle.
JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {
    if (!handle_) throw std::runtime_error("zo_driver: cannot start the JPEG decoder");
}

JpegDecoder::~JpegDecoder() { tjDestroy(handle_); }

// Parses only the header. width and height are written only on success, so on false they keep
// their old values. The ULONG_MAX check keeps the cast to the library's unsigned long lossless.
bool JpegDecoder::header(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    if (!startsLikeJpeg(data, size) || size > ULONG_MAX) return false;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle_, data, static_cast<unsigned long>(size), &w, &h, &subsamp, &colorspace) != 0)
        return false;
    if (w <= 0 || h <= 0) return false;
    width = w;
    height = h;
    return true;
}

// dst must hold width*3*height bytes. The pitch is width*3 because rows are packed RGB with no
// padding.
bool JpegDecoder::decodeRgb(const uint8_t* data, size_t size, int32_t width, int32_t height, uint8_t* dst) {
    if (!startsLikeJpeg(data, size) || width <= 0 || height <= 0) return false;
    return tjDecompress2(handle_, data, static_cast<unsigned long>(size), dst, width, width * 3, height, TJPF_RGB,
                         kDecodeFlags) == 0;
}

// Throws "decode failed" for an unreadable header or a failed decode, and throws the size refusal
// for a dimension mismatch.
void decodeJpegFrame(JpegDecoder& decoder, const std::string& name, const uint8_t* data, size_t size,
                     int32_t width, int32_t height, uint8_t* dst) {
    int32_t w = 0, h = 0;
    if (!decoder.header(data, size, w, h)) throw std::runtime_error("decode failed: " + name);
    // The header's size is checked before decoding: a file claiming another
    // (or a huge) picture is refused without decoding any of it.
    if (w != width || h != height) refuseOtherSize(name, w, h, width, height);
    if (!decoder.decodeRgb(data, size, width, height, dst)) throw std::runtime_error("decode failed: " + name);
}

std::unique_ptr<Source> makeJpgDirSource(const std::string& directory, int32_t frameCount,
                                         int32_t width, int32_t height) {
    return std::make_unique<JpgDirSource>(directory, frameCount, width, height);
}

std::string jpgFramePath(const std::string& directory, int32_t index) {
    // printf's "%06d": at least six characters, zero-padded after any sign.
    std::string number = std::to_string(index < 0 ? -int64_t(index) : int64_t(index));
    // A negative index gets five digits because its sign takes the sixth place: -7 becomes
    // "-00007", while 42 becomes "000042" and gives frame_000042.jpg.
    const size_t digits = index < 0 ? 5 : 6;
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    if (index < 0) number.insert(0, 1, '-');
    return directory + "/frame_" + number + ".jpg";
}

// The file is capped by the bound for the largest canvas. The header's own dimensions then size
// the buffer and are passed back as the expected size, so the mismatch check in decodeJpegFrame
// cannot fail on them.
RgbImage readImageRgb(const std::string& path) {
    const std::string name = printableName(path);
    const std::vector<uint8_t> bytes = readFrameFile(path, maxJpegFileBytes(kMaxCanvasSide, kMaxCanvasSide));
    JpegDecoder decoder;
    RgbImage img;
    if (!decoder.header(bytes.data(), bytes.size(), img.width, img.height) || img.width > kMaxCanvasSide ||
        img.height > kMaxCanvasSide)
        throw std::runtime_error("decode failed: " + name);
    img.pixels.resize(size_t(frameByteCount(img.width, img.height, 3)));
    decodeJpegFrame(decoder, name, bytes.data(), bytes.size(), img.width, img.height, img.pixels.data());
    return img;
}

}  // namespace zo::driver
