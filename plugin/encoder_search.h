// Where the plug-in finds the shared audio encoders that avatar bundles do
// not carry: the 8 s encoder (W2V_ONNX) and the short-window trunk/head pair
// (ZO_A2X_W2V_WIN_ONNX, ZO_A2X_W2V_HEAD_ONNX).
#pragma once

#include <string>
#include <vector>

namespace plugin {

// Written to stderr in one piece when no short-window pair is found.
extern const char* const kWindowFallbackNotice;

// The directories searched, in order, around `base` (the plug-in's own
// directory), VANTORIX_MODELS_ROOT, fixed system places and the home folder.
std::vector<std::string> modelSearchDirs(const std::string& base);

// Candidate file names of a short-window artifact id, preferred first; the
// trunk and head lists pair by position. Unknown ids give an empty list.
std::vector<std::string> artifactFileNames(const std::string& artifactId);

// True for the file names of an 8 s audio encoder.
bool isAudioEncoderFile(const std::string& name);

// VANTORIX_W2V_ONNX when it names a file, else the first encoder file of the
// search directories; "" when none.
std::string resolveW2vOnnx(const std::string& base);

// A trunk and head of the same naming generation, both files, in `dir`.
bool findWindowArtifact(const std::string& dir, std::string& trunk, std::string& head);

// Searches beside VANTORIX_W2V_ONNX and W2V_ONNX, then the search
// directories; on success both outputs are replaced, otherwise untouched.
bool resolveWindowPair(std::string& trunk, std::string& head, const std::string& base);

// USERPROFILE, else HOME, else the password database; "/" separated; "".
std::string homeDir();

}  // namespace plugin
