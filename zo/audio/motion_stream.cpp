// Streaming stages of the audio-to-motion model: feature blocks, lmdm
// windows, the eager step, the final pass and the keypoint composition.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/audio/motion.h"
#include "zo/zo.h"

namespace zo::motion {
namespace {

// Keypoint values the motion rows drive: all three coordinates of keypoints
// 6, 12, 14, 17, 19 and 20.
struct DrivenMask {
    // Index 3 * kp + a flags coordinate a of keypoint kp; e.g. keypoint 6 sets entries 18, 19 and
    // 20.
    bool on[kKpLen] = {};
    // Runs at compile time, so kDriven below is a constant table.
    constexpr DrivenMask() {
        for (int kp : {6, 12, 14, 17, 19, 20})
            for (int a = 0; a < 3; ++a) on[3 * kp + a] = true;
    }
};
// composeKeypoints reads this to decide which expression values follow the motion row and which
// keep the source value.
constexpr DrivenMask kDriven;

// The student model yields 20 feature rows per block; featureBlock uses rows 6 to 15 only.
constexpr int kStudentRows = 20;

// Expected angle of 66 bins in degrees: softmax expectation, 3 E - 97.5.
float binAngle(const float* bins) {
    // Subtracting the largest logit before exp keeps every exponent at or below zero, so exp
    // cannot overflow.
    float mx = bins[0];
    for (int i = 1; i < 66; ++i) mx = std::max(mx, bins[i]);
    float e[66];
    float sum = 0.0f;
    for (int i = 0; i < 66; ++i) {
        e[i] = std::exp(bins[i] - mx);
        sum += e[i];
    }
    float expect = 0.0f;
    for (int i = 0; i < 66; ++i) expect += (e[i] / sum) * static_cast<float>(i);
    // Equal logits give an expectation of 32.5 and so 0 degrees; all weight on bin 0 gives -97.5
    // and on bin 65 gives 97.5.
    return 3.0f * expect - 97.5f;
}

using Mat3 = float[3][3];

// `out` is written while `a` and `b` are still being read, so it must not alias either.
void mul3(const Mat3 a, const Mat3 b, Mat3 out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// Rz(roll) * Ry(yaw) * Rx(pitch), angles in degrees.
void rotation(float pitchDeg, float yawDeg, float rollDeg, Mat3 out) {
    constexpr float kPi = 3.1415927f;
    const float p = pitchDeg / 180.0f * kPi, y = yawDeg / 180.0f * kPi, r = rollDeg / 180.0f * kPi;
    const Mat3 rx = {{1, 0, 0}, {0, std::cos(p), -std::sin(p)}, {0, std::sin(p), std::cos(p)}};
    const Mat3 ry = {{std::cos(y), 0, std::sin(y)}, {0, 1, 0}, {-std::sin(y), 0, std::cos(y)}};
    const Mat3 rz = {{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}};
    Mat3 zy;
    // Applied to a column vector, the product rotates by pitch first, then yaw, then roll.
    mul3(rz, ry, zy);
    mul3(zy, rx, out);
}

}  // namespace

// With `append` true the floats are added to the end of the file, so per-frame dumps collect one
// record per call.
void Motion::dump(const char* name, const float* data, size_t count, bool append) const {
    if (dumpDir_.empty()) return;
    FILE* f = zo_win_fopen_u8((dumpDir_ + "/" + name).c_str(), append ? "ab" : "wb");
    if (!f) return;  // a dump that cannot be written is skipped
    std::fwrite(data, sizeof(float), count, f);
    std::fclose(f);
}

// Only stores samples; features and motion are computed later, from avail or pull.
void Motion::push(const float* samples, int n) { audio_.insert(audio_.end(), samples, samples + n); }

// Fixes total_ from all audio received. When dumping, it also runs the remaining blocks and
// windows now, so cond.bin holds every condition row.
void Motion::finish() {
    if (finished_) return;
    finished_ = true;
    total_ = audioFrames(static_cast<int64_t>(audio_.size()));
    if (dumpDir_.empty()) return;
    stepFeatures();
    stepWindows();
    dump("cond.bin", condRows_.data(), static_cast<size_t>(condCount_) * kCondLen, false);
}

void Motion::featureBlock(int64_t b) {
    // The window starts 2000 samples before frame b. Samples before 0 or past the received audio
    // are read as zeros.
    const int64_t first = kSamplesPerFrame * b - 2000;
    const int64_t have = static_cast<int64_t>(audio_.size());
    for (int64_t k = 0; k < kBlockSamples; ++k) {
        const int64_t i = first + k;
        audioWin_[k] = (i >= 0 && i < have) ? audio_[i] : 0.0f;
    }
    logMelBlock(audioWin_.data(), stftWindow_.data(), *mel_, fft_, logMel_.data());
    student_.run({{logMel_.data(), logMel_.size()}}, studentOut_.data(), studentOut_.size(),
                 {1, kStudentRows, kFeatLen});
    for (int r = 0; r < kStudentRows; ++r) {
        float* y = studentOut_.data() + size_t(r) * kFeatLen;
        // Undoes the model's per-channel normalisation: value times fstd_ plus fmean_.
        for (int c = 0; c < kFeatLen; ++c) y[c] = y[c] * fstd_[c] + fmean_[c];
    }
    if (b == 0) {
        dump("mel0.bin", logMel_.data(), logMel_.size(), false);
        dump("feat0.bin", studentOut_.data(), studentOut_.size(), false);
    }
    condRows_.resize(static_cast<size_t>(condCount_ + 5) * kCondLen);
    for (int i = 0; i < 5; ++i) {
        float* row = condRows_.data() + static_cast<size_t>(condCount_ + i) * kCondLen;
        // Condition row i averages student rows 6 + 2i and 7 + 2i; e.g. row 0 averages rows 6 and
        // 7.
        const float* ya = studentOut_.data() + size_t(6 + 2 * i) * kFeatLen;
        const float* yb = ya + kFeatLen;
        for (int c = 0; c < kFeatLen; ++c) row[c] = (ya[c] + yb[c]) * 0.5f;
        // Emotion rows cycle by absolute frame: frame b + i takes row (b + i) modulo nEmo_.
        const float* emo = emo_.data() + static_cast<size_t>((b + i) % nEmo_) * 8;
        std::copy(emo, emo + 8, row + 1024);
        std::copy(chEyeOpen_.begin(), chEyeOpen_.end(), row + 1032);
        std::copy(chEyeBall_.begin(), chEyeBall_.end(), row + 1034);
        std::copy(chSc_.begin(), chSc_.end(), row + 1040);
    }
    condCount_ += 5;
}

// Removes the rows that eagerFeatures built from incomplete audio, so the real block recomputes
// them.
void Motion::dropProvisionalCond() {
    if (provisionalCond_ > 0) {
        condCount_ -= provisionalCond_;
        condRows_.resize(static_cast<size_t>(condCount_) * kCondLen);
        provisionalCond_ = 0;
    }
}

void Motion::stepFeatures() {
    for (;;) {
        if (!finished_) {
            // Before finish, a block runs only once the audio reaches 4480 samples past the
            // block's first frame.
            if (static_cast<int64_t>(audio_.size()) < kSamplesPerFrame * featCursor_ + 4480) return;
        } else if (featCursor_ >= total_) {
            break;
        }
        dropProvisionalCond();
        featureBlock(featCursor_);
        featCursor_ += 5;
    }
    dropProvisionalCond();
    // The last block may overshoot the end; e.g. total_ 12 runs blocks 0, 5 and 10, giving 15 rows
    // trimmed to 12.
    if (condCount_ > total_) {
        condCount_ = total_;
        condRows_.resize(static_cast<size_t>(condCount_) * kCondLen);
    }
}

// A 3-row moving average over the first kContextLen values, read from a snapshot so smoothed rows
// never feed their neighbours. The ends average only 2 rows: row 0 uses rows 0 and 1.
void Motion::smoothRows(int64_t first, int64_t end) {
    const std::vector<float> snap(rows_.begin(), rows_.begin() + rowCount_ * kRowLen);
    for (int64_t r = std::max<int64_t>(first, 0); r < std::min(end, rowCount_); ++r) {
        const int64_t lo = std::max<int64_t>(r, 1) - 1, hi = std::min(r + 2, rowCount_) - 1;
        const float count = static_cast<float>(hi - lo + 1);
        float* dst = rows_.data() + r * kRowLen;
        for (int v = 0; v < kContextLen; ++v) {
            float sum = 0.0f;
            for (int64_t q = lo; q <= hi; ++q) sum += snap[q * kRowLen + v];
            dst[v] = sum / count;
        }
    }
}

void Motion::runWindow(int64_t s, int64_t limit, std::vector<float>& context) {
    const int64_t lim = std::min(limit, condCount_);
    // `last` is the final real condition row in the window. Later positions repeat it, so a window
    // with 3 remaining rows fills every position from 3 on with row s + 2.
    const int64_t last = std::min<int64_t>(kWindowFrames, lim - s) - 1;
    if (last < 0) throw std::logic_error("motion window past the condition rows");
    for (int i = 0; i < kWindowFrames; ++i) {
        const float* src = condRows_.data() + static_cast<size_t>(s + std::min<int64_t>(i, last)) * kCondLen;
        std::copy(src, src + kCondLen, lmdmAud_.data() + size_t(i) * kCondLen);
    }
    if (windows_ == 0) {
        dump("lmdm0_kp.bin", context.data(), context.size(), false);
        dump("lmdm0_aud.bin", lmdmAud_.data(), lmdmAud_.size(), false);
    }
    lmdm_.run({{context.data(), context.size()}, {lmdmAud_.data(), lmdmAud_.size()}}, lmdmOut_.data(),
              lmdmOut_.size(), {1, kWindowFrames, kRowLen});
    if (windows_ == 0) dump("lmdm0_pred.bin", lmdmOut_.data(), lmdmOut_.size(), false);
    // The first window is taken whole.
    if (rowCount_ == 0) {
        rows_.assign(lmdmOut_.begin(), lmdmOut_.end());
        rowCount_ = kWindowFrames;
        smoothRows(0, kWindowFrames);
    } else {
        const int64_t r0 = rowCount_;
        // The first kOverlap new rows cross-fade into the stored tail with weight i / 10. At i 0
        // the old row is kept unchanged; at i 5 the two are mixed half and half.
        for (int i = 0; i < kOverlap; ++i) {
            const float w = static_cast<float>(i) / 10.0f;
            float* row = rows_.data() + (r0 - kOverlap + i) * kRowLen;
            const float* o = lmdmOut_.data() + size_t(i) * kRowLen;
            for (int v = 0; v < kRowLen; ++v) row[v] = (1.0f - w) * row[v] + w * o[v];
        }
        // This appends kWindowFrames - kOverlap rows, while rowCount_ grows by kWindowStep; rows_
        // and rowCount_ agree only while those two are equal.
        rows_.insert(rows_.end(), lmdmOut_.begin() + kOverlap * kRowLen, lmdmOut_.end());
        rowCount_ = r0 + kWindowStep;
        // Re-smooths only the seam rows that the cross-fade changed, plus the first appended row.
        smoothRows(r0 - kOverlap, r0 + 1);
    }
    // The next window's context is initRow_, with its first kContextLen values taken from the row
    // just before the next overlap.
    context = initRow_;
    const float* prev = rows_.data() + (rowCount_ - kOverlap - 1) * kRowLen;
    std::copy(prev, prev + kContextLen, context.begin());
}

// Undoes eagerWindows: truncates to the saved row count and puts back the overlap tail that the
// eager cross-fade overwrote.
void Motion::restoreRealRows() {
    if (!provisionalMotion_) return;
    rowCount_ = savedRowCount_;
    rows_.resize(static_cast<size_t>(rowCount_) * kRowLen);
    if (rowCount_ > 0)
        std::copy(savedTail_.begin(), savedTail_.end(), rows_.begin() + (rowCount_ - kOverlap) * kRowLen);
    provisionalMotion_ = false;
}

void Motion::stepWindows() {
    int64_t s = kWindowStep * windows_;
    // A window runs when it is covered by real condition rows. After finish it also runs on a
    // partial, padded window while s stays inside both condCount_ and total_.
    while (s + kWindowFrames <= condCount_ - provisionalCond_ || (finished_ && s < condCount_ && s < total_)) {
        restoreRealRows();
        runWindow(s, INT64_MAX, context_);
        ++windows_;
        // Tells stepEager to rebuild its provisional rows on top of this real window.
        realSinceEager_ = true;
        s = kWindowStep * windows_;
    }
    if (finished_ && !finalDone_ && total_ <= kWindowStep * windows_) finalPass();
}

// Runs once. It trims the rows to total_, smooths them all, and clamps each value to vMin_ and
// vMax_ into finalRows_; rows_ itself stays unclamped.
void Motion::finalPass() {
    restoreRealRows();
    rowCount_ = std::min(rowCount_, total_);
    rows_.resize(static_cast<size_t>(rowCount_) * kRowLen);
    dump("res_post.bin", rows_.data(), rows_.size(), false);
    smoothRows(0, rowCount_);
    finalRows_ = rows_;
    for (int64_t r = 0; r < rowCount_; ++r) {
        float* row = finalRows_.data() + r * kRowLen;
        for (int v = 0; v < kRowLen; ++v) row[v] = std::min(std::max(row[v], vMin_[v]), vMax_[v]);
    }
    finalDone_ = true;
    dump("final.bin", finalRows_.data(), finalRows_.size(), false);
}

// Builds blocks up to frame c without moving featCursor_, marking them provisional so the next
// real step discards them.
void Motion::eagerFeatures(int64_t c) {
    dropProvisionalCond();
    for (int64_t f = featCursor_; f < c; f += 5) {
        featureBlock(f);
        provisionalCond_ += 5;
    }
}

// Runs windows on a copy of context_, so the real windows later continue from the unchanged
// context.
void Motion::eagerWindows(int64_t c) {
    restoreRealRows();
    if (kWindowStep * windows_ < c) {
        savedRowCount_ = rowCount_;
        if (rowCount_ > 0)
            savedTail_.assign(rows_.begin() + (rowCount_ - kOverlap) * kRowLen, rows_.begin() + rowCount_ * kRowLen);
        provisionalMotion_ = true;
        std::vector<float> context = context_;
        for (int64_t s = kWindowStep * windows_; s < c; s += kWindowStep) runWindow(s, c, context);
    }
    eagerFrames_ = c;
    // eagerMax_ never decreases, so the frames reported available never shrink between eager
    // passes.
    eagerMax_ = std::max(eagerMax_, c - 1);
    realSinceEager_ = false;
}

void Motion::stepEager() {
    if (eager_ == 0 || finished_) return;
    const int64_t c = audioFrames(static_cast<int64_t>(audio_.size()));
    const int64_t fresh = c - eagerFrames_;
    if (fresh <= 0 && !realSinceEager_) return;
    const int step = eagerStepFrames(eager_, eagerMs_);
    // A finished real window always triggers a rerun. Otherwise, before the first pull 1 fresh
    // frame is enough; after it, eagerStepFrames decides from eager_ and the measured cost.
    if (!realSinceEager_ && fresh < (pulled_ > 0 ? step : 1)) return;
    const auto t0 = std::chrono::steady_clock::now();
    eagerFeatures(c);
    eagerWindows(c);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Exponential average of the pass cost, seeded by the first measurement; e.g. 10 ms then 20 ms
    // gives 13 ms.
    eagerMs_ = eagerMs_ == 0.0 ? ms : 0.7 * eagerMs_ + 0.3 * ms;
}

int64_t Motion::framesAvailable() const {
    if (finalDone_) return rowCount_ - pulled_;
    // Row p needs row p + 1 for pull's smoothing, so the bound stays below rowCount_ - 1.
    if (eager_ != 0) return std::max<int64_t>(0, std::min(rowCount_ - 1, eagerMax_) - pulled_);
    return std::max<int64_t>(0, std::min(condCount_ - 1, rowCount_ - 11) - pulled_);
}

int Motion::avail() {
    stepFeatures();
    stepWindows();
    stepEager();
    return static_cast<int>(std::min<int64_t>(framesAvailable(), INT_MAX));
}

// Maps motion row m onto source frame d. The driven expression values are offset by the motion's
// change since the first composed row, times scaleRatio_. Source and driven points share the
// rotation, except for deltaPitch_, and share the same scale and translation. The stitch model's
// correction then moves xd from xsTarget_; e.g. with sBridge_ 1, st - src of 0.2 gives target +
// 0.2.
void Motion::composeKeypoints(const float* m, int32_t d, float* xs, float* xd) {
    const float* r = srcInfo_.data() + static_cast<size_t>(d) * kInfoLen;
    const float* target = xsTarget_.data() + static_cast<size_t>(d) * kKpLen;
    if (!haveFirst_) {
        // The first row pulled becomes the baseline, so the first frame's driven values equal the
        // source values.
        std::copy(m + 202, m + 202 + kKpLen, firstExp_.begin());
        haveFirst_ = true;
    }
    float ed[kKpLen];
    for (int k = 0; k < kKpLen; ++k)
        ed[k] = kDriven.on[k] ? r[k] + (m[202 + k] - firstExp_[k]) * scaleRatio_ : r[k];
    const float pitch = binAngle(r + 126), yaw = binAngle(r + 262), roll = binAngle(r + 192);
    Mat3 ms, md;
    rotation(pitch, yaw, roll, ms);
    rotation(pitch + deltaPitch_, yaw, roll, md);
    const float scale = r[258];
    // Translation applies to the first two coordinates only.
    const float tr[3] = {r[259], r[260], 0.0f};
    float src[kKpLen], drv[kKpLen], st[kKpLen];
    for (int j = 0; j < 21; ++j) {
        const float* c = r + 63 + 3 * j;
        for (int a = 0; a < 3; ++a) {
            const float rs = ms[a][0] * c[0] + ms[a][1] * c[1] + ms[a][2] * c[2];
            const float rd = md[a][0] * c[0] + md[a][1] * c[1] + md[a][2] * c[2];
            src[3 * j + a] = scale * (rs + r[3 * j + a]) + tr[a];
            drv[3 * j + a] = scale * (rd + ed[3 * j + a]) + tr[a];
        }
    }
    stitch_.run({{src, kKpLen}, {drv, kKpLen}}, st, kKpLen, {1, 21, 3});
    dump("xsla.bin", src, kKpLen, pulled_ > 0);
    dump("xdla.bin", st, kKpLen, pulled_ > 0);
    std::copy(target, target + kKpLen, xs);
    for (int k = 0; k < kKpLen; ++k) xd[k] = target[k] + sBridge_ * (st[k] - src[k]);
}

int Motion::pull(int32_t* sourceIndices, float* xs, float* xd, int n) {
    stepFeatures();
    stepWindows();
    stepEager();
    // Steps the pipeline first so that every row available can be taken in this call.
    const int64_t k = std::min<int64_t>(n, framesAvailable());
    std::vector<float> row(kRowLen);
    for (int64_t j = 0; j < k; ++j) {
        const int64_t p = pulled_;
        if (finalDone_) {
            std::copy(finalRows_.begin() + p * kRowLen, finalRows_.begin() + (p + 1) * kRowLen, row.begin());
        } else {
            const float* cur = rows_.data() + p * kRowLen;
            std::copy(cur, cur + kRowLen, row.begin());
            // Before the final pass, rows are smoothed and clamped here, as finalPass would do;
            // row 0 averages rows 0 and 1.
            const int64_t lo = std::max<int64_t>(p, 1) - 1, hi = p + 1;
            const float count = static_cast<float>(hi - lo + 1);
            for (int v = 0; v < kContextLen; ++v) {
                float sum = 0.0f;
                for (int64_t q = lo; q <= hi; ++q) sum += rows_[q * kRowLen + v];
                row[v] = sum / count;
            }
            for (int v = 0; v < kRowLen; ++v) row[v] = std::min(std::max(row[v], vMin_[v]), vMax_[v]);
        }
        const int32_t d = srcFrame_;
        int32_t e = d + direction_;
        // Looping wraps, and adding nt_ first keeps the result non-negative when moving backwards.
        // Otherwise the index bounces: with nt_ 4 it runs 0, 1, 2, 3, 2, 1, 0, 1.
        if (loop_ != 0) {
            srcFrame_ = (e + nt_) % nt_;
        } else {
            if (e < 0) {
                direction_ = 1;
                e = 1;
            }
            if (e >= nt_) {
                direction_ = -1;
                e = nt_ - 2;
            }
            srcFrame_ = std::clamp(e, 0, nt_ - 1);
        }
        // The frame used is d, the index before stepping.
        if (sourceIndices) sourceIndices[j] = d;
        composeKeypoints(row.data(), d, xs + kKpLen * j, xd + kKpLen * j);
        dump("xs.bin", xs + kKpLen * j, kKpLen, p > 0);
        dump("xd.bin", xd + kKpLen * j, kKpLen, p > 0);
        ++pulled_;
    }
    return static_cast<int>(k);
}

}  // namespace zo::motion
