#include <cstring>
#include <stdexcept>

#include "zo/bundle/source.h"
#include "zo/bundle/stb_image_impl.h"

namespace zo::driver {

namespace {

class JpgDirSource final : public Source {
public:
    JpgDirSource(std::string directory, int32_t frameCount, int32_t width, int32_t height)
        : directory_(std::move(directory)), frameCount_(frameCount), width_(width), height_(height) {}

    int32_t frameCount() const override { return frameCount_; }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    int64_t frameBytes() const override { return int64_t(width()) * height() * 3; }

    bool next(uint8_t* dst) override {
        if (nextIndex_ >= frameCount_) return false;
        const std::string path = jpgFramePath(directory_, nextIndex_);
        // The header's size is checked before decoding, so a file that claims
        // a huge picture is refused without allocating for it.
        int w = 0, h = 0, channels = 0;
        if (!stbi_info(path.c_str(), &w, &h, &channels)) throw std::runtime_error("decode failed: " + path);
        refuseOtherSize(path, w, h);
        const RgbImage img = readImageRgb(path);
        refuseOtherSize(path, img.width, img.height);
        std::memcpy(dst, img.pixels.data(), img.pixels.size());
        ++nextIndex_;
        return true;
    }

    void rewind() override { nextIndex_ = 0; }

    void seek(int32_t i) override {
        if (i < 0 || i >= frameCount_) throw std::runtime_error("zo_driver: seek outside the member");
        nextIndex_ = i;
    }

    std::string describe() const override { return "jpg/stb"; }
    int64_t footprintBytes() const override { return 0; }  // nothing stays between pulls

private:
    void refuseOtherSize(const std::string& path, int w, int h) const {
        if (w != width_ || h != height_)
            throw std::runtime_error("zo_driver: " + path + " is " + std::to_string(w) + "x" + std::to_string(h) +
                                     ", the manifest says " + std::to_string(width_) + "x" +
                                     std::to_string(height_) + " \u2014 refusing");
    }

    std::string directory_;  // without a trailing separator
    int32_t frameCount_;
    int32_t width_;
    int32_t height_;
    int32_t nextIndex_ = 0;
};

}  // namespace

std::unique_ptr<Source> makeJpgDirSource(const std::string& directory, int32_t frameCount,
                                         int32_t width, int32_t height) {
    return std::make_unique<JpgDirSource>(directory, frameCount, width, height);
}

std::string jpgFramePath(const std::string& directory, int32_t index) {
    // printf's "%06d": at least six characters, zero-padded after any sign.
    std::string number = std::to_string(index < 0 ? -int64_t(index) : int64_t(index));
    const size_t digits = index < 0 ? 5 : 6;
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    if (index < 0) number.insert(0, 1, '-');
    return directory + "/frame_" + number + ".jpg";
}

RgbImage readImageRgb(const std::string& path) {
    int w = 0, h = 0, channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (!data) throw std::runtime_error("decode failed: " + path);
    RgbImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(data, data + size_t(w) * size_t(h) * 3);
    stbi_image_free(data);
    return img;
}

}  // namespace zo::driver
