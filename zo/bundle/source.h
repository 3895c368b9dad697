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
// RGB24 with stb_image. Construction reads no file and validates nothing.
std::unique_ptr<Source> makeJpgDirSource(const std::string& directory, int32_t frameCount,
                                         int32_t width, int32_t height);

// The path of frame `index` of a JPEG frame directory: the directory, "/frame_"
// and the index zero-padded to at least six digits, then ".jpg". Built whole,
// whatever its length.
std::string jpgFramePath(const std::string& directory, int32_t index);

struct RgbImage {
    std::vector<uint8_t> pixels;  // width * height * 3 bytes, R, G, B
    int32_t width = 0;
    int32_t height = 0;
};

// Decodes an image file to three-channel RGB (grey and four-channel files come
// back as RGB). Throws "decode failed: " + path.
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
