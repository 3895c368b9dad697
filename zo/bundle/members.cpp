/*
 * Locates and reads a bundle's member files. A member name is checked so it cannot leave the
 * bundle directory, mapped between two naming schemes, and read whole under a size cap.
 * bundleMemberPath prefers the name as given and falls back to the alternative name only when the
 * given file does not open. printableName escapes control bytes, so names can be quoted in error
 * messages without their raw bytes.
 */
#include "zo/bundle/members.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "zo/zo.h"

namespace zo {

namespace {

constexpr const char* kModelPrefix = "model_b";
constexpr const char* kOnnxSuffix = ".onnx";
constexpr const char* kDrivePrefix = "drive/";

struct NamePair {
    const char* welded;
    const char* alternative;
};

// These fixed pairs map a welded name to its alternative; alternativeMemberName checks them before
// the pattern rules.
constexpr NamePair kNameTable[] = {
    {"P.f16", "source_frames.f16"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"M.f32", "paste_transform.f32"},
    {"mask_512.u8", "paste_mask.u8"},
    {"pooled64.f16", "pooled_features.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"xs_target.bin", "target_keypoints.bin"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
};

}  // namespace

bool fileOpens(const std::string& path) {
    if (path.empty()) return false;
    // O_NONBLOCK keeps the open from waiting on a FIFO. The descriptor is closed at once, because
    // only whether the file opens is tested.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool hasControlByte(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

std::string printableName(std::string_view name) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Each such byte becomes four characters, e.g. a newline becomes \x0a.
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// size is set by openRegularFile. A non-regular file and an open failure get different messages.
FilePtr openMember(const std::string& path, uint64_t& size) {
    OpenStatus status;
    FilePtr f = openRegularFile(path, size, status);
    if (status == OpenStatus::notRegular)
        throw std::runtime_error("cannot open " + printableName(path) + " (not a regular file)");
    if (!f) throw std::runtime_error("cannot open " + printableName(path));
    return f;
}

// Refuses absolute paths, a drive letter followed by ':', and any ".." component between
// separators. "a/../b" and "..\x" fail, while "a..b" passes because only whole components are
// compared. An empty name passes.
bool memberNameStaysInBundle(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    const bool letter = !name.empty() && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (letter && name.size() >= 2 && name[1] == ':') return false;  // drive-qualified
    size_t start = 0;
    // The <= also visits the empty component after a trailing separator; start then passes size
    // and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Control bytes are rejected first, so the second message can quote name raw.
void requireMemberNameInBundle(const std::string& key, const std::string& name) {
    if (hasControlByte(name))
        throw std::runtime_error("manifest: \"" + key + "\" names \"" + printableName(name) +
                                 "\", a member name holding a control byte \u2014 refusing");
    if (!memberNameStaysInBundle(name))
        throw std::runtime_error("manifest: \"" + key + "\" names \"" + name +
                                 "\", a path outside the bundle \u2014 a bundle's members live inside its "
                                 "directory, refusing");
}

std::string alternativeMemberName(const std::string& name) {
    for (const NamePair& p : kNameTable)
        if (name == p.welded) return p.alternative;

    const std::string model = kModelPrefix, onnx = kOnnxSuffix, drive = kDrivePrefix;
    // Something must lie between the prefix and the suffix. model_b8_fp16.onnx gives mid "8_fp16"
    // and becomes render_model.batch8.fp16.onnx; model_b4.onnx becomes render_model.batch4.onnx.
    if (name.starts_with(model) && name.ends_with(onnx) && name.size() > model.size() + onnx.size()) {
        // model_b<batch>_<precision>.onnx -> render_model.batch<batch>[.<precision>].onnx
        const std::string mid = name.substr(model.size(), name.size() - model.size() - onnx.size());
        const size_t us = mid.find('_');
        const std::string batch = mid.substr(0, us);
        const std::string precision = us == std::string::npos ? std::string() : mid.substr(us + 1);
        return "render_model.batch" + batch + (precision.empty() ? "" : "." + precision) + onnx;
    }
    // The extension starts at the first dot. drive/xs.f16 becomes idle_loop/source_keypoints.f16,
    // and other stems keep their own name under idle_loop/.
    if (name.starts_with(drive)) {
        const std::string rest = name.substr(drive.size());
        const size_t dot = rest.find('.');
        std::string stem = rest.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : rest.substr(dot);
        if (stem == "xs")
            stem = "source_keypoints";
        else if (stem == "xd")
            stem = "driven_keypoints";
        else if (stem == "si")
            stem = "source_index";
        return "idle_loop/" + stem + ext;
    }
    // An empty result means no alternative is known.
    return {};
}

std::string bundleMemberPath(const std::string& dir, const std::string& name) {
    const std::string given = dir + "/" + name;
    const std::string alt = alternativeMemberName(name);
    // No file is probed without a distinct alternative. When neither file opens, the given path is
    // returned, so the caller's error names it.
    if (alt.empty() || alt == name) return given;
    if (fileOpens(given)) return given;
    const std::string other = dir + "/" + alt;
    if (fileOpens(other)) return other;
    return given;
}

std::string readWholeFile(const std::string& path, uint64_t maxBytes) {
    uint64_t size = 0;
    FilePtr f = openMember(path, size);
    std::string bytes;
    // Both caps are checked before allocating, and a bad_alloc from resize is turned into the same
    // message.
    if (size > maxBytes || size > bytes.max_size())
        throw std::runtime_error("file too large to read whole " + printableName(path));
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("file too large to read whole " + printableName(path));
    }
    size_t got = 0;
    // fread may return fewer bytes than asked for, so this loop keeps reading until the buffer is
    // full or a read returns zero.
    while (got < bytes.size()) {
        const size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, f.get());
        if (n == 0) break;
        got += n;
    }
    if (got < bytes.size()) throw std::runtime_error("short read " + printableName(path));
    return bytes;
}

}  // namespace zo
