// Seeds from text keys, the half-precision round trip and the standardised
// buffer.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "defs.h"
#include "npl.h"
#include "zo/bundle/half.h"

namespace m2u {

namespace {

// The first four bytes of the MD5 digest of s's UTF-8 text, big-endian.
uint32_t md5Head(const py::object& s) {
    py::object raw = s.attr("encode")();
    py::object hex = py::module_::import("hashlib").attr("md5")(raw).attr("hexdigest")();
    return builtin("int")(hex[py::slice(0, 8, 1)], 16).cast<uint32_t>();
}

// The round trip of a row: NaNs (which the engine's conversion turns into
// infinities) are redone one by one.
void halfRoundTripRow(const float* src, float* dst, std::size_t n) {
    constexpr std::size_t kBlock = 4096;
    uint16_t h[kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        zo::floatToHalfRow(src + at, h, m);
        zo::halfToFloatRow(h, dst + at, m);
        for (std::size_t i = 0; i < m; ++i)
            if (std::isnan(src[at + i])) dst[at + i] = halfRoundTrip(src[at + i]);
    }
}

py::array f16rt(py::object x) {
    py::array a = asArray(x, "float32");
    py::array out = emptyLike(a, "float32");
    if (!sameDenseLayout(a, out)) {
        a = contiguous(a);
        py::array tmp = emptyLike(a, "float32");
        halfRoundTripRow(static_cast<const float*>(a.data()), static_cast<float*>(tmp.mutable_data()),
                         static_cast<std::size_t>(a.size()));
        out[py::ellipsis()] = tmp;
        return out;
    }
    const float* in = static_cast<const float*>(a.data());
    float* o = static_cast<float*>(out.mutable_data());
    const std::size_t n = static_cast<std::size_t>(a.size());
    py::gil_scoped_release nogil;
    halfRoundTripRow(in, o, n);
    return out;
}

py::array zscoreNative(py::object buf) {
    py::array b64 = buf.attr("astype")("float64");
    const double mean = meanOf(b64);
    py::array sq = emptyLike(b64, "float64");
    py::array out = emptyLike(b64, "float32");
    if (!sameDenseLayout(b64, sq) || !sameDenseLayout(b64, out)) {
        // astype and empty_like lay arrays out alike; should they ever not,
        // the steps below are NumPy's own.
        py::object diff = b64 - py::float_(mean);
        const double var = meanOf(diff * diff);
        const float inv = 1.0f / std::sqrt(float(var) + float(1e-07));
        return (diff * py::float_(double(inv))).attr("astype")("float32");
    }
    const double* b = static_cast<const double*>(b64.data());
    double* q = static_cast<double*>(sq.mutable_data());
    const std::size_t n = static_cast<std::size_t>(b64.size());
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = b[i] - mean;
            q[i] = d * d;
        }
    }
    const double var = meanOf(sq);
    const float inv = 1.0f / std::sqrt(float(var) + float(1e-07));
    const double inv64 = inv;
    float* o = static_cast<float*>(out.mutable_data());
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) o[i] = float((b[i] - mean) * inv64);
    }
    return out;
}

}  // namespace

// float -> half -> float as NumPy's casts do it: nearest with ties to even,
// NaN kept NaN with its sign and the top bits of its payload.
float halfRoundTrip(float x) {
    if (std::isnan(x)) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        uint32_t h = 0x7C00u + ((b & 0x7FFFFFu) >> 13);
        if (h == 0x7C00u) ++h;
        const uint32_t back = ((b >> 16) & 0x8000u) << 16 | 0x7F800000u | (h & 0x3FFu) << 13;
        float r;
        std::memcpy(&r, &back, sizeof r);
        return r;
    }
    const uint16_t h = zo::floatToHalf(x);
    float r;
    zo::halfToFloatRow(&h, &r, 1);
    return r;
}

void defSeeds(py::module_& m) {
    m.def("_md5", [](py::object s) { return py::int_(md5Head(s)); }, py::arg("s"),
          "_md5(s: str) -> int");
    m.def("item_seed", [](py::object key) { return py::int_(md5Head(key) & 0x7FFFFFFFu); },
          py::arg("key"), "item_seed(key: str) -> int");
    m.def(
        "seed_of",
        [](py::object tag, py::object key) {
            py::object fmt = builtin("format");
            py::object text = fmt(tag, "") + py::str(":") + fmt(key, "");
            return py::int_(md5Head(text));
        },
        py::arg("tag"), py::arg("key"), "seed_of(tag: str, key: str) -> int");
    m.def("f16rt", &f16rt, py::arg("x"), "f16rt(x)");
    m.def("zscore_native", &zscoreNative, py::arg("buf"), "zscore_native(buf)");
}

}  // namespace m2u
