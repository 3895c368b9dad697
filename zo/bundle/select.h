// Which frame source serves a bundle: the driver video as a JPEG frame
// directory or a video member, the warp prior as a 4:4:4 HEVC video member.
// Each function builds the source, logs the choice on stderr and wraps it in
// a read-ahead cursor; a bundle lacking the member is refused with a message
// ending "REFUSING to create a session.".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zo/bundle/cursor.h"
#include "zo/bundle/manifest.h"

namespace zo::driver {

// Driver frames as packed RGB24, manifest.w x manifest.h. The JPEG directory
// ("target_frames", or the manifest's "target_frames" name) wins when its last
// frame exists, unless ZO_DRIVER_PREFER_MP4 is "1" and the video member
// ("target_frames.mp4", or the manifest's "target_frames_mp4") exists.
std::unique_ptr<DriverCursor> openDriverSource(const Manifest& manifest, int32_t lookAhead, int32_t history);

// Warp-prior frames as planar fp16 RGB, crop x crop, from "P_hevc.mov" (or the
// manifest's "P_hevc" name).
std::unique_ptr<DriverCursor> openPriorSource(const Manifest& manifest, int32_t lookAhead, int32_t history);

// The whole file, or an empty string when it cannot be opened, is not a
// regular file or is larger than a text member may be.
std::string readTextOrEmpty(const std::string& path);

// Replaces `name` by the key's single scalar string value when that is a
// non-empty double-quoted text (taken verbatim); leaves it otherwise. Throws
// the manifest's AMBIGUOUS refusal for a repeated key, and refuses a name
// that is absolute or has a ".." component: a bundle never makes the engine
// read outside itself.
void manifestNameOverride(std::string_view text, std::string_view key, std::string& name);

}  // namespace zo::driver
