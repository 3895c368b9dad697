/*
 * Chooses and opens a bundle's frame sources. Each opener reads manifest.json, lets its string
 * values replace the default member names, checks which member exists and wraps the chosen source
 * in a DriverCursor. Every replacement name passes requireMemberNameInBundle before use, so a
 * manifest cannot point outside the bundle directory. A manifest that is missing, not a regular
 * file or too large reads as empty text, so the defaults apply. When no usable member exists, the
 * opener throws instead of returning a cursor.
 */
#include "zo/bundle/select.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/bundle/source.h"
#include "zo/zo.h"

namespace zo::driver {

namespace {

// The manifest text and the member names it may override.
std::string manifestText(const Manifest& m) { return readTextOrEmpty(m.bundleDir + "/manifest.json"); }

}  // namespace

std::string readTextOrEmpty(const std::string& path) {
    std::string text;
    uint64_t size = 0;
    OpenStatus status;
    FilePtr f = openRegularFile(path, size, status);
    // An unopenable, irregular or oversized file gives empty text rather than an error; the open
    // status is ignored.
    if (!f || size > kMaxTextMemberBytes) return text;
    char buf[8192];
    size_t n;
    while (text.size() < size && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    return text;
}

void manifestNameOverride(std::string_view text, std::string_view key, std::string& name) {
    std::string value;
    if (!manifestStringValue(text, key, value)) return;
    // Throws before assigning, so on refusal `name` keeps its previous value.
    requireMemberNameInBundle(std::string(key), value);
    name = std::move(value);
}

std::unique_ptr<DriverCursor> openDriverSource(const Manifest& m, int32_t lookAhead, int32_t history) {
    std::string jpgName = "target_frames", videoName = "target_frames.mp4";
    const std::string text = manifestText(m);
    manifestNameOverride(text, "target_frames", jpgName);
    manifestNameOverride(text, "target_frames_mp4", videoName);

    const std::string jpgDir = m.bundleDir + "/" + jpgName;
    // Only the last frame (index nt - 1) is probed; earlier frames are first checked when the
    // cursor pulls them.
    const bool jpgPopulated = pathExists(jpgFramePath(jpgDir, m.nt - 1));
    const std::string videoPath = bundleMemberPath(m.bundleDir, videoName);
    const bool videoExists = pathExists(videoPath);

    const char* prefer = zo_win_getenv_u8("ZO_DRIVER_PREFER_MP4");
    // Only the exact value "1" counts, and only when the video exists; otherwise a populated JPEG
    // directory still wins.
    const bool preferVideo = prefer && std::strcmp(prefer, "1") == 0 && videoExists;
    if (preferVideo && jpgPopulated)
        std::fprintf(stderr,
                     "[zo-driver] ZO_DRIVER_PREFER_MP4=1 \u2014 %s/ is populated and NOT used; %s is the member "
                     "this consumer reads\n",
                     jpgName.c_str(), videoName.c_str());
    if (!preferVideo && jpgPopulated) {
        std::fprintf(stderr, "[zo-driver] %s/ (raw jpg, %d frames) \u2014 read one frame per pull\n",
                     jpgName.c_str(), m.nt);
        return std::make_unique<DriverCursor>(makeJpgDirSource(jpgDir, m.nt, m.w, m.h), lookAhead, history);
    }
    // Reached when the JPEG directory lacks its last frame, or when the video is preferred and
    // exists, in which case this check passes.
    if (!videoExists)
        throw std::runtime_error("this bundle carries neither a populated " + jpgName + "/ nor " + videoName + " (" +
                                 videoPath + ") \u2014 there is no driver video to play. REFUSING to create a "
                                 "session.");
    auto source = makeRgb24Source(videoPath, m.nt, m.w, m.h);
    std::fprintf(stderr,
                 "[zo-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) \u2014 no frame "
                 "of the driver is expanded ahead of the paste\n",
                 videoName.c_str(), source->describe().c_str(), m.nt, m.w, m.h, lookAhead < 1 ? 1 : lookAhead,
                 history < 0 ? 0 : history);
    return std::make_unique<DriverCursor>(std::move(source), lookAhead, history);
}

std::unique_ptr<DriverCursor> openPriorSource(const Manifest& m, int32_t lookAhead, int32_t history) {
    std::string priorName = "P_hevc.mov";
    manifestNameOverride(manifestText(m), "P_hevc", priorName);
    // May resolve to the member's alternative spelling when only that one opens.
    const std::string priorPath = bundleMemberPath(m.bundleDir, priorName);
    if (!pathExists(priorPath))
        throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + priorName + " (" + priorPath +
                                 ") \u2014 there is no warp prior to play. REFUSING to create a session.");
    auto source = makeHevc444Source(priorPath, m.nt, m.crop);
    std::fprintf(stderr,
                 "vantorix: identity source ready \u2014 %d frames %dx%d, played straight from %s (%s); nothing is "
                 "unpacked to disk\n",
                 m.nt, m.crop, m.crop, priorName.c_str(), source->describe().c_str());
    return std::make_unique<DriverCursor>(std::move(source), lookAhead, history);
}

}  // namespace zo::driver
