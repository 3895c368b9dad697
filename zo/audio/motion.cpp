// Opening the audio-to-motion model: the metadata scan, the float tables, the
// three network sessions, reset and warm-up.
#include "zo/audio/motion.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zo/audio/model_meta.h"
#include "zo/bundle/cnum.h"
#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/render/log.h"
#include "zo/render/renderer.h"
#include "zo/zo.h"

namespace zo::motion {

// Unlike metaInt, this reads the value as a double and skips white space with std::isspace.
double readMetaNumber(const std::string& text, const std::string& key, double def, bool required) {
    const std::string quoted = "\"" + key + "\"";
    const size_t at = text.find(quoted);
    if (at == std::string::npos) {
        if (required) throw std::runtime_error("meta.json: missing " + key);
        return def;
    }
    const size_t colon = text.find(':', at + quoted.size());
    // A key that is present but has no colon throws even when it is optional.
    if (colon == std::string::npos) throw std::runtime_error("meta.json: bad " + key);
    size_t i = colon + 1;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t begin = i;
    i = numberPrefixEnd(text, begin);
    // A value that is not a number, such as a string or "true", reads 0.0, not the default.
    if (i == begin) return 0.0;
    const std::string number = text.substr(begin, i - begin);
    return strtodC(number.c_str(), nullptr);
}

int32_t metaCount(double v, const std::string& key) {
    // The open bounds let any value whose truncation toward zero fits int32 through: -2147483648.9
    // gives INT32_MIN. NaN fails both comparisons and is refused.
    if (!(v > -2147483649.0 && v < 2147483648.0)) throw std::runtime_error("meta.json: " + key + " out of range");
    return static_cast<int32_t>(v);
}

std::vector<float> readFloatsExact(const std::string& path, size_t count) {
    uint64_t size = 0;
    const FilePtr f = openMember(path, size);
    const uint64_t floats = size / 4;
    // The size is checked before the vector is allocated, so a wrong file is refused without
    // reading it.
    if (count != 0 && floats != count)
        // Nothing worth reading: the length alone decides.
        throw std::runtime_error(path + ": " + std::to_string(floats) + " floats, expected " + std::to_string(count));
    std::vector<float> v(static_cast<size_t>(floats));
    if (!v.empty() && std::fread(v.data(), sizeof(float), v.size(), f.get()) != v.size())
        throw std::runtime_error("short read " + path);
    return v;
}

std::optional<std::string> coremlComputeUnits(const std::string& ep) {
    if (ep.empty()) return std::nullopt;
    // Only the "coreml" prefix is checked; the character at index 6 is skipped, so "coreml:gpu"
    // and "coreml-gpu" both give "gpu".
    if (ep.size() < 6 || ep.compare(0, 6, "coreml") != 0) throw std::runtime_error("zo_motion: unknown ep '" + ep + "'");
    // Plain "coreml" and a seven-character text both fall back to "all". That word, like any
    // unknown word, reaches the "ALL" return.
    const std::string word = ep.size() < 8 ? "all" : ep.substr(7);
    if (word == "cpu") return "CPUOnly";
    if (word == "gpu") return "CPUAndGPU";
    if (word == "ane") return "CPUAndNeuralEngine";
    return "ALL";
}

int eagerStepFrames(int32_t eager, double eagerMs) {
    if (eager > 0) return eager;
    // Adding 0.999 before truncating rounds up. For example, 50 ms gives 1.25 + 0.999, which
    // truncates to 2 frames. 40 ms gives 1.999, which truncates to 1, and 0 ms gives 0, which the
    // clamp lifts to 1.
    const double frames = std::trunc(eagerMs / 40.0 + 0.999);
    return static_cast<int>(std::clamp(frames, 1.0, 8.0));
}

void NetSession::open(Ort::Env& env, const std::string& path, int threads, const std::string& ep,
                      const std::string& cacheDir) {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(threads);
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    const char* spin = zo_win_getenv_u8("ZO_ORT_SPIN");
    // Spinning is turned off unless ZO_ORT_SPIN is set and starts with '1'.
    if (!(spin && spin[0] == '1')) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (const auto units = coremlComputeUnits(ep)) {
        so.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                              {"MLComputeUnits", *units},
                                              {"ModelCacheDirectory", cacheDir}});
    }
    session_ = std::make_unique<Ort::Session>(env, path.c_str(), so);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < session_->GetInputCount(); ++i) {
        inputNames_.emplace_back(session_->GetInputNameAllocated(i, alloc).get());
        std::vector<int64_t> shape = session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
        for (int64_t& d : shape)
            if (d < 1) d = 1;
        inputShapes_.push_back(std::move(shape));
    }
    for (size_t i = 0; i < session_->GetOutputCount(); ++i)
        outputNames_.emplace_back(session_->GetOutputNameAllocated(i, alloc).get());
}

void NetSession::run(const std::vector<std::pair<const float*, size_t>>& inputs, float* out, size_t outCount,
                     const std::vector<int64_t>& outShape) {
    if (inputs.size() != inputNames_.size())
        throw std::runtime_error("network takes " + std::to_string(inputNames_.size()) + " inputs, given " +
                                 std::to_string(inputs.size()));
    if (outputNames_.empty()) throw std::runtime_error("network has no output");
    // Each input tensor wraps the caller's buffer without copying, so the buffers must stay alive
    // until Run returns. The const_cast only satisfies the API's non-const pointer.
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> in;
    std::vector<const char*> inNames;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& shape = inputShapes_[i];
        in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(inputs[i].first), inputs[i].second,
                                                     shape.data(), shape.size()));
        inNames.push_back(inputNames_[i].c_str());
    }
    Ort::Value outValue = Ort::Value::CreateTensor<float>(mem, out, outCount, outShape.data(), outShape.size());
    // Only the first output is fetched; any other outputs the model has are not requested.
    const char* outName = outputNames_[0].c_str();
    session_->Run(Ort::RunOptions{}, inNames.data(), in.data(), in.size(), &outName, &outValue, 1);
}

namespace {

OrtLoggingLevel motionLogLevel() {
    return engineQuiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING;
}

}  // namespace

Motion::Motion(const std::string& motionDir, int threads, const std::string& ep) : motionDir_(motionDir) {
    env_ = std::make_unique<Ort::Env>(motionLogLevel(), "zo_motion");
    if (const char* d = zo_win_getenv_u8("ZO_MOTION_DUMP")) dumpDir_ = d;

    // All required keys are read before any is checked. s_bridge is required, so its default of
    // 1.0 is never used.
    const std::string text = readWholeFile(motionDir_ + "/meta.json");
    const double ntValue = readMetaNumber(text, "nt", 0, true);
    const double nSrcValue = readMetaNumber(text, "n_src", 0, true);
    const double nEmoValue = readMetaNumber(text, "n_emo", 0, true);
    const double sBridge = readMetaNumber(text, "s_bridge", 1.0, true);
    // The bridge scales every driving offset: 0 freezes the face, and a
    // value that is not finite (or not a float) would fill the keypoints
    // with NaN or infinities. (Text that is not a number reads 0.)
    if (!(std::fabs(sBridge) <= double(FLT_MAX)) || sBridge == 0)
        throw std::runtime_error("zo_motion: s_bridge " + std::to_string(sBridge) +
                                 " is not a finite, nonzero scale \u2014 refusing");
    // The finite check above allows this narrowing only for values within float range.
    sBridge_ = static_cast<float>(sBridge);
    deltaPitch_ = static_cast<float>(readMetaNumber(text, "delta_pitch", 0.0, false));
    nt_ = metaCount(ntValue, "nt");
    nSrc_ = metaCount(nSrcValue, "n_src");
    nEmo_ = metaCount(nEmoValue, "n_emo");
    // Because the two counts are equal, nt_ serves as the record count of both source tables
    // below.
    if (nSrc_ != nt_) throw std::runtime_error("zo_motion: n_src != nt unsupported");
    // Every pulled frame reads a source record and every condition row an
    // emotion entry (frame mod n_emo): both tables need at least one.
    if (nt_ < 1) throw std::runtime_error("zo_motion: nt " + std::to_string(nt_) + " below 1");
    if (nEmo_ < 1) throw std::runtime_error("zo_motion: n_emo " + std::to_string(nEmo_) + " below 1");

    auto member = [&](const char* name) { return motionDir_ + "/" + name; };
    const size_t nt = static_cast<size_t>(nt_);
    stftWindow_ = readFloatsExact(member("hubert_stft_window.bin"), kFftSize);
    binmat_ = readFloatsExact(member("hubert_stft_binmat.bin"), size_t(kFftBins) * kMelBands);
    // binmat_ must already be loaded here, since MelBank is built from its data pointer.
    mel_ = std::make_unique<MelBank>(binmat_.data());
    fmean_ = readFloatsExact(member("hubert_fmean.bin"), kFeatLen);
    fstd_ = readFloatsExact(member("hubert_fstd.bin"), kFeatLen);
    emo_ = readFloatsExact(member("emo.bin"), static_cast<size_t>(nEmo_) * 8);
    chInfo_ = readFloatsExact(member("ch_xs_info.bin"), kInfoLen);
    chSc_ = readFloatsExact(member("ch_sc.bin"), kKpLen);
    chEyeOpen_ = readFloatsExact(member("ch_eye_open.bin"), 2);
    chEyeBall_ = readFloatsExact(member("ch_eye_ball.bin"), 6);
    const std::vector<float> bounds = readFloatsExact(member("v_min_max.bin"), 2 * kRowLen);
    // v_min_max.bin holds two rows of kRowLen: first the minima, then the maxima.
    vMin_.assign(bounds.begin(), bounds.begin() + kRowLen);
    vMax_.assign(bounds.begin() + kRowLen, bounds.end());
    srcInfo_ = readFloatsExact(member("src_xs_info.bin"), nt * kInfoLen);
    xsTarget_ = readFloatsExact(bundleMemberPath(motionDir_, "xs_target.bin"), nt * kKpLen);

    // The initial row is assembled from fixed ranges of the character info record. Position 0
    // takes r[258] - 1. Positions 1–66, 67–132 and 133–198 take 66 values each from r[126..192),
    // r[262..328) and r[192..258). Positions 199–201 take r[259..262), and positions 202–264 take
    // r[0..63), for 265 values in all.
    const float* r = chInfo_.data();
    initRow_.assign(kRowLen, 0.0f);
    initRow_[0] = r[258] - 1.0f;
    std::copy(r + 126, r + 192, initRow_.begin() + 1);
    std::copy(r + 262, r + 328, initRow_.begin() + 67);
    std::copy(r + 192, r + 258, initRow_.begin() + 133);
    std::copy(r + 259, r + 262, initRow_.begin() + 199);
    std::copy(r + 0, r + 63, initRow_.begin() + 202);
    // The driving expression change is scaled by this ratio: a source scale
    // of 0 (or a ratio that overflows) would make every frame non-finite.
    const float srcScale = srcInfo_[258];
    if (srcScale == 0.0f) throw std::runtime_error("zo_motion: source scale (src_xs_info.bin record 0) is 0");
    scaleRatio_ = chInfo_[258] / srcScale;
    if (!std::isfinite(scaleRatio_)) throw std::runtime_error("zo_motion: scale ratio is not finite");

    // A thread count below 1 selects the pool's core thread count. All three sessions share the
    // env, thread count, provider and cache directory.
    const int t = threads < 1 ? zo::pool::coreThreads() : threads;
    const std::string cache = coremlCacheDir(motionDir_);
    student_.open(*env_, member("hubert_student.onnx"), t, ep, cache);
    lmdm_.open(*env_, member("lmdm.onnx"), t, ep, cache);
    stitch_.open(*env_, member("stitch.onnx"), t, ep, cache);

    // The working buffers are sized before the warm-up runs, which read and write them in place.
    audioWin_.assign(kBlockSamples, 0.0f);
    logMel_.assign(kMelBands * kMelFrames, 0.0f);
    studentOut_.assign(20 * kFeatLen, 0.0f);
    lmdmOut_.assign(kWindowFrames * kRowLen, 0.0f);
    lmdmAud_.assign(kWindowFrames * kCondLen, 0.0f);

    // reset sets context_ to initRow_, and the lmdm warm-up below needs that context as an input.
    reset(0, 1, 0);

    // Each network runs once on zeroed or initial inputs so that first-run costs happen here. The
    // stitch run's output of 21 x 3 = 63 values is discarded.
    student_.run({{logMel_.data(), logMel_.size()}}, studentOut_.data(), studentOut_.size(), {1, 20, kFeatLen});
    lmdm_.run({{context_.data(), context_.size()}, {lmdmAud_.data(), lmdmAud_.size()}}, lmdmOut_.data(),
              lmdmOut_.size(), {1, kWindowFrames, kRowLen});
    std::vector<float> zeros(kKpLen, 0.0f), st(kKpLen);
    stitch_.run({{zeros.data(), zeros.size()}, {zeros.data(), zeros.size()}}, st.data(), st.size(), {1, 21, 3});
}

Motion::~Motion() = default;

void Motion::reset(int32_t startFrame, int32_t direction, int32_t loop) {
    audio_.clear();
    finished_ = false;
    total_ = -1;
    featCursor_ = 0;
    condRows_.clear();
    condCount_ = 0;
    provisionalCond_ = 0;
    rows_.clear();
    rowCount_ = 0;
    windows_ = 0;
    context_ = initRow_;
    finalDone_ = false;
    finalRows_.clear();
    pulled_ = 0;
    haveFirst_ = false;
    firstExp_.assign(kKpLen, 0.0f);
    // The constructor guarantees nt_ >= 1, so the clamp range [0, nt_ - 1] is never empty.
    srcFrame_ = std::clamp(startFrame, 0, nt_ - 1);
    // Any negative direction means backward; zero or positive means forward.
    direction_ = direction < 0 ? -1 : 1;
    loop_ = loop;
    provisionalMotion_ = false;
    savedRowCount_ = 0;
    savedTail_.clear();
    eagerFrames_ = 0;
    eagerMax_ = 0;
    // eager_ and eagerMs_ are not reset, so a setEager setting carries across resets.
    realSinceEager_ = false;
}

}  // namespace zo::motion
