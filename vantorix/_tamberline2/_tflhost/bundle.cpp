// Bundle loading: the canon latent and the model files of one of the two
// renderer shapes (the combined model, possibly its int8 variant; or the
// identity model paired with the shared encoder it was cut against, found
// and checked through the shared_enc_dep module). Every refusal writes one
// "FATAL: " line and ends the process with status 3.
#include <pybind11/numpy.h>

#include "members.h"

namespace tflhost {
namespace {

// The combined renderer's member name; loadBundle also uses it to set the contract names apart
// from unexpected .tflite members.
const char* const kCombined = "combined_litert.tflite";

bool isFile(const py::object& p) { return osPath().attr("isfile")(p).cast<bool>(); }
bool isDir(const py::object& p) { return osPath().attr("isdir")(p).cast<bool>(); }
bool truthy(const py::handle& v) { return PyObject_IsTrue(v.ptr()) == 1; }

// A single-name lookup through locateMember; empty when the bundle has no such member.
std::optional<Member> locate(const py::object& bundle, const char* name) {
    return locateMember(bundle, py::make_tuple(name));
}

// The bundle's manifest.json parsed, or None when it has none.
py::object manifestOf(const py::object& bundle) {
    const auto m = locate(bundle, "manifest.json");
    if (!m) return py::none();
    // Reads the member through readMember capped at kJsonLimit, decodes it as UTF-8 and parses it
    // with json.loads; any failure propagates to the caller.
    return py::module_::import("json").attr("loads")(readMember(*m, kJsonLimit).attr("decode")("utf-8"));
}

// Returns None when _SED is absent, the manifest is absent, or reading it or asking the policy
// fails with an Exception or MemberRefused; other Python exceptions such as SystemExit still
// propagate. A None therefore covers both "declares nothing" and "cannot be read", and
// unreadableDeclaration tells the two apart.
py::object declaredBaseSha(const py::object& bundle) {
    py::object sed = self().attr("_SED");
    if (sed.is_none()) return py::none();
    try {
        py::object manifest = manifestOf(bundle);
        if (manifest.is_none()) return py::none();
        return sed.attr("base_sha256_of")(manifest.attr("get")("dependencies"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    } catch (const MemberRefused&) {
        return py::none();
    }
}

// Why the bundle's manifest cannot say which base it declares ("" when it is
// missing, readable, or declares nothing): a present manifest that is no
// UTF-8, no JSON, not an object, or whose declaration the policy module
// cannot read must not pass for "no base declared".
py::object unreadableDeclaration(const py::object& bundle) {
    try {
        py::object manifest = manifestOf(bundle);
        if (manifest.is_none()) return py::str("");
        // A manifest such as [1, 2] yields "the manifest is a JSON list, not an object".
        if (!py::isinstance<py::dict>(manifest))
            return py::str("the manifest is a JSON {}, not an object").format(py::type::of(manifest).attr("__name__"));
        // Calls the policy again only to see whether it raises; the result itself is not needed.
        self().attr("_SED").attr("base_sha256_of")(manifest.attr("get")("dependencies"));
        return py::str("");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("{}: {}").format(e.type().attr("__name__"), e.value());
    } catch (const MemberRefused& e) {
        return py::str(e.what());
    }
}

// Tries sources in a fixed order and returns the first accepted: the content store, the bundle's
// own copy, then the engine argument, three environment variables and each folder under
// ~/.vantorix/engines. Each rejected candidate adds a reason to checked, and those reasons become
// the second element when nothing is found.
py::tuple resolveSharedEnc(const py::object& bundle, const py::object& engine, const py::object& wantSha) {
    py::object m = self();
    py::object sed = m.attr("_SED");
    py::list checked;
    auto ok = [&](const py::object& p, const py::object& how) {
        // With no wanted digest every candidate is accepted without hashing; otherwise verify_base
        // must confirm it.
        if (wantSha.is_none()) return true;
        if (truthy(sed.attr("verify_base")(p, wantSha))) return true;
        checked.append(py::str("{} ({}): sha mismatch").format(p, how));
        return false;
    };
    // 1. The content store, trusted by name.
    if (py::isinstance<py::str>(wantSha) && truthy(wantSha)) {
        py::object dirs = sed.attr("dependency_store_dirs")();
        for (py::handle p : sed.attr("store_candidates")(wantSha, dirs))
            if (isFile(py::reinterpret_borrow<py::object>(p)))
                return py::make_tuple(py::str(p), py::str("name-trusted content store {}").format(p));
    }
    // A copy inside a bundle or container, staged; one that may not be read
    // is passed over with its reason.
    auto staged = [&](const py::object& holder) -> py::object {
        try {
            const auto got = locate(holder, "shared-enc.tflite");
            return got ? py::object(stageMember(holder, *got)) : py::none();
        } catch (const MemberRefused& e) {
            checked.append(py::str("{}: {}").format(holder, e.what()));
            return py::none();
        }
    };
    // 2. The bundle's own copy.
    if (py::object p = staged(bundle); !p.is_none()) {
        if (ok(p, py::str("co-located in the bundle"))) return py::make_tuple(p, py::str("co-located in {}").format(bundle));
    }
    // 3. The engine location, the environment, the default engines folder.
    py::list cands;
    // An empty engine argument or an empty variable adds no candidate.
    if (truthy(engine)) cands.append(engine);
    py::object environ = py::module_::import("os").attr("environ");
    for (const char* var : {"TAMBERLINE2_SHARED_ENC", "TAMBERLINE2_ENGINE_DIR", "TAMBERLINE2_ANE_ENGINE"}) {
        py::object v = environ.attr("get")(var, "");
        if (truthy(v)) cands.append(v);
    }
    py::object engines = osPath().attr("expanduser")("~/.vantorix/engines");
    if (isDir(engines))
        for (py::handle entry : builtin("sorted")(py::module_::import("os").attr("listdir")(engines))) {
            py::object f = osPath().attr("join")(engines, entry, "shared-enc.tflite");
            if (isFile(f)) cands.append(f);
        }
    for (py::handle ch : cands) {
        py::object c = py::reinterpret_borrow<py::object>(ch);
        if (!truthy(c)) continue;
        // A directory is searched for shared-enc.tflite, and a file named exactly
        // shared-enc.tflite is used as is. Any other regular file is treated as a container whose
        // member gets staged.
        if (isDir(c)) {
            py::object f = osPath().attr("join")(c, "shared-enc.tflite");
            if (isFile(f) && ok(f, py::str("engine dir"))) return py::make_tuple(f, py::str("engine dir {}").format(c));
        } else if (isFile(c) && osPath().attr("basename")(c).equal(py::str("shared-enc.tflite"))) {
            if (ok(c, py::str("explicit file"))) return py::make_tuple(c, py::str("explicit file {}").format(c));
        } else if (isFile(c)) {
            py::object p = staged(c);
            if (p.is_none()) continue;
            py::str how = py::str("container {}").format(c);
            if (ok(p, how)) return py::make_tuple(p, how);
        }
    }
    // For example, one mismatching engine folder gives "<path> (engine dir): sha mismatch".
    return py::make_tuple(py::none(), py::len(checked) ? py::str("; ").attr("join")(checked) : py::str("no candidate found"));
}

// sys.exit raises SystemExit, which surfaces here as py::error_already_set and unwinds to Python
// carrying status 3, so refuse never returns.
[[noreturn]] void refuse(const py::str& line) {
    elogItems(py::make_tuple(line));
    py::module_::import("sys").attr("exit")(3);
    throw std::logic_error("sys.exit returned");  // not reached: sys.exit raises SystemExit
}

// Runs body(); a member the readers refuse refuses the bundle.
template <class F>
auto orRefuse(F&& body) {
    // The return type is that of body, so member lookups, bytes and staged paths all pass through;
    // because refuse never returns, the catch needs no value.
    try {
        return body();
    } catch (const MemberRefused& e) {
        refuse(py::str("FATAL: {}").format(e.what()));
    }
}

py::tuple loadBundle(const py::object& bundle, const py::object& engine) {
    py::object m = self();
    py::object np = py::module_::import("numpy");
    const py::str b = py::str(bundle);
    // 0. A path that names nothing readable says so (a FIFO or device is
    // never opened for reading).
    if (!osPath().attr("exists")(bundle).cast<bool>()) refuse(py::str("FATAL: {} does not exist").format(b));
    // Existence and kind are checked before any member lookup.
    if (!isDir(bundle) && !isFile(bundle))
        refuse(py::str("FATAL: {} is neither a directory nor a regular file (a FIFO, device or socket is never read)").format(b));
    // 1-2. The canon latent: a private float32 copy of exactly LC x PLANE
    // values; its declared size is checked before anything is read.
    const auto canon = orRefuse([&] { return locateMember(bundle, py::make_tuple("canon.bin", "canon.f32")); });
    if (!canon) refuse(py::str("FATAL: no canon.bin in {} (per-identity canon latent required)").format(b));
    // With LC = 16 and PLANE = 4680, for example, the member must be exactly 299,520 bytes (74,880
    // floats); a size that is not a multiple of 4 raises ValueError instead of refusing.
    const uint64_t expected = m.attr("LC").cast<uint64_t>() * m.attr("PLANE").cast<uint64_t>();
    if (canon->size % 4 != 0) throw py::value_error("buffer size must be a multiple of element size");
    if (canon->size / 4 != expected)
        refuse(py::str("FATAL: canon.bin has {} floats, expected {}").format(canon->size / 4, expected));
    // The read is capped at the size just checked.
    py::bytes canonBytes = orRefuse([&] { return readMember(*canon, 4 * expected); });
    // frombuffer over bytes gives a read-only view; copy makes the array private and writable.
    py::object canonArr = np.attr("frombuffer")(canonBytes, np.attr("float32")).attr("copy")();
    // 3. The combined renderer, or its int8 variant.
    const auto comb = orRefuse([&] { return locate(bundle, kCombined); });
    if (comb) {
        // _select_q8gd returns (path or None, message). A non-empty message is logged whether or
        // not the int8 variant is picked, and a returned path is used instead of the plain
        // combined member.
        py::tuple q8 = m.attr("_select_q8gd")(bundle);
        if (truthy(q8[1])) elogItems(py::make_tuple(q8[1]));
        if (!q8[0].is_none())
            return py::make_tuple(py::list(py::make_tuple(q8[0])), osPath().attr("basename")(q8[0]), canonArr);
        py::object staged = orRefuse([&] { return stageMember(bundle, *comb); });
        return py::make_tuple(py::list(py::make_tuple(staged)), comb->wanted, canonArr);
    }
    // 4-5. Neither shape.
    const auto ident = orRefuse([&] { return locate(bundle, "identity.tflite"); });
    if (!ident) {
        py::list odd;
        // .tflite names other than the three contract names are collected and sorted so the
        // message is stable; when there are none, the refusal says no renderer member was found at
        // all.
        for (py::handle name : m.attr("_listing")(bundle)) {
            py::str n = py::reinterpret_borrow<py::str>(name);
            if (!n.attr("endswith")(".tflite").cast<bool>()) continue;
            if (n.equal(py::str(kCombined)) || n.equal(py::str("identity.tflite")) || n.equal(py::str("shared-enc.tflite")))
                continue;
            odd.append(n);
        }
        odd = builtin("sorted")(odd);
        if (py::len(odd))
            refuse(py::str("FATAL: {} carries UNEXPECTED tflite member(s) {} and none of the contract renderers. tamberline-2 "
                           "names exactly two renderer shapes: {}, OR identity.tflite + an engine shared-enc.tflite. Other "
                           ".tflite names are not loaded: re-pack the member under its contract name.")
                       .format(b, py::repr(odd), kCombined));
        refuse(py::str("FATAL: no LiteRT tflite member in {} (expected {}, OR identity.tflite + an engine shared-enc.tflite; "
                       "convert-on-first-run from onnx/ckpt is not wired in v1)").format(b, kCombined));
    }
    // 6. The two-artifact split.
    py::object sed = m.attr("_SED");
    if (sed.is_none())
        refuse(py::str("FATAL: {} is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy) "
                       "\u2014 searched the repo tools/ dir and this host's own directory ({}). Without it the base pairing "
                       "cannot be verified, and an unverified pairing renders a different face with no error. Vendor "
                       "tools/shared_enc_dep beside this host in the engine artifact. (The combined-member path does not need "
                       "it and is unaffected.)").format(b, m.attr("_SED_WHY")));
    // Called through the module attributes, so the functions registered below are the ones used.
    py::object want = m.attr("_declared_base_sha")(bundle);
    // None can also mean a manifest exists but cannot be read; such a split is refused rather than
    // treated as undeclared.
    if (want.is_none()) {
        py::str why = unreadableDeclaration(bundle);
        if (py::len(why))
            refuse(py::str("FATAL: {} has an unreadable base declaration ({}) — refusing to pair shared-enc.tflite unverified")
                       .format(b, why));
    }
    const bool colocated = orRefuse([&] { return locate(bundle, "shared-enc.tflite").has_value(); });
    // Without a declared digest, a split is accepted only when the bundle carries its own
    // shared-enc.tflite. Resolution then runs with want None, so no candidate is hashed.
    if (want.is_none() && !colocated)
        refuse(py::str("FATAL: {} carries identity.tflite (the two-artifact split's DELTA half) and declares no {} base in its "
                       "manifest dependencies[], and carries no shared-enc.tflite of its own. There is no way to tell which "
                       "shared-enc.tflite it was cut against, and the wrong one renders a DIFFERENT FACE with no error "
                       "(measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container with "
                       "tools/imx_from_bundle, which stamps the base content address.")
                   .format(b, py::repr(sed.attr("SHARED_ENC_ID"))));
    py::tuple res = m.attr("_resolve_shared_enc")(bundle, engine, want);
    py::object encPath = res[0], how = res[1];
    // A non-string or empty want counts as undeclared for the messages and logs below.
    const bool declared = py::isinstance<py::str>(want) && truthy(want);
    if (encPath.is_none()) {
        if (declared) {
            py::str w = py::str(want);
            // The store layout shown uses the digest's first two characters as a folder: a digest
            // starting "ab" appears as <store>/ab/<digest>.
            refuse(py::str("FATAL: {} was cut against shared-enc.tflite sha256={} and that base is NOT on this machine. "
                           "Resolution: {}. Put it in the content store (${{VANTORIX_DEPS_DIR}} or ~/.vantorix/deps, as "
                           "<store>/{} or <store>/{}/{}), or pass --engine <dir|.engine> holding exactly that base. A base with "
                           "the right NAME and the wrong CONTENT is refused here on purpose.")
                       .format(b, w, how, w, w[py::slice(0, 2, 1)], w));
        }
        refuse(py::str("FATAL: {} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. "
                       "Provide it via --engine <dir|.engine>, TAMBERLINE2_SHARED_ENC=<file>, or install the linux engine "
                       "(`vantorix engine install linux`) into ~/.vantorix/engines/.").format(b));
    }
    // The identity member is staged only after the encoder resolves, so any refusal above stages
    // nothing for it.
    py::object idPath = orRefuse([&] { return stageMember(bundle, *ident); });
    if (declared) {
        py::str w = py::str(want);
        // At most the first 12 characters are shown; a shorter digest is shown whole.
        py::str sha12 = py::str(w[py::slice(0, std::min<py::ssize_t>(12, static_cast<py::ssize_t>(py::len(w))), 1)]);
        // The prefix of how, set in resolveSharedEnc, marks content-store hits, whose bytes were
        // not hashed, apart from verified ones.
        if (py::str(how).attr("startswith")("name-trusted").cast<bool>())
            elogItems(py::make_tuple(py::str("two-artifact split: base sha256={}\u2026 resolved by CONTENT ADDRESS (name-trusted, "
                                             "NOT re-hashed, per dependency_resolver) via {}").format(sha12, how)));
        else
            elogItems(py::make_tuple(py::str("two-artifact split: base sha256={}\u2026 VERIFIED (bytes hashed) via {}").format(sha12, how)));
    } else {
        elogItems(py::make_tuple(py::str("two-artifact split: base UNVERIFIED (artifact declares no {} dependency; using the "
                                         "bundle's own copy) \u2014 re-emit with tools/imx_from_bundle to bind it")
                                     .format(py::repr(sed.attr("SHARED_ENC_ID")))));
    }
    elogItems(py::make_tuple(py::str("two-artifact split: enc={} + id={}").format(encPath, idPath)));
    // The encoder path comes first; LitertChain takes each signature from the first model that
    // offers it.
    return py::make_tuple(py::list(py::make_tuple(encPath, idPath)), "shared-enc.tflite+identity.tflite", canonArr);
}

}  // namespace

// Registers the three entry points; load_bundle's refusals leave through SystemExit instead of
// returning.
void registerBundle(py::module_& m) {
    m.def("_declared_base_sha", &declaredBaseSha, py::arg("bundle"),
          "_declared_base_sha(bundle)\n\nThe shared-encoder base digest the bundle's manifest declares, or None.");
    m.def("_resolve_shared_enc", &resolveSharedEnc, py::arg("bundle"), py::arg("engine"), py::arg("want_sha") = py::none(),
          "_resolve_shared_enc(bundle, engine, want_sha=None)\n\n(path or None, how it was found or why not).");
    m.def("load_bundle", &loadBundle, py::arg("bundle"), py::arg("engine") = py::none(),
          "load_bundle(bundle, engine=None)\n\n(model paths, model name, canon latent); refusals exit with status 3.");
}

}  // namespace tflhost
