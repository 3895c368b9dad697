// The int8 model variant: served in place of the float combined model only
// when the bundle directory holds it, the switch leaves it on, the CPU has
// an int8 dot product, the manifest binds it to the float member it was cut
// from, the runtime is the one it was gated on, and its bytes hash to the
// declared digest. The first failing test decides, with a one-line reason.
#include <cstdio>
#include <memory>

#include "members.h"
#include "zo/graph/sha256.h"

namespace tflhost {
namespace {

// File name of the float combined member, also its key in members_sha256 and the only base_member
// a bound int8 block may name.
const char* const kCombined = "combined_litert.tflite";
// File name of the int8 member inside the bundle directory, and the key under which members_sha256
// declares its digest.
const char* const kQ8gd = "combined_litert_q8gd.tflite";

// `obj or {}` and obj.get(key), with AttributeError for a non-empty value
// that is no mapping, as the attribute lookup gives it.
py::object orEmpty(const py::object& obj) { return PyObject_IsTrue(obj.ptr()) ? obj : py::object(py::dict()); }
// Calls the object's own get method, so a truthy value that is no mapping, such as a list or
// string, raises AttributeError rather than reading as empty; selectQ8gd turns that error into a
// fallback.
py::object get(const py::object& obj, const char* key) { return obj.attr("get")(key); }

// At most the first 12 characters of str(v), for short digests in reasons; a shorter string comes
// back whole, and None gives "None".
py::str head12(const py::object& v) {
    py::str s = py::str(v);
    return py::str(s[py::slice(0, std::min<py::ssize_t>(12, static_cast<py::ssize_t>(py::len(s))), 1)]);
}

// Returns the first entry of the module's INT8_DOT_FLAGS, taken in that sequence's order, that
// appears on the first cpuinfo line starting with "flags", or None; a missing or unreadable file
// (any OSError) also gives None.
py::object int8DotIsa(const py::object& cpuinfo) {
    try {
        return withOpen(cpuinfo, "r", [](py::object& f) {
            for (py::handle line : f) {
                py::str l = py::reinterpret_borrow<py::str>(line);
                if (!l.attr("startswith")("flags").cast<bool>()) continue;
                // The text after the first colon, split on whitespace into a set; e.g. "flags :
                // fpu avx_vnni" gives {"fpu", "avx_vnni"}.
                py::object flags = builtin("set")(py::list(l.attr("split")(":", 1))[1].attr("split")());
                for (py::handle flag : self().attr("INT8_DOT_FLAGS"))
                    if (flags.contains(flag)) return py::reinterpret_borrow<py::object>(flag);
                // Only the first flags line is examined; later lines are never read.
                break;
            }
            return py::object(py::none());
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

// Checks in order: a members_sha256 entry and a dict litert_q8gd block both exist, the block
// repeats that digest, and the block names the combined member and its declared digest as its
// base. Returns (declared int8 digest, "bound") or (None, the first failing reason).
py::tuple q8gdBound(const py::object& manifest) {
    py::object m = orEmpty(manifest);
    py::object decl = orEmpty(get(m, "members_sha256"));
    py::object blk = get(m, "litert_q8gd");
    py::object want = get(decl, kQ8gd);
    if (!py::isinstance<py::dict>(blk) || !PyObject_IsTrue(want.ptr()))
        return py::make_tuple(py::none(), "the header does not bind it (no members_sha256 entry / litert_q8gd block)");
    if (!get(blk, "sha256").equal(want))
        return py::make_tuple(py::none(), "litert_q8gd.sha256 disagrees with members_sha256");
    py::object base = get(decl, kCombined);
    // A block whose base_sha256 differs from the combined member's declared digest is stale; the
    // reason quotes the first 12 characters of each.
    if (!get(blk, "base_member").equal(py::str(kCombined)) || !PyObject_IsTrue(base.ptr()) ||
        !get(blk, "base_sha256").equal(base))
        return py::make_tuple(py::none(), py::str("STALE: cut from {} {}, the header declares {}")
                                              .format(kCombined, head12(get(blk, "base_sha256")), head12(base)));
    return py::make_tuple(want, "bound");
}

// Asks importlib.metadata for the installed ai-edge-litert version. Any Exception, such as the
// package being absent, gives None, while errors that derive only from BaseException still
// propagate.
py::object litertRuntimeVersion() {
    try {
        return py::module_::import("importlib.metadata").attr("version")("ai-edge-litert");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Returns (ok, reason). A block with no gate, a gate that is not a dict, or an empty runtime
// passes. Otherwise the running version must be known and compare equal to the gated one, so two
// spellings of the same version count as different.
py::tuple q8gdRuntimeOk(const py::object& manifest, const py::object& running) {
    py::object blk = orEmpty(get(orEmpty(manifest), "litert_q8gd"));
    py::object gate = orEmpty(get(blk, "gate"));
    py::object version = py::isinstance<py::dict>(gate) ? get(gate, "runtime") : py::none();
    if (!PyObject_IsTrue(version.ptr())) return py::make_tuple(true, "gate runtime not recorded (published before 2026-10-05)");
    if (running.is_none())
        return py::make_tuple(false, py::str("gated on ai-edge-litert {}, this process's runtime is unreadable").format(version));
    if (!running.equal(version))
        return py::make_tuple(false, py::str("gated on ai-edge-litert {}, this process runs {} \u2014 re-gate it").format(version, running));
    return py::make_tuple(true, py::str("gated on this runtime (ai-edge-litert {})").format(running));
}

// SHA-256 of a file read in 4 MiB blocks, through Python's file object so
// read errors are the interpreter's own.
std::string fileSha256(const py::object& path) {
    zo::Sha256 h;
    withOpen(path, "rb", [&h](py::object& f) {
        for (;;) {
            py::bytes block = f.attr("read")(4194304);
            const std::string_view b = block;
            // The loop ends on the first empty read, which is end of file; the 0 only leaves the
            // lambda.
            if (b.empty()) return 0;
            h.update(b.data(), b.size());
        }
    });
    return h.hexDigest();
}

// Returns (path, reason) or (None, reason). A missing bundle directory or int8 file gives an empty
// reason, the off switch a plain note, and every later failure a FALLBACK line ending with the
// combined member being served.
py::tuple selectQ8gd(const py::object& bundle, const py::object& cpuinfo) {
    py::object m = self();
    const py::str log = m.attr("Q8GD_LOG");
    const py::str serving = py::str(" \u2014 serving {}").format(kCombined);
    auto fallback = [&](const py::object& why) {
        return py::make_tuple(py::none(), py::str("{} FALLBACK: {}{}").format(log, why, serving));
    };
    try {
        py::object path = py::module_::import("os").attr("path");
        if (!path.attr("isdir")(bundle).cast<bool>()) return py::make_tuple(py::none(), "");
        py::object p = path.attr("join")(bundle, kQ8gd);
        if (!path.attr("isfile")(p).cast<bool>()) return py::make_tuple(py::none(), "");
        // An unset or empty switch reads as "auto". The value is stripped and lower-cased, so "
        // OFF " turns the variant off, while any other value, unknown words included, leaves it
        // on.
        py::object env = py::module_::import("os").attr("environ").attr("get")(m.attr("Q8GD_ENV"), "");
        py::str mode = py::str(PyObject_IsTrue(env.ptr()) ? env : py::str("auto")).attr("strip")().attr("lower")();
        for (const char* off : {"0", "off", "false", "no"})
            if (mode.equal(py::str(off)))
                return py::make_tuple(py::none(), py::str("{} off ({}={}){}").format(log, m.attr("Q8GD_ENV"), mode, serving));
        // Helpers are looked up on the module at each call, so functions rebound there from Python
        // are the ones used.
        py::object isa = m.attr("int8_dot_isa")(cpuinfo);
        if (isa.is_none())
            return py::make_tuple(py::none(), py::str("{} FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; "
                                                      "int8 measured 0.88-0.93x on AVX2){}").format(log, serving));
        // The manifest is read through readRegularFile under kJsonLimit, then decoded as UTF-8 and
        // parsed; decode and parse errors are Python exceptions and end in the fallback below.
        py::object data = readRegularFile(path.attr("join")(bundle, "manifest.json"), kJsonLimit);
        py::object manifest = py::module_::import("json").attr("loads")(data.attr("decode")("utf-8"));
        py::tuple bound = m.attr("_q8gd_bound")(manifest);
        py::object want = bound[0];
        if (want.is_none()) return fallback(bound[1]);
        py::tuple rt = m.attr("_q8gd_runtime_ok")(manifest, m.attr("litert_runtime_version")());
        if (!rt[0].cast<bool>()) return fallback(rt[1]);
        // Hashing comes after every cheaper test because it reads the whole member; the hex text
        // is compared with the declared digest by Python equality.
        const py::str digest(fileSha256(p));
        if (!digest.equal(want))
            return py::make_tuple(py::none(), py::str("{} FALLBACK: bytes {} != declared {}{}")
                                                  .format(log, head12(digest), head12(want), serving));
        return py::make_tuple(p, py::str("{} SELECTED {} (int8 decoder; cpu {}; sha {} bound; {})")
                                     .format(log, kQ8gd, isa, head12(want), rt[1]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback(py::str("{}: {}").format(e.type().attr("__name__"), e.value()));
    } catch (const MemberRefused& e) {
        return fallback(py::str("OSError: {}").format(e.what()));
    }
}

}  // namespace

// Exposes the five helpers on the module; both cpuinfo parameters default to "/proc/cpuinfo".
void registerVariant(py::module_& m) {
    m.def("int8_dot_isa", &int8DotIsa, py::arg("cpuinfo") = "/proc/cpuinfo",
          "int8_dot_isa(cpuinfo='/proc/cpuinfo')\n\nThe first int8 dot-product flag the CPU reports, or None.");
    m.def("_q8gd_bound", &q8gdBound, py::arg("manifest"),
          "_q8gd_bound(manifest)\n\n(digest, 'bound') when the manifest binds the int8 member to its base, else (None, reason).");
    m.def("litert_runtime_version", &litertRuntimeVersion,
          "litert_runtime_version()\n\nThe installed ai-edge-litert version, or None.");
    m.def("_q8gd_runtime_ok", &q8gdRuntimeOk, py::arg("manifest"), py::arg("running"),
          "_q8gd_runtime_ok(manifest, running)\n\n(ok, reason) of the int8 member's runtime gate.");
    m.def("_select_q8gd", &selectQ8gd, py::arg("bundle"), py::arg("cpuinfo") = "/proc/cpuinfo",
          "_select_q8gd(bundle, cpuinfo='/proc/cpuinfo')\n\n(int8 member path or None, reason).");
}

}  // namespace tflhost
