// What a bundle's video members may make FFmpeg open: the mp4/mov family of
// demuxers only, so that playlists and concat lists cannot name further
// files, and for a member read from a file, the file protocol only.
#pragma once

namespace zo {

constexpr const char* kMp4FormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kFileProtocolWhitelist = "file";

}  // namespace zo
