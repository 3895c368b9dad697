// Colour correction of decoded frames: a per-channel lookup table or a
// per-channel gain and bias, parsed from the bundle's "color.json".
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "tflhost.h"
#include "zo/graph/sha256.h"

namespace tflhost {
namespace {

using U8 = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::module_ np() { return py::module_::import("numpy"); }

// The table of a "lut" correction: exactly (3, 256) bytes, or ValueError.
U8 lutOf(const ColorCorrect& cc) {
    // A None table is tested before conversion so that a missing table gets its own message, not
    // the shape message.
    if (cc.lut.is_none()) throw py::value_error("ColorCorrect: kind 'lut' without a table");
    // forcecast converts to a C-contiguous uint8 array. A failed conversion yields a null array,
    // which the next test reports as the shape error.
    U8 lut = U8::ensure(cc.lut);
    if (!lut || lut.ndim() != 2 || lut.shape(0) != 3 || lut.shape(1) != 256)
        throw py::value_error("ColorCorrect: 'lut' must be a (3, 256) uint8 table");
    return lut;
}

// Gain or bias: exactly three float32 values, or ValueError.
F32 triple(const py::object& v, const char* what) {
    // A missing value gets its own message, naming "gain" or "bias" from what.
    if (v.is_none()) throw py::value_error(std::string("ColorCorrect: no ") + what);
    F32 a = F32::ensure(v);
    // A null (unconvertible) array, a scalar or any length but 3, for example two values of shape
    // (2,), are all refused here.
    if (!a || a.ndim() != 1 || a.shape(0) != 3)
        throw py::value_error(std::string("ColorCorrect: '") + what + "' must hold three float32 values");
    return a;
}

// Only a kind exactly equal to "lut" selects the table. Any other kind, "gain_bias" included,
// takes the gain-and-bias path in apply, describe and colorDescriptor.
bool isLut(const ColorCorrect& cc) { return py::str(cc.kind).equal(py::str("lut")); }

py::array apply(const ColorCorrect& cc, const py::object& frame) {
    py::array any = py::array::ensure(frame);
    // The dtype is tested on the unconverted array, so a float or int16 frame is refused instead
    // of being silently cast by the forcecast below.
    if (!any || !any.dtype().is(py::dtype::of<uint8_t>()) || any.ndim() != 3 || any.shape(2) != 3)
        throw py::value_error("ColorCorrect.apply: the frame must be a height x width x 3 uint8 array");
    // The dtype is already uint8, so this only ensures C-contiguous data. The flat index 3*i+c
    // below then addresses pixel i, channel c.
    U8 rgb = U8::ensure(any);
    // A 480x640 frame gives 307200 pixels, that is 921600 bytes to map.
    const size_t pixels = static_cast<size_t>(rgb.shape(0)) * static_cast<size_t>(rgb.shape(1));
    // The result is always a fresh array; the caller's frame is never written.
    U8 out({rgb.shape(0), rgb.shape(1), rgb.shape(2)});
    const uint8_t* src = rgb.data();
    uint8_t* dst = out.mutable_data();
    if (isLut(cc)) {
        U8 lut = lutOf(cc);
        const uint8_t* t = lut.data();
        // The GIL is released only after every Python call. The raw pointers stay usable because
        // rgb, out and lut keep their buffers alive in this scope.
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) dst[3 * i + c] = t[256 * c + src[3 * i + c]];
    } else {
        // Both are validated before any pixel work, so a malformed one raises ValueError and no
        // frame is produced.
        F32 gain = triple(cc.gain, "gain"), bias = triple(cc.bias, "bias");
        // Each channel's 256 answers, computed once: float32 product, then the
        // float32 sum, clamped and truncated (NaN gives 0).
        uint8_t table[3][256];
        // Worked example with gain 1.05 and bias -3: v=200 gives 210 then 207. v=0 gives -3, which
        // clamps to 0. v=255 gives about 264.75, which clamps to 255.
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) {
                const float p = static_cast<float>(v) * gain.data()[c];
                const float s = p + bias.data()[c];
                const float clamped = std::isnan(s) ? 0.0f : (s < 0.0f ? 0.0f : (s > 255.0f ? 255.0f : s));
                // The cast truncates toward zero, so 12.9 becomes 12.
                table[c][v] = static_cast<uint8_t>(clamped);
            }
        // The table lives on the stack, so the pixel loop needs no Python object while the GIL is
        // released.
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) dst[3 * i + c] = table[c][src[3 * i + c]];
    }
    return std::move(out);
}

py::str describe(const ColorCorrect& cc) {
    if (isLut(cc)) {
        U8 lut = lutOf(cc);
        py::list items;
        for (int c = 0; c < 3; ++c) {
            long long max = 0, sum = 0;
            for (int v = 0; v < 256; ++v) {
                // The deviation of entry v from the identity mapping. An identity table gives max
                // 0 and mean 0.0 on each row.
                const long long d = std::llabs(static_cast<long long>(lut.data()[256 * c + v]) - v);
                max = d > max ? d : max;
                sum += d;
            }
            // Example: a row t[v]=min(v+2,255) deviates by 2 for v≤253, 1 at 254 and 0 at 255. The
            // sum is 509, so max is 2 and the mean prints as 2.0.
            const double mean = static_cast<double>(sum) / 256.0;
            // Rows 0, 1 and 2 are labelled R, G and B by indexing the literal.
            items.append(py::str("{} max {} mean {:.1f}").format(std::string(1, "RGB"[c]), max, mean));
        }
        return py::str("per-channel LUT (model->driver), deviation from identity: {}")
            .format(py::str("/").attr("join")(items));
    }
    F32 gain = triple(cc.gain, "gain"), bias = triple(cc.bias, "bias");
    // Each element in its own printed form (1.05, not a NumPy scalar's repr).
    auto listed = [](const F32& a) {
        py::list items;
        for (py::handle v : a) items.append(py::str(v));
        return py::str("[{}]").format(py::str(", ").attr("join")(items));
    };
    return py::str("per-channel gain={} bias={}").format(listed(gain), listed(bias));
}

// None passes straight through as None; serve puts this result in the READY line's "color" field.
py::object colorDescriptor(const py::object& obj) {
    if (obj.is_none()) return py::none();
    // The cast raises a Python error for an object that is not a ColorCorrect.
    const ColorCorrect& cc = obj.cast<const ColorCorrect&>();
    std::string payload;
    if (isLut(cc)) {
        U8 lut = lutOf(cc);
        // 768 = 3 × 256. lutOf has already guaranteed a contiguous (3, 256) uint8 table, so the
        // whole table is hashed.
        payload.assign(reinterpret_cast<const char*>(lut.data()), 768);
    } else {
        F32 gain = triple(cc.gain, "gain"), bias = triple(cc.bias, "bias");
        // 12 bytes = three float32 values. The 24-byte payload is gain then bias, as raw float32
        // bytes in the machine's order.
        payload.assign(reinterpret_cast<const char*>(gain.data()), 12);
        payload.append(reinterpret_cast<const char*>(bias.data()), 12);
    }
    py::dict d;
    d["kind"] = cc.kind;
    // Equal tables, or equal gain and bias bytes, give the same digest. The kind travels beside
    // it, since the two payload layouts differ in length.
    d["sha256"] = zo::sha256Hex(payload.data(), payload.size());
    return std::move(d);
}

bool colorEnabled() {
    // An unset variable gives "", which is not in the off list, so correction is on by default.
    py::object v = py::module_::import("os").attr("environ").attr("get")("TAMBERLINE2_COLOR_CORRECT", "");
    // Trimmed and lowercased before comparison, so " OFF " disables correction while "2" or "yes"
    // leaves it on.
    const std::string s = py::str(py::str(v).attr("strip")().attr("lower")()).cast<std::string>();
    return !(s == "0" || s == "false" || s == "no" || s == "off");
}

// Same (object, message) shape as a success, with None in the object slot.
py::tuple refuse(const py::str& reason) { return py::make_tuple(py::none(), reason); }

bool isConversionError(py::error_already_set& e) {
    // A failed NumPy conversion appears as either ValueError or TypeError, depending on the input.
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
}

// "lut" as a uint8 table. Entries outside 0..255 (which NumPy would wrap or
// raise OverflowError for, by release) and non-finite entries are refused as
// not a uint8 array.
py::object lutArray(const py::object& value) {
    // Converting to float64 first lets out-of-range and non-finite entries be found before any
    // uint8 conversion. The bounds are open, -1 < x < 256, so -0.5 and 255.5 pass this test.
    py::object wide = np().attr("asarray")(value, py::arg("dtype") = np().attr("float64"));
    py::object bad = np().attr("logical_not")(np().attr("isfinite")(wide));
    bad = np().attr("logical_or")(bad, np().attr("less_equal")(wide, -1.0));
    bad = np().attr("logical_or")(bad, np().attr("greater_equal")(wide, 256.0));
    if (np().attr("any")(bad).cast<bool>()) {
        // Raised as a Python ValueError so that parseColorCorrect's isConversionError catches it
        // and reports this text.
        PyErr_SetString(PyExc_ValueError, "an entry lies outside 0..255");
        throw py::error_already_set();
    }
    // Converted from the original value, not from wide.
    return np().attr("asarray")(value, py::arg("dtype") = np().attr("uint8"));
}

py::tuple parseColorCorrect(const py::object& raw, const py::str& source) {
    const py::str member("color.json");
    // from names the origin in success messages: the given source, or "color.json" when source is
    // empty.
    const py::str from = py::len(source) ? source : member;
    // None stands for an absent member; it is refused, never replaced by a default.
    if (raw.is_none()) return refuse(py::str("this container carries no {}").format(member));
    py::object obj;
    // A Mapping is used as it is, without JSON. Bytes and bytearray are decoded as strict UTF-8,
    // and a str goes straight to json.loads.
    if (py::isinstance(raw, py::module_::import("collections.abc").attr("Mapping"))) {
        obj = raw;
    } else {
        try {
            py::object text = raw;
            if (py::isinstance<py::bytes>(raw) || py::isinstance(raw, py::module_::import("builtins").attr("bytearray")))
                text = raw.attr("decode")("utf-8", "strict");
            obj = py::module_::import("json").attr("loads")(text);
        } catch (py::error_already_set& e) {
            // RecursionError: nesting deeper than the parser follows.
            if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(py::module_::import("json").attr("JSONDecodeError").ptr()) &&
                !e.matches(PyExc_RecursionError))
                throw;
            // Only decode, JSON-syntax and recursion failures become a refusal; every other error
            // propagates.
            return refuse(py::str("{} is present but is not parsable json ({}) \u2014 refusing to invent an identity LUT")
                              .format(member, e.value()));
        }
        // Valid JSON that is not an object is refused, for example an array reports "got list".
        if (!py::isinstance<py::dict>(obj))
            return refuse(py::str("{} is present but is not a json object (got {})")
                              .format(member, py::type::of(obj).attr("__name__")));
    }
    // "lut" is checked first, so it wins when a mapping carries both a table and gain/bias.
    if (obj.contains("lut")) {
        py::object lut;
        try {
            lut = lutArray(obj["lut"]);
        } catch (py::error_already_set& e) {
            // OverflowError is also accepted for the table, besides the ValueError or TypeError of
            // a failed conversion.
            if (!isConversionError(e) && !e.matches(PyExc_OverflowError)) throw;
            return refuse(py::str("{}: 'lut' is not a uint8 array ({})").format(member, e.value()));
        }
        py::tuple shape = lut.attr("shape");
        // Compared as a whole tuple, so a transposed (256, 3) table or a flat 768-entry list is
        // refused.
        if (!shape.equal(py::make_tuple(3, 256)))
            return refuse(py::str("{}: 'lut' has shape {}, the contract is (3, 256) \u2014 refusing to apply a mis-shaped table")
                              .format(member, shape));
        // source is stored as given, even when empty; from is used only for the message.
        ColorCorrect cc{py::str("lut"), lut, py::none(), py::none(), source};
        return py::make_tuple(py::cast(std::move(cc)), py::str("per-channel LUT (model->driver) from {}").format(from));
    }
    // Both keys are required. A mapping with only one falls through to the keys refusal below.
    if (obj.contains("gain") && obj.contains("bias")) {
        py::object gain, bias;
        try {
            gain = np().attr("asarray")(obj["gain"], py::arg("dtype") = np().attr("float32"));
            bias = np().attr("asarray")(obj["bias"], py::arg("dtype") = np().attr("float32"));
        } catch (py::error_already_set& e) {
            if (!isConversionError(e)) throw;
            return refuse(py::str("{}: 'gain'/'bias' are not float arrays ({})").format(member, e.value()));
        }
        py::tuple gs = gain.attr("shape"), bs = bias.attr("shape");
        // The shapes must be exactly (3,). A scalar (shape ()) or a nested [[1,1,1]] (shape (1,
        // 3)) is refused.
        if (!gs.equal(py::make_tuple(3)) || !bs.equal(py::make_tuple(3)))
            return refuse(py::str("{}: gain{}/bias{}, the contract is (3,)/(3,)").format(member, gs, bs));
        ColorCorrect cc{py::str("gain_bias"), py::none(), gain, bias, source};
        return py::make_tuple(py::cast(std::move(cc)), py::str("per-channel gain/bias from {}").format(from));
    }
    py::object keys = py::module_::import("builtins").attr("sorted")(obj.attr("keys")());
    return refuse(py::str("{} is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: {})").format(member, keys));
}

}  // namespace

void registerColour(py::module_& m) {
    m.def("_color_enabled", &colorEnabled, "_color_enabled()\n\nWhether TAMBERLINE2_COLOR_CORRECT leaves colour correction on.");
    py::class_<ColorCorrect> cls(m, "ColorCorrect", "A per-channel colour correction (model->driver): a table or a gain and bias.");
    // kind is positional and the rest keyword-only. Nothing is validated here: checks happen only
    // in apply, describe and color_descriptor.
    cls.def(py::init([](py::object kind, py::object lut, py::object gain, py::object bias, py::object source) {
                return ColorCorrect{std::move(kind), std::move(lut), std::move(gain), std::move(bias), std::move(source)};
            }),
            py::arg("kind"), py::kw_only(), py::arg("lut") = py::none(), py::arg("gain") = py::none(),
            py::arg("bias") = py::none(), py::arg("source") = py::str(""))
        .def_readwrite("kind", &ColorCorrect::kind)
        .def_readwrite("lut", &ColorCorrect::lut)
        .def_readwrite("gain", &ColorCorrect::gain)
        .def_readwrite("bias", &ColorCorrect::bias)
        .def_readwrite("source", &ColorCorrect::source)
        .def("apply", &apply, py::arg("rgb"), "apply(rgb)\n\nA new corrected H x W x 3 uint8 frame.")
        .def("describe", &describe, "describe()\n\nOne line describing the correction.");
    cls.attr("__slots__") = py::make_tuple("kind", "lut", "gain", "bias", "source");
    m.def("color_descriptor", &colorDescriptor, py::arg("cc"),
          "color_descriptor(cc)\n\n{'kind', 'sha256'} of a correction, or None.");
    m.def("parse_color_correct", &parseColorCorrect, py::arg("raw"), py::arg("source") = py::str(""),
          "parse_color_correct(raw, source='')\n\n(ColorCorrect or None, reason).");
}

}  // namespace tflhost
