// A JPEG frame: the input is the bytes of one frame file. It is decoded as
// a frame of the size its header states (when that is at most 1024 x 1024)
// and as a frame of a fixed 64 x 48 avatar, which it must match or be
// refused; then the same bytes go through the frame-directory source.
#include <vector>

#include "common.h"
#include "zo/bundle/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zo::driver::JpegDecoder decoder;
    int32_t w = 0, h = 0;
    if (decoder.header(data, size, w, h) && w <= 1024 && h <= 1024) {
        std::vector<uint8_t> frame(size_t(w) * size_t(h) * 3);
        fuzz::refusalsOnly([&] { zo::driver::decodeJpegFrame(decoder, "frame", data, size, w, h, frame.data()); });
    }
    std::vector<uint8_t> fixed(64 * 48 * 3);
    fuzz::refusalsOnly([&] { zo::driver::decodeJpegFrame(decoder, "frame", data, size, 64, 48, fixed.data()); });

    const std::string dir = fuzz::scratch() + "/tf";
    static const bool made = zo::makeDir(dir);
    (void)made;
    fuzz::writeFile(zo::driver::jpgFramePath(dir, 0), data, size);
    fuzz::refusalsOnly([&] {
        auto source = zo::driver::makeJpgDirSource(dir, 1, 64, 48);
        source->next(fixed.data());
    });
    return 0;
}
