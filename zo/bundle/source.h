// Frame sources: sequential, pull-based readers of a fixed number of equally
// sized pictures (the avatar's driver video or its warp prior). The engine
// never reads a source directly: a DriverCursor (cursor.h) owns one and pulls
// from it on its prefetch thread. After construction a source is used by one
// thread only and has no locking of its own. Failures are thrown as
// std::runtime_error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo::driver {

class Source {
public:
    virtual ~Source() = default;
    virtual int32_t frameCount() const = 0;  // frames in the sequence (the manifest's NT)
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual int64_t frameBytes() const = 0;  // bytes `next` writes per frame
    // Writes the next frame into dst (exactly frameBytes() bytes) and advances;
    // false at the end of the sequence, with nothing written.
    virtual bool next(uint8_t* dst) = 0;
    virtual void rewind() = 0;              // positions at frame 0
    virtual void seek(int32_t i) = 0;       // the next `next` yields frame i; throws outside [0, frameCount)
    virtual std::string describe() const = 0;  // format and decoder, for log lines
    virtual int64_t footprintBytes() const = 0;  // bytes held for decoding, apart from caller buffers
};

// One JPEG file per frame, "<directory>/frame_%06d.jpg", decoded to packed
// RGB24 with libjpeg-turbo. Construction reads no file and validates nothing.
// Each pull opens the file without blocking (it must be a regular file of a
// size a frame can have), checks the JPEG header's picture size against the
// manifest's, and only then decodes; corrupt data is an error, not a warning.
std::unique_ptr<Source> makeJpgDirSource(const std::string& directory, int32_t frameCount,
                                         int32_t width, int32_t height);

// The path of frame `index` of a JPEG frame directory: the directory, "/frame_"
// and the index zero-padded to at least six digits, then ".jpg". Built whole,
// whatever its length.
std::string jpgFramePath(const std::string& directory, int32_t index);

// width x height x bytesPerPixel in 64 bits; a negative factor or a product
// past int64 throws "zo_driver: a WxH frame does not fit in memory".
int64_t frameByteCount(int32_t width, int32_t height, int32_t bytesPerPixel);

// The most bytes a frame file of a width x height picture may hold.
uint64_t maxJpegFileBytes(int32_t width, int32_t height);

// A libjpeg-turbo decompressor; one per thread.
class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // The picture size in a JPEG header; false for bytes that are no JPEG.
    bool header(const uint8_t* data, size_t size, int32_t& width, int32_t& height);
    // Decodes to packed RGB24 rows of width x 3 bytes (grey pictures come back
    // as R = G = B); false on any error, a corrupt-data warning included.
    bool decodeRgb(const uint8_t* data, size_t size, int32_t width, int32_t height, uint8_t* dst);

private:
    void* handle_;
};

// One JPEG frame in memory decoded into dst (width x height x 3 bytes), its
// header checked first: "decode failed: " + name for bytes that are no JPEG
// or do not decode, the size refusal "zo_driver: " + name + " is WxH, the
// manifest says WxH — refusing" for another picture size.
void decodeJpegFrame(JpegDecoder& decoder, const std::string& name, const uint8_t* data, size_t size,
                     int32_t width, int32_t height, uint8_t* dst);

struct RgbImage {
    std::vector<uint8_t> pixels;  // width * height * 3 bytes, R, G, B
    int32_t width = 0;
    int32_t height = 0;
};

// Decodes a JPEG file to three-channel RGB (grey files come back as RGB).
// Throws the errors of opening a member and "decode failed: " + path.
RgbImage readImageRgb(const std::string& path);

}  // namespace zo::driver

namespace zo::driver {

// A video member decoded in place with FFmpeg.
// Driver mode: an H.264 or other 4:2:0 video delivered as packed RGB24 (the
// hardware H.264 decoder is tried first unless ZO_DRIVER_HWDEC is "0").
std::unique_ptr<Source> makeRgb24Source(const std::string& path, int32_t frameCount, int32_t width,
                                        int32_t height);
// Prior mode: a yuv444p HEVC video of side x side frames delivered as three
// planes of half-precision values v / 255, R then G then B.
std::unique_ptr<Source> makeHevc444Source(const std::string& path, int32_t frameCount, int32_t side);

}  // namespace zo::driver
