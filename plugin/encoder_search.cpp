/*
 * Finds the shared audio encoder files on disk. modelSearchDirs builds an ordered directory list
 * from the plug-in's directory, an environment root, fixed system places and the home folder, and
 * each resolver returns the first match along it. resolveW2vOnnx looks for the full 8 s encoder.
 * resolveWindowPair looks for the short-window trunk and head, first beside the encoder named by
 * the environment and then along the same list. Only matched trunk/head name pairs from
 * artifactFileNames are accepted.
 */
#include "plugin/encoder_search.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "plugin/platform.h"
#include "plugin/unwrap.h"

namespace plugin {

// The trunk and head file names quoted here are the ones artifactFileNames returns, so the two
// must change together.
const char* const kWindowFallbackNotice =
    "[morvane2-light] VANTORIX_AUDIO_ENCODER_WINDOW_FALLBACK: the short-window streaming audio encoder is THE audio "
    "frontend but its trunk/head artifacts were not found (searched the shared-asset dirs + next to $W2V_ONNX for "
    "audio_encoder_fp16_window_{trunk,head}.onnx, legacy w2v_trunk32.onnx/w2v_head32.onnx). This session serves the "
    "LEGACY full-8s audio hop instead (reference quality, 2.8-3.9x the audio hop latency). Ship the pair beside the "
    "shared audio encoder (tools/export_w2v_window) \xE2\x80\x94 there is no mode to select, only bytes to deploy.\n";

namespace {

// fileAttributes gives -1 when nothing is there; a symbolic link that leads to a directory carries
// kAttrDirectory and is rejected like a directory.
bool isFile(const std::string& path) {
    const int attrs = fileAttributes(path);
    return attrs != -1 && !(attrs & kAttrDirectory);
}

// rfind starting at position 0 can only match at the very start, so this never scans the rest of
// the string.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
// The size test comes first so that s.size() - e.size() cannot wrap around for a short s.
bool endsWith(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

}  // namespace

// The order is the search priority, because callers stop at the first hit. For example, base
// "/p/lib" gives "/p/lib", "/p/lib/models", and so on up to "/p/lib/../models", with no
// normalisation. An empty base skips all six of these entries.
std::vector<std::string> modelSearchDirs(const std::string& base) {
    std::vector<std::string> dirs;
    if (!base.empty()) {
        for (const char* sub : {"", "/models", "/morvane2-resources", "/../share/vantorix",
                                "/../share/vantorix/morvane2-resources", "/../models"})
            dirs.push_back(base + sub);
    }
    // The cached reader returns a pointer that stays valid, so copying it into the vector straight
    // away is enough.
    if (const char* root = getenvU8Cached("VANTORIX_MODELS_ROOT")) {
        dirs.emplace_back(root);
        dirs.push_back(std::string(root) + "/morvane2-resources");
    }
    dirs.emplace_back("/opt/vantorix/models");
    dirs.emplace_back("/usr/local/share/vantorix");
    dirs.emplace_back("/usr/local/share/vantorix/morvane2-resources");
    // When no home folder is found, the per-user entry is left out rather than becoming
    // "/.vantorix/models".
    if (const std::string home = homeDir(); !home.empty()) dirs.push_back(home + "/.vantorix/models");
    return dirs;
}

// Index 0 of both lists is the current naming and index 1 the legacy naming; findWindowArtifact
// pairs trunk[i] with head[i].
std::vector<std::string> artifactFileNames(const std::string& artifactId) {
    if (artifactId == "audio-encoder-fp16-window-trunk")
        return {"audio_encoder_fp16_window_trunk.onnx", "w2v_trunk32.onnx"};
    if (artifactId == "audio-encoder-fp16-window-head")
        return {"audio_encoder_fp16_window_head.onnx", "w2v_head32.onnx"};
    return {};
}

// The exact names are checked first. Otherwise an .onnx name qualifies by prefix; for example
// "wav2vec2_fp16_8s.onnx" matches, and "wav2vec2_base.onnx" does not.
bool isAudioEncoderFile(const std::string& name) {
    for (const char* exact : {"a2x_w2v.onnx", "wav2vec2_int8.onnx", "wav2vec2_fp32_8s.onnx", "audio_encoder_fp32.onnx",
                              "audio_encoder_fp16.onnx"})
        if (name == exact) return true;
    if (!endsWith(name, ".onnx")) return false;
    if (startsWith(name, "a2x_w2v")) return true;
    // "8s" may appear anywhere in the name, not only as a suffix.
    return startsWith(name, "wav2vec2") && name.find("8s") != std::string::npos;
}

// The environment value counts only when it names an existing non-directory; otherwise the
// directory search runs. Within one directory the first qualifying name in readdir order wins, and
// that order is not fixed.
std::string resolveW2vOnnx(const std::string& base) {
    if (const char* v = getenvU8Cached("VANTORIX_W2V_ONNX"); v && isFile(v)) return v;
    for (const std::string& dir : modelSearchDirs(base))
        for (const std::string& name : listDir(dir))
            if (isAudioEncoderFile(name)) return dir + "/" + name;
    return {};
}

// Both files of one naming generation must exist, so a current-name trunk is never paired with a
// legacy head. On false, trunk and head keep their old values.
bool findWindowArtifact(const std::string& dir, std::string& trunk, std::string& head) {
    const auto trunks = artifactFileNames("audio-encoder-fp16-window-trunk");
    const auto heads = artifactFileNames("audio-encoder-fp16-window-head");
    for (size_t i = 0; i < trunks.size() && i < heads.size(); ++i) {
        const std::string t = dir + "/" + trunks[i], h = dir + "/" + heads[i];
        if (isFile(t) && isFile(h)) {
            trunk = t;
            head = h;
            return true;
        }
    }
    return false;
}

// Only a value containing "/" is used: "/m/enc.onnx" searches "/m", while a bare "enc.onnx" is
// skipped and the next variable is tried.
bool resolveWindowPair(std::string& trunk, std::string& head, const std::string& base) {
    for (const char* var : {"VANTORIX_W2V_ONNX", "W2V_ONNX"}) {
        const char* v = getenvU8Cached(var);
        if (!v) continue;
        const std::string value = v;
        const size_t slash = value.rfind('/');
        if (slash != std::string::npos && findWindowArtifact(value.substr(0, slash), trunk, head)) return true;
    }
    for (const std::string& dir : modelSearchDirs(base))
        if (findWindowArtifact(dir, trunk, head)) return true;
    return false;
}

// USERPROFILE wins over HOME when both are set and non-empty. The password-database lookup needs
// the 4096-byte buffer to be big enough, and if it fails the result is "".
std::string homeDir() {
    std::string home;
    if (const char* p = std::getenv("USERPROFILE"); p && *p) {
        home = p;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    // Backslashes become "/" so that callers can always append "/..." to the result.
    for (char& c : home)
        if (c == '\\') c = '/';
    return home;
}

}  // namespace plugin
