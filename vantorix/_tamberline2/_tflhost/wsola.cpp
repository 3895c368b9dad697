// WSOLA tempo change of 16 kHz speech, on a grid of 2^-24 of full scale
// where every value is a whole number exact in float32: blocks of 1120
// samples are copied at the input's rate while the read position advances
// `factor` times as fast; each block after the first starts at the offset
// (of 235 around the nominal position) whose 192 samples best continue what
// was written, cross-faded in.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tflhost.h"

namespace tflhost {
namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using F32 = py::array_t<float, py::array::c_style>;

constexpr double kTwo31 = 2147483648.0;

// Eight doubles, element-wise arithmetic (no fused multiply-add: the build
// keeps products and sums apart).
typedef double v8d __attribute__((vector_size(64)));
constexpr int kBlockLanes = 32;  // candidates scored together: four v8d

// score[k] = sum over i < ov of (cand[k + i] - tail[i])^2 for k < lanes (a
// multiple of kBlockLanes), each lane a running sum in increasing i. Built
// for AVX-512 and for the baseline; the CPU picks at load time.
__attribute__((target_clones("avx512f", "default")))
void scoreCandidates(const double* cand, const float* tail, int ov, int lanes, double* score) {
    for (int g = 0; g < lanes; g += kBlockLanes) {
        v8d a0 = {}, a1 = {}, a2 = {}, a3 = {};
        const double* c = cand + g;
        for (int i = 0; i < ov; ++i, ++c) {
            const double t = tail[i];
            const v8d tv = {t, t, t, t, t, t, t, t};
            v8d c0, c1, c2, c3;
            std::memcpy(&c0, c, sizeof c0);
            std::memcpy(&c1, c + 8, sizeof c1);
            std::memcpy(&c2, c + 16, sizeof c2);
            std::memcpy(&c3, c + 24, sizeof c3);
            const v8d d0 = c0 - tv, d1 = c1 - tv, d2 = c2 - tv, d3 = c3 - tv;
            a0 += d0 * d0;
            a1 += d1 * d1;
            a2 += d2 * d2;
            a3 += d3 * d3;
        }
        std::memcpy(score + g, &a0, sizeof a0);
        std::memcpy(score + g + 8, &a1, sizeof a1);
        std::memcpy(score + g + 16, &a2, sizeof a2);
        std::memcpy(score + g + 24, &a3, sizeof a3);
    }
}

// One sample onto the grid: truncated to 32-bit scale, clamped, rounded half
// up to a multiple of 128 of that scale. NaN has no integer value: 0.
// Written without branches so the loops over samples vectorise.
inline float toGrid(double d) {
    double s = __builtin_trunc(d * kTwo31);
    s = s < -kTwo31 ? -kTwo31 : s;
    s = s > kTwo31 - 1 ? kTwo31 - 1 : s;
    const double g = __builtin_floor((s + 64.0) * (1.0 / 128.0));  // exact: a power of two
    return static_cast<float>(d == d ? g : 0.0);
}

inline float fromGrid(double v) {
    double r = __builtin_floor(v + 0.5) * 128.0;
    r = r < -kTwo31 ? -kTwo31 : r;
    r = r > kTwo31 - 1 ? kTwo31 - 1 : r;
    return static_cast<float>(v == v ? r * (1.0 / kTwo31) : 0.0);
}

F64 oneDimensional(const py::object& x) {
    F64 a = F64::ensure(x);
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array of samples");
    return a;
}

template <class T>
F32 gridOf(const T* s, py::ssize_t n) {
    F32 out(n);
    float* o = out.mutable_data();
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i) o[i] = toGrid(static_cast<double>(s[i]));
    return out;
}

F32 toBuf(const py::object& d) {
    // float32 samples (what the renderer passes) are read as they are; any
    // other input goes through float64, which holds every float32 exactly.
    if (py::isinstance<py::array_t<float>>(d)) {
        auto f = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(d);
        if (f && f.ndim() == 1) return gridOf(f.data(), f.shape(0));
    }
    F64 in = oneDimensional(d);
    return gridOf(in.data(), in.shape(0));
}

F32 fromBuf(const py::object& v) {
    F64 in = oneDimensional(v);
    F32 out(in.shape(0));
    const double* s = in.data();
    float* o = out.mutable_data();
    const py::ssize_t n = in.shape(0);
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i) o[i] = fromGrid(s[i]);
    return out;
}

// The tempo change on grid values `buf` (n samples) into `out` (nOut).
void wsola(const float* buf, int64_t n, double factor, int seg, int ov, int search, float* out, int64_t nOut) {
    const int hop = seg - ov;
    const int half = (search - 1) / 2;
    const double skip = factor * hop;
    const int64_t pad = half + seg + 1;
    const float inv = 1.0f / static_cast<float>(ov);
    std::vector<float> w(ov), u(ov);
    for (int i = 0; i < ov; ++i) {
        w[i] = static_cast<float>(i) * inv;
        u[i] = 1.0f - w[i];
    }
    // take(a, cnt): buf[a + i] inside the input, 0 outside.
    auto take = [&](int64_t a, int cnt, float* dst) {
        for (int i = 0; i < cnt; ++i) {
            const int64_t j = a + i;
            dst[i] = (j >= 0 && j < n) ? buf[j] : 0.0f;
        }
    };
    // The input as doubles with its zero margins: candidate windows are read
    // from here (zeros beyond it too, for factors large enough to pass them).
    std::vector<double> pd(static_cast<size_t>(n + 2 * pad), 0.0);
    std::copy(buf, buf + n, pd.begin() + pad);
    const int64_t pbufLen = static_cast<int64_t>(pd.size());
    const int lanes = (search + kBlockLanes - 1) / kBlockLanes * kBlockLanes;
    std::vector<double> window, score(static_cast<size_t>(lanes));
    std::vector<float> blkbuf(hop), tail(ov), head(ov);
    int64_t q = 0;
    for (int64_t blk = 0; blk * hop < nOut; ++blk) {
        const int64_t o0 = blk * hop;
        const int64_t emit = std::min<int64_t>(hop, nOut - o0);
        if (blk == 0) {
            take(0, hop, blkbuf.data());
        } else {
            take(q + hop, ov, tail.data());
            const int64_t nom = static_cast<int64_t>(std::floor(static_cast<double>(blk) * skip + 0.5));
            const int64_t first = nom - half + pad;
            const int64_t span = lanes - 1 + ov;  // lanes past `search` are scored too, then ignored
            const double* cand;
            if (first >= 0 && first + span <= pbufLen) {
                cand = pd.data() + first;
            } else {
                window.assign(static_cast<size_t>(span), 0.0);
                for (int64_t j = 0; j < span; ++j) {
                    const int64_t p = nom - half + j;
                    window[static_cast<size_t>(j)] = (p >= 0 && p < n) ? buf[p] : 0.0;
                }
                cand = window.data();
            }
            scoreCandidates(cand, tail.data(), ov, lanes, score.data());
            int best = 0;
            for (int k = 1; k < search; ++k)
                if (score[k] < score[best]) best = k;
            const int64_t qj = nom - half + best;
            take(qj, ov, head.data());
            for (int i = 0; i < ov; ++i) {
                const float a = tail[i] * u[i];
                const float b = head[i] * w[i];
                blkbuf[i] = a + b;
            }
            take(qj + ov, hop - ov, blkbuf.data() + ov);
            q = qj;
        }
        std::copy(blkbuf.begin(), blkbuf.begin() + emit, out + o0);
    }
}

F32 tempoWsola(const py::object& x, const py::object& factorObj) {
    py::object m = self();
    const int seg = m.attr("SR_WSOLA_SEGMENT").cast<int>();
    const int ov = m.attr("SR_WSOLA_OVERLAP").cast<int>();
    const int search = m.attr("SR_WSOLA_SEARCH").cast<int>();
    if (ov < 1 || seg <= ov || search < 1) throw py::value_error("tempo_wsola: bad WSOLA settings");
    const double factor = factorObj.cast<double>();
    F32 buf = toBuf(x);
    const int64_t n = buf.shape(0);
    if (factor == 0.0) {  // as Python's own division would
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    const double outLen = std::floor(static_cast<double>(n) / factor + 0.5);
    if (std::isnan(outLen)) throw py::value_error("cannot convert float NaN to integer");
    const int64_t nOut = outLen <= 0 ? 0 : (outLen > 2147483647.0 ? -1 : static_cast<int64_t>(outLen));
    if (nOut < 0) {
        PyErr_SetString(PyExc_OverflowError, "tempo_wsola: the factor asks for more output samples than can be made");
        throw py::error_already_set();
    }
    F32 result(nOut);
    float* r = result.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::vector<float> out(static_cast<size_t>(nOut), 0.0f);
        wsola(buf.data(), n, factor, seg, ov, search, out.data(), nOut);
        for (int64_t i = 0; i < nOut; ++i) r[i] = fromGrid(out[i]);
    }
    return result;
}

}  // namespace

void registerWsola(py::module_& m) {
    m.def("_wsola_to_buf", &toBuf, py::arg("d"), "_wsola_to_buf(d: np.ndarray) -> np.ndarray");
    m.def("_wsola_from_buf", &fromBuf, py::arg("v"), "_wsola_from_buf(v: np.ndarray) -> np.ndarray");
    m.def("tempo_wsola", &tempoWsola, py::arg("x"), py::arg("factor") = 1.25,
          "tempo_wsola(x: np.ndarray, factor: float = 1.25) -> np.ndarray");
}

}  // namespace tflhost
