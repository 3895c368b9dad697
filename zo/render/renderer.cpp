/*
 * Loads a bundle's director network into ONNX Runtime and runs it on batches of frames. load
 * checks the lip template and the compose v2 structure, then calls openDirector, which builds the
 * session options and calls rewriteDirector to read the member, splice compose v2 and apply the
 * graph rewrites before a session is created. load then sizes the host buffers and binds them once
 * through an IoBinding, and each render refills those buffers from the identity and the caller's
 * keypoints before running the bound session. When the source cone is hoisted, a second session
 * writes a boundary tensor per source frame into a two-slot ring. The calling thread and one
 * worker share that ring under coneMutex, and render predicts the next source index so the worker
 * can prefetch it.
 */
#include "zo/render/renderer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "zo/bundle/cursor.h"
#include "zo/bundle/half.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/graph/blend_gemm.h"
#include "zo/graph/compose_v2.h"
#include "zo/graph/cone_hoist.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"
#include "zo/render/custom_ops.h"
#include "zo/render/int8_conv.h"
#include "zo/render/lip_map.h"
#include "zo/render/log.h"
#include "zo/render/warp_director.h"
#include "zo/zo.h"

namespace zo {

namespace {

// Keypoint rows every director keypoint input must declare; any other declared positive row count
// is refused at load.
constexpr int32_t kKpRows = 21;
// Floats per frame in each keypoint buffer: 21 rows times 3 coordinates.
constexpr uint64_t kKpFloats = 63;
// Floats per frame of the pooled input: 64 x 32 x 32, matching the shape bound at load.
constexpr uint64_t kPooledFloats = 65536;
// Floats per frame of fs_red: 64 x 64 x 64, matching the shape bound at load.
constexpr uint64_t kFsRedFloats = 262144;

// Null-safe string equality, so an unset variable never matches.
bool isExactly(const char* v, const char* text) { return v && std::strcmp(v, text) == 0; }
// A variable "begins with" c when its first character is c (an empty value
// begins with nothing).
bool beginsWith(const char* v, char c) { return v && v[0] == c; }
// Set, non-empty and not beginning with "0".
bool switchedOn(const char* v) { return v && v[0] != '\0' && v[0] != '0'; }

// Bundle member file for a model key; for example, key "a" gives "model_a.onnx".
std::string memberName(const std::string& modelKey) { return "model_" + modelKey + ".onnx"; }

// The member whole, as the rewrites read it ("Renderer: cannot open",
// "Renderer: short read on").
Bytes readMember(const std::string& path) {
    // The size comes from seeking to the end. If the seek or the tell fails, size stays at or
    // below 0 and an empty Bytes is returned instead of an error, which rewriteDirector then
    // refuses as unreadable.
    FILE* f = zo_win_fopen_u8(path.c_str(), "rb");
    if (!f) throw std::runtime_error("Renderer: cannot open " + path);
    Bytes bytes;
    long size = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size > 0) {
        bytes.resize(size_t(size));
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        // A short read closes the file and throws, so a truncated member is never handed on as a
        // graph.
        if (got != bytes.size()) {
            std::fclose(f);
            throw std::runtime_error("Renderer: short read on " + path);
        }
    }
    std::fclose(f);
    return bytes;
}

// The input's declared shape; ORT reports a dynamic dimension as a negative value, which the
// callers skip or refuse.
std::vector<int64_t> inputShape(const Ort::Session& s, size_t i) {
    return s.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<std::string> inputNames(const Ort::Session& s) {
    std::vector<std::string> names;
    Ort::AllocatorWithDefaultOptions alloc;
    // Copies each name out of ORT's allocated string before that string is freed at the end of the
    // statement.
    for (size_t i = 0; i < s.GetInputCount(); ++i) names.emplace_back(s.GetInputNameAllocated(i, alloc).get());
    return names;
}

// Milliseconds on the steady clock, used only as differences around Session::Run.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- record and shared helpers ----------------------------------------------

Renderer::Renderer() {
    // Logging drops to errors only when the quiet variable is exactly "1" and the debug variable
    // is not exactly "1"; any other combination keeps warnings.
    const bool quiet = isExactly(zo_win_getenv_u8("VANTORIX_ENGINE_QUIET"), "1") &&
                       !isExactly(zo_win_getenv_u8("VANTORIX_DEBUG"), "1");
    env = Ort::Env(quiet ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING, "zo");
    // These defaults are replaced by openDirector on every open.
    sessionOptions = Ort::SessionOptions();
    runOptions = Ort::RunOptions();
}

std::string directorMemberPath(const Manifest& manifest, const std::string& variant) {
    // Refuses any key that holds a path separator or "..", so the path built from it is always a
    // plain file name inside bundleDir; load calls this first for the same check.
    if (variant.find('/') != std::string::npos || variant.find('\\') != std::string::npos ||
        variant.find("..") != std::string::npos)
        throw std::runtime_error("Renderer: model key '" + variant +
                                 "' would name a director outside the bundle (it holds \"/\", \"\\\" or \"..\") "
                                 "— refusing");
    return bundleMemberPath(manifest.bundleDir, memberName(variant));
}

std::string coremlCacheDir(const std::string& dir) {
    // The cache directory is keyed by the ORT version string, so each runtime version gets its own
    // compiled-model cache; an empty version string becomes "unknown".
    std::string version = Ort::GetVersionString();
    if (version.empty()) version = "unknown";
    return dir + "/.coreml_cache/ort" + version;
}

void refuseLegacyCompose(const Manifest& manifest, const std::string& modelKey, const std::string& reason) {
    // Without an agent code, the bundle directory names the avatar and the pull command shows a
    // placeholder.
    const std::string identity = manifest.agent.empty() ? manifest.bundleDir : manifest.agent;
    const std::string agentCode = manifest.agent.empty() ? "<agent code>" : manifest.agent;
    const std::string message =
        "LEGACY COMPOSE REFUSED for identity '" + identity + "' (" + modelKey + "): " + reason +
        ". This avatar file was published before compose v2 (the mouth-corner fix) and this engine renders "
        "compose v2 only. Get the avatar's current file: an SDK that downloads by agent code refreshes it by "
        "itself; a file you keep must be downloaded again (`vantorix pull " +
        agentCode + " --force`, or \"Download model\" on the agent's page in the vantorix studio at "
                    "https://studio.vantorix.dev).";
    // Always prints and then throws, so no caller continues past a refusal.
    std::fprintf(stderr, "[zo] ERROR: %s\n", message.c_str());
    throw std::runtime_error("Renderer: " + message);
}

// Maps the unit suffix of an ep such as "coreml:ane" to CoreML's MLComputeUnits value; "all", an
// empty suffix or any unknown text selects ALL.
const char* coremlComputeUnits(const std::string& unitText) {
    if (unitText == "cpu") return "CPUOnly";
    if (unitText == "gpu") return "CPUAndGPU";
    if (unitText == "ane") return "CPUAndNeuralEngine";
    return "ALL";
}

// Guesses the source index the next render will ask for, so the cone worker can prefetch it. The
// walk keeps the last index and a step of ±1, and a jump other than ±1 leaves the old step in
// place. After a move from nt-1 to 0 the walk is treated as cyclic and the guess wraps modulo nt.
// Otherwise the guess bounces off the ends: with nt 5 and step +1, si 3 gives 4 and si 4 gives
// nt-2 = 3.
int32_t predictNextSourceIndex(SiWalk& walk, int32_t si, int32_t nt) {
    const int32_t prev = walk.lastSi;
    walk.lastSi = si;
    if (nt < 2) return si;
    // The first call has no previous index (lastSi < 0), so it cannot update the step.
    bool step = prev >= 0;
    if (si == 0 && prev == nt - 1) {
        walk.wrapped = true;
        step = true;
    }
    if (step) {
        const int32_t delta = si - prev;
        if (delta == 1 || delta == -1) walk.step = delta;
    }
    // Adding nt before the second modulo keeps a step of -1 from 0 non-negative: ((0-1)%5+5)%5 =
    // 4.
    if (walk.wrapped) return ((si + walk.step) % nt + nt) % nt;
    int32_t m = si + walk.step < nt ? si + walk.step : nt - 2;
    // Stepping -1 from 0 without wrapping gives -1, which becomes 1 so the guess bounces off the
    // start.
    if (m < 0) m = 1;
    // Clamps the guess to the last index; with nt 2 and step +1 from si 1, m = nt-2 = 0 stays 0.
    return m < nt - 1 ? m : nt - 1;
}

// ---- load-time rewrites -----------------------------------------------------

bool Renderer::rewriteDirector(const Manifest& manifest, const std::string& modelKey, bool coreml,
                               const std::string& unitText, bool gsRewriteOff, Bytes& bytes) {
    // Runs every load-time rewrite on the director member in a fixed order and leaves the result
    // in bytes. The compose v2 splice is required and any failure refuses the load; the warp node
    // and warp fuse are optional; the GridSample, blend and head-cubic rewrites come next, and the
    // source-cone hoist comes last. Returns true only when the hoist succeeded, and in that case
    // session already holds the per-frame graph.
    FILE* log = logStream();
    const std::string path = directorMemberPath(manifest, modelKey);
    // Only a note is printed here: gsRewriteOff, set by openDirector from ZO_GS_REWRITE, is what
    // actually skips the rewrite below.
    if (!coreml && !beginsWith(zo_win_getenv_u8("ZO_GS_FAST"), '0') &&
        beginsWith(zo_win_getenv_u8("ZO_GS_REWRITE"), '0'))
        std::fprintf(log,
                     "[zo] ZO_GS_REWRITE=0: load-time std GridSample -> com.vantorix::GridSampleFast rewrite "
                     "DISABLED (%s); the custom op is still registered, so a baked bundle loads and runs its baked "
                     "kernel. A standard bundle now runs ORT's own GridSample.\n",
                     modelKey.c_str());
    bytes = readMember(path);
    // An empty member, whether zero length or of unknown size, is refused as a legacy bundle.
    if (bytes.empty()) refuseLegacyCompose(manifest, modelKey, "the director graph could not be read for the compose v2 splice");

    // Compose v2 splice (required).
    const std::string member = memberName(modelKey);
    Bytes structure;
    std::string sourceSha, error, structureSha;
    // A negative result is a read error and 0 means the template has no structure for this member.
    // The returned source and structure hashes are passed into the splice below.
    const int found = readComposeV2Structure(manifest.lipTemplateText, member, structure, sourceSha, error,
                                             &structureSha);
    if (found == 0)
        refuseLegacyCompose(manifest, modelKey,
                            "its lip_template.v1.json carries no compose_v2 structure for " + member +
                                " (a bundle published before compose v2)");
    if (found < 0)
        refuseLegacyCompose(manifest, modelKey,
                            "compose v2 did not splice: " + (error.empty() ? std::string("no reason given") : error));
    int32_t canvas = 0, firstDim = 0;
    error.clear();
    if (!spliceComposeV2(bytes, structure, error, sourceSha, &canvas, &firstDim, structureSha))
        refuseLegacyCompose(manifest, modelKey,
                            "compose v2 did not splice: " + (error.empty() ? std::string("no reason given") : error));
    // The splice reports the canvas size of its lip_delivery input. It must equal the manifest
    // crop, because lipMap rasterises the mask at that crop.
    if (canvas != manifest.crop)
        throw std::runtime_error("Renderer: the compose v2 graph's lip_delivery canvas is " + std::to_string(canvas) +
                                 " and this bundle's manifest declares crop " + std::to_string(manifest.crop) +
                                 " — refusing to feed a lip contour rasterised on the wrong canvas");

    // Warp node and warp fuse.
    bool warpNodeFired = false;
    // The warp node needs ZO_WARP_NODE switched on and is never tried under CoreML; a rewrite that
    // removes nothing leaves bytes unchanged.
    if (switchedOn(zo_win_getenv_u8("ZO_WARP_NODE")) && !coreml) {
        std::string reason;
        const uint64_t removed = rewriteWarpNode(bytes, reason);
        if (removed == 0) {
            std::fprintf(log, "[zo] director warp NOT moved to one node (%s) — the graph loads exactly as it did before\n",
                         reason.empty() ? "no reason given" : reason.c_str());
        } else {
            warpNodeFired = true;
            std::fprintf(log,
                         "[zo] director warp -> com.vantorix::WarpDirector (%zu nodes removed, the source cone with "
                         "them)\n",
                         size_t(removed));
            const char* fuse = zo_win_getenv_u8("ZO_WARP_FUSE");
            // The warp fuse runs only after a successful warp node. The value "verify" asks
            // fuseWarp to compute the grid beside ORT's own instead of inside the warp.
            if (switchedOn(fuse)) {
                const bool verify = isExactly(fuse, "verify");
                WarpFuseReport report;
                std::string why;
                if (fuseWarp(bytes, verify, &report, why)) {
                    const std::string grid = report.gridFused ? (verify ? "computed beside ORT's" : "in the warp")
                                                              : "NOT fused: " + report.gridReason;
                    const std::string exit = report.exitFused ? "in the warp" : "NOT fused: " + report.exitReason;
                    std::fprintf(log,
                                 "[zo] warp fuse%s: grid %s, exit %s, %d keypoint Sub(s) -> SubBcastKHWC (%zu nodes "
                                 "removed; multiply-add form %s)\n",
                                 verify ? " VERIFY" : "", grid.c_str(), exit.c_str(), report.keypointSubs,
                                 size_t(report.nodesRemoved), warpFuseFma() ? "fma" : "plain");
                } else {
                    std::fprintf(log, "[zo] warp fuse NOT applied (%s) — the warp node loads as before\n",
                                 why.empty() ? "no reason given" : why.c_str());
                }
            }
        }
    }

    // The GridSample rewrite is skipped under CoreML or when openDirector turned it off. The blend
    // and cubic rewrites always run, and each returns how many nodes it changed, which is 0 when
    // nothing matched.
    const uint64_t gridSamples = (coreml || gsRewriteOff) ? 0 : rewriteGridSampleFast(bytes);
    const uint64_t gemms = rewriteBlendToGemm(bytes);
    const uint64_t cubics = rewriteHeadCubic(bytes);

    // Source-cone hoist.
    bool hoisted = false;
    // The hoist is tried only when no warp node fired, CoreML is not on the all or gpu unit set,
    // and the identity carries a prior (raw or video) for the cone to read. identity must already
    // be set, which load does before opening.
    if (warpNodeFired) {
        std::fprintf(log,
                     "[zo] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to "
                     "hoist\n",
                     modelKey.c_str());
    } else if (coreml && (unitText == "all" || unitText == "gpu")) {
        std::fprintf(log,
                     "[zo] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU "
                     "and the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an "
                     "M4) — the cone stays in the graph\n",
                     modelKey.c_str(), unitText.c_str());
    } else if (identity && (identity->hasRawPrior() || !identity->priorPath.empty())) {
        std::string reason, tip;
        // The cone is cut at the single Concat that consumes P_rgb; zero or several such Concats
        // give no unique cut point, so the hoist is skipped.
        const uint64_t count = countPrgbConcats(bytes, tip);
        Bytes cone;
        if (count != 1) {
            reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(count);
        } else if (planSourceConeHoist(bytes, tip, cone, reason)) {
            try {
                // The cone session uses one intra-op and one inter-op thread, so its prefetch
                // occupies one core beside the director's threads; 99 is ORT's enable-all
                // optimisation level.
                Ort::SessionOptions coneOptions;
                coneOptions.SetIntraOpNumThreads(1);
                coneOptions.SetInterOpNumThreads(1);
                coneOptions.SetGraphOptimizationLevel(GraphOptimizationLevel(99));
                coneOptions.AddConfigEntry("session.intra_op.allow_spinning", "0");
                coneOptions.AddConfigEntry("mlas.disable_kleidiai", "1");
                coneSession = std::make_unique<Ort::Session>(env, cone.data(), cone.size(), coneOptions);
                const std::vector<int64_t> in = inputShape(*coneSession, 0);
                const std::vector<int64_t> out =
                    coneSession->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
                // Element count of the boundary tensor; any dimension below 1 makes it 0, so a
                // dynamic shape is refused below.
                uint64_t elems = out.empty() ? 0 : 1;
                for (int64_t d : out) elems *= d < 1 ? 0 : uint64_t(d);
                Bytes perFrame;
                // The ring holds one boundary per source frame, so only a graph with batch 1 can
                // be split.
                if (in.size() != 4 || in[0] != 1) {
                    reason = "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
                } else if (out.size() != 4 || elems == 0) {
                    reason = "boundary shape is not static";
                } else if (splitSourceCone(bytes, tip, out.data(), 4, perFrame, reason)) {
                    // After a successful split, the director session is created here from the
                    // per-frame graph, using the options openDirector prepared.
                    session = std::make_unique<Ort::Session>(env, perFrame.data(), perFrame.size(), sessionOptions);
                    coneBoundaryName = tip;
                    coneBoundaryElems = elems;
                    hoisted = true;
                    std::fprintf(log,
                                 "[zo] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is "
                                 "prefetched per SOURCE FRAME on one spare core (%s)\n",
                                 tip.c_str(), (long long)out[0], (long long)out[1], (long long)out[2],
                                 (long long)out[3], modelKey.c_str());
                }
            } catch (const std::exception& e) {
                // Any ORT error while building the cone becomes a skip reason rather than a failed
                // load.
                reason = e.what();
                hoisted = false;
            }
        }
        // Every unhoisted outcome clears the cone state, so load finds coneSession null and binds
        // P_rgb to the director itself.
        if (!hoisted) {
            coneSession.reset();
            coneBoundaryName.clear();
            coneBoundaryElems = 0;
            std::fprintf(log, "[zo] source-cone hoist NOT applied (%s): %s\n", modelKey.c_str(), reason.c_str());
        }
    }

    if (gridSamples)
        std::fprintf(log, "[zo] std GridSample -> com.vantorix::GridSampleFast load-time rewrite: %zu node(s) (%s)\n",
                     size_t(gridSamples), modelKey.c_str());
    if (gemms)
        std::fprintf(log,
                     "[zo] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a "
                     "pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML "
                     "unit that includes the GPU\n",
                     size_t(gemms), modelKey.c_str());
    if (cubics)
        std::fprintf(log,
                     "[zo] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu "
                     "node(s) (%s) — the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on "
                     "every CPU-class EP and no CoreML/NNAPI EP can claim it\n",
                     size_t(cubics), modelKey.c_str());
    // Printed on every successful return, since reaching this line means the splice succeeded; the
    // vertex count and feather read 0 when no lipMap is loaded.
    std::fprintf(log,
                 "[zo] compose: COMPOSE V2 (%s) — lip contour + mouth-window compose + seam match, spliced at load "
                 "from the structure %s carries (sha-bound to this member); lip_delivery fed from the %s contour, %d "
                 "verts, feather %.1f px\n",
                 modelKey.c_str(), "lip_template.v1.json", "lip-map-v1", lipMap ? int(lipMap->vertexCount()) : 0,
                 lipMap ? double(lipMap->featherPx()) : 0.0);
    return hoisted;
}

// ---- session ----------------------------------------------------------------

void Renderer::openDirector(int& threads, const Manifest& manifest, const std::string& modelKey,
                            const std::string& ep) {
    // Any ep that starts with "coreml" selects CoreML, for example "coreml" or "coreml:ane".
    const bool coreml = ep.compare(0, 6, "coreml") == 0 && ep.size() >= 6;
    // Everything a previous open set is cleared first, so the CPU retry after a refused CoreML
    // session starts from fresh options and no cone state.
    coneSession.reset();
    sessionOptions = Ort::SessionOptions();
    coneBoundaryName.clear();
    coneBoundaryElems = 0;

    // Intra-op threads come from the caller; inter-op threads stay at 1.
    sessionOptions.SetIntraOpNumThreads(threads);
    sessionOptions.SetInterOpNumThreads(1);
    sessionOptions.SetGraphOptimizationLevel(GraphOptimizationLevel(99));
    // Spinning is off unless ZO_ORT_SPIN begins with "1".
    if (!beginsWith(zo_win_getenv_u8("ZO_ORT_SPIN"), '1'))
        sessionOptions.AddConfigEntry("session.intra_op.allow_spinning", "0");
    sessionOptions.AddConfigEntry("mlas.disable_kleidiai", "1");
    const char* profile = zo_win_getenv_u8("ZO_ORT_PROFILE");
    // A non-empty ZO_ORT_PROFILE turns on ORT profiling with that value as the file prefix; the
    // destructor ends the profile.
    if (profile && profile[0]) {
        sessionOptions.EnableProfiling(profile);
        profiling = true;
    }

    std::string unitText = "all";
    if (!ep.empty()) {
        if (ep.compare(0, 7, "xnnpack") == 0)
            throw std::runtime_error(
                "Renderer: ep '" + ep +
                "' is REFUSED. This renderer rewrites its graph to vantorix custom-domain nodes "
                "(com.vantorix::GridSampleFast, and com.vantorix::WarpDirector wherever ZO_WARP_NODE is on), and "
                "ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them — measured "
                "2026-09-15 on a published morvane2-android AAR, null deref inside libonnxruntime.so at session "
                "create, on both a door-served and a hand-staged copy of the same identity. It is a signal, not an "
                "exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), which "
                "opens the same bundle on the same bytes.");
        if (!coreml) throw std::runtime_error("Renderer: unknown ep '" + ep + "'");
        // The unit text is whatever follows the seventh character, so "coreml:gpu" gives "gpu"; a
        // bare "coreml" keeps "all".
        if (ep.size() >= 8) unitText = ep.substr(7);
        std::unordered_map<std::string, std::string> options{
            {"ModelFormat", "MLProgram"},
            {"MLComputeUnits", coremlComputeUnits(unitText)},
            {"ModelCacheDirectory", coremlCacheDir(manifest.bundleDir)}};
        sessionOptions.AppendExecutionProvider("CoreML", options);
    }

    bool gsRewriteOff = false;
    // When ZO_GS_FAST begins with "0", the custom-op domain is left unregistered, so a graph that
    // already contains the custom GridSample could not bind a kernel. The member is scanned for
    // one first.
    if (beginsWith(zo_win_getenv_u8("ZO_GS_FAST"), '0')) {
        gsRewriteOff = true;
        const std::string path = directorMemberPath(manifest, modelKey);
        Bytes scan;
        try {
            scan = readMember(path);
        } catch (const std::exception&) {
            scan.clear();  // nothing to scan: the rewrites report the file
        }
        bool baked = false;
        if (!scan.empty()) {
            try {
                baked = hasBakedGridSampleFast(scan);
            } catch (const std::exception&) {
                // A scan that throws counts as baked, so a member that cannot be parsed is refused
                // rather than opened without the op domain.
                baked = true;
            }
        }
        if (baked)
            throw std::runtime_error(
                "Renderer: ZO_GS_FAST=0 (or VANTORIX_MORVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
                path +
                " has com.vantorix::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
                "registration, so there would be no kernel to bind and this session would die inside ORT with "
                "'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample arm on this "
                "bundle to measure: the artifact itself is non-standard. Run the A/B on a STANDARD-ONNX bundle (the "
                "shipping format since INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.");
    } else {
        // With the domain registered, ZO_GS_REWRITE beginning with "0" only skips the load-time
        // rewrite.
        gsRewriteOff = beginsWith(zo_win_getenv_u8("ZO_GS_REWRITE"), '0');
        addCustomOpDomain(sessionOptions);
    }
    // The int8 domain is registered on every path, whatever the GridSample setting.
    addInt8OpDomain(sessionOptions);

    // hasLipDelivery becomes true only after rewriteDirector returns, which it does only after a
    // successful compose v2 splice; a throw leaves it false.
    hasLipDelivery = false;
    Bytes bytes;
    const bool hoisted = rewriteDirector(manifest, modelKey, coreml, unitText, gsRewriteOff, bytes);
    hasLipDelivery = true;
    // When the hoist succeeded, rewriteDirector already created session; otherwise it is built
    // here from the rewritten bytes.
    if (!hoisted) {
        session.reset();
        session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), sessionOptions);
    }
    // An empty ep is reported as "cpu".
    epName_ = ep.empty() ? "cpu" : ep;
    std::fprintf(stderr, "[zo] director ep=%s (%s)\n", epName_.c_str(),
                 coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"
                        : "ORT CPU EP");
}

// ---- load -------------------------------------------------------------------

void Renderer::load(std::unique_ptr<Renderer>& out, const Manifest& manifest, Identity& identity,
                    const std::string& modelKey, int threads, const std::string& ep) {
    // out holds the renderer from the start, so the catch below can discard a half-built one. The
    // caller gets either a fully bound renderer or an exception with out empty.
    out = std::make_unique<Renderer>();
    try {
        Renderer& r = *out;
        r.identity = &identity;
        r.crop_ = manifest.crop;
        // Called only for its refusal of a key that would leave the bundle; the returned path is
        // discarded.
        directorMemberPath(manifest, modelKey);  // refuses a key that leaves the bundle
        // A thread count below 1 means one thread per core, as the pool reports it.
        if (threads < 1) threads = pool::coreThreads();

        std::string epCopy = ep;
        // "neon", or an empty ep with ZO_CONV_BACKEND set to neon, falls back to the ORT CPU EP
        // with a notice.
        if (epCopy == "neon" || (epCopy.empty() && isExactly(zo_win_getenv_u8("ZO_CONV_BACKEND"), "neon"))) {
            std::fprintf(stderr, "[zo] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
            epCopy.clear();
        }

        // Without template text, lipMap stays empty and the check below refuses the bundle.
        if (!manifest.lipTemplateText.empty()) LipMap::load(r.lipMap, manifest.lipTemplateText, r.crop_);

        // The compose v2 prerequisites are checked before any session is opened: a lip map, its
        // anchor-linear part, and a readable compose_v2 structure for this member. The first one
        // missing becomes the refusal reason.
        std::string reason;
        if (!r.lipMap) {
            reason = "this bundle carries no lip_template.v1.json (its director would compose the graph's own ELLIPSE)";
        } else if (!r.lipMap->hasAnchorLinear()) {
            reason = "its lip_template.v1.json is the closed-mouth plate template with no lip_map (compose v2 is "
                     "built only from the mediapipe lip map)";
        } else {
            Bytes structure;
            std::string sha, error;
            const int found =
                readComposeV2Structure(manifest.lipTemplateText, memberName(modelKey), structure, sha, error);
            if (found == 0)
                reason = "its lip_template.v1.json carries no compose_v2 structure for " + memberName(modelKey) +
                         " (a bundle published before compose v2)";
            else if (found < 0)
                reason = "its compose_v2 structure is unreadable: " + (error.empty() ? std::string("no reason given") : error);
        }
        if (!reason.empty()) refuseLegacyCompose(manifest, modelKey, reason);

        try {
            r.openDirector(threads, manifest, modelKey, epCopy);
        } catch (const std::exception& e) {
            // Only a CoreML ep gets a second try; any other failure propagates unchanged.
            if (epCopy.compare(0, 6, "coreml") != 0 || epCopy.size() < 6) throw;
            std::fprintf(stderr, "[zo] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
            // The retry reopens with an empty ep, which openDirector treats as the CPU EP.
            r.session.reset();
            r.openDirector(threads, manifest, modelKey, std::string());
        }

        // Family and batch.
        const std::vector<std::string> names = r.session ? inputNames(*r.session) : std::vector<std::string>();
        for (const std::string& n : names)
            if (n == "fs_red") r.featSynth = true;
        const char* pooledName = r.featSynth ? "pooled" : "pooled64";
        r.batch_ = 0;
        // The batch is dimension 0 of the pooled input; a dynamic or missing dimension leaves it
        // at 0 and the load is refused.
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] != pooledName) continue;
            const std::vector<int64_t> shape = inputShape(*r.session, i);
            if (shape.size() == 4 && shape[0] > 0) r.batch_ = int32_t(shape[0]);
        }
        if (r.batch_ <= 0)
            throw std::runtime_error(r.featSynth ? "pooled input not found / bad shape"
                                                 : "pooled64 input not found / bad shape");

        // Host keypoint contract.
        const char* kd = r.featSynth ? "kd" : "kp_driving";
        const char* ks = r.featSynth ? "ks" : "kp_source";
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] != kd && names[i] != ks) continue;
            const std::vector<int64_t> shape = inputShape(*r.session, i);
            // Inputs of another rank, or with a dynamic row count, are not checked; only a
            // declared positive count other than 21 is refused, with extra text when that count is
            // 22.
            if (shape.size() != 3 || shape[1] <= 0 || shape[1] == kKpRows) continue;
            const std::string extra =
                shape[1] == 22
                    ? "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the a2x "
                      "encoder's second output. This engine has no width feed (see zo_a2x_width / zo_a2x_pull_wn in "
                      "zo/zo_a2x.h, which nothing on this path calls yet), so it cannot drive this director. "
                    : "";
            throw std::runtime_error("Renderer: HOST KEYPOINT CONTRACT MISMATCH on " +
                                     directorMemberPath(manifest, modelKey) + " — the graph declares " + names[i] +
                                     " with " + std::to_string(shape[1]) +
                                     " keypoint rows, and this renderer feeds 21 (zo::kHostKpRows, zo/zo.h). " + extra +
                                     "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must "
                                     "not have been published to a host that links this renderer: "
                                     "training/recipe/host_kp_contract is the publish gate that exists to prevent it.");
        }

        // Buffers.
        const uint64_t b = uint64_t(r.batch_), c = uint64_t(r.crop_);
        // Per-frame strides for render's batch loop; for example, crop 256 gives rgbPerFrame = 256
        // x 256 x 3 = 196608 floats.
        r.pooledPerFrame = kPooledFloats;
        r.rgbPerFrame = c * c * 3;
        r.fsRedPerFrame = kFsRedFloats;
        r.pooledIn.assign(b * kPooledFloats, 0.f);
        r.kpDrivingIn.assign(b * kKpFloats, 0.f);
        r.kpSourceIn.assign(b * kKpFloats, 0.f);
        r.rgbOut.assign(b * r.rgbPerFrame, 0.f);
        // FeatSynth needs fs_red from the identity; the other family needs a prior, raw or video,
        // because widenPrior reads one for every frame.
        if (r.featSynth) {
            if (!identity.hasFsRed()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
            r.fsRedIn.assign(b * kFsRedFloats, 0.f);
        } else {
            if (!identity.hasRawPrior() && identity.priorPath.empty())
                throw std::runtime_error(
                    "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, "
                    "nor a P_hevc.mov to play in place is present, so zo::Identity mapped NOTHING and "
                    "Identity::P(si) would be an offset from a null pointer — a SEGFAULT on the first frame, not a "
                    "refusal. REFUSING to create a session.");
            r.pRgbIn.assign(b * r.rgbPerFrame, 0.f);
        }

        // Each tensor below wraps a host vector in place, so render fills these vectors and the
        // bound values see the new data; the vectors must not be resized after this point.
        Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t bi = r.batch_, ci = r.crop_;
        const int64_t pooledShape[4] = {bi, 64, 32, 32};
        const int64_t kpShape[3] = {bi, kKpRows, 3};
        const int64_t imageShape[4] = {bi, 3, ci, ci};
        r.binding = std::make_unique<Ort::IoBinding>(*r.session);

        if (r.coneSession) {
            // Channel count of the boundary; for example, 1 x 64 x 256 x 256 elements with batch 1
            // and crop 256 gives C = 64.
            const uint64_t C = r.coneBoundaryElems / (b * c * c);
            const int64_t slotShape[4] = {bi, int64_t(C), ci, ci};
            // Both ring slots start empty (si -1), each with its own buffer and tensor, which
            // render binds as the director's boundary input.
            for (ConeSlot& slot : r.coneRing) {
                slot.si = -1;
                slot.buffer.assign(r.coneBoundaryElems, 0.f);
                slot.tensor = Ort::Value::CreateTensor<float>(mem, slot.buffer.data(), slot.buffer.size(), slotShape, 4);
            }
            r.coneBinding = std::make_unique<Ort::IoBinding>(*r.coneSession);
            // The cone reads P_rgb through pRgbIn, the same buffer that widenPrior fills in
            // sourceConeJob.
            r.conePrgbValue = Ort::Value::CreateTensor<float>(mem, r.pRgbIn.data(), r.pRgbIn.size(), imageShape, 4);
            r.coneBinding->BindInput("P_rgb", r.conePrgbValue);
            // The worker captures r by reference; r lives in out's heap object, and the destructor
            // joins the worker before any member goes away.
            r.coneWorker = std::thread([&r] { r.sourceConeWorker(); });
        }

        // Bound values are kept in boundValues so they live as long as the binding does.
        auto bindIn = [&](const char* name, std::vector<float>& buf, const int64_t* shape, size_t rank) {
            r.boundValues.push_back(Ort::Value::CreateTensor<float>(mem, buf.data(), buf.size(), shape, rank));
            r.binding->BindInput(name, r.boundValues.back());
        };
        auto bindOut = [&](std::vector<float>& buf) {
            r.boundValues.push_back(Ort::Value::CreateTensor<float>(mem, buf.data(), buf.size(), imageShape, 4));
            r.binding->BindOutput("rgb", r.boundValues.back());
        };
        // Six is the most this code pushes: five bindings for either family plus lip_delivery.
        r.boundValues.reserve(6);
        if (r.featSynth) {
            const int64_t fsShape[4] = {bi, 64, 64, 64};
            bindIn("fs_red", r.fsRedIn, fsShape, 4);
            bindIn("pooled", r.pooledIn, pooledShape, 4);
            bindIn("kd", r.kpDrivingIn, kpShape, 3);
            bindIn("ks", r.kpSourceIn, kpShape, 3);
            bindOut(r.rgbOut);
        } else {
            bindIn("pooled64", r.pooledIn, pooledShape, 4);
            // With a hoisted cone the director no longer takes P_rgb; its boundary input is bound
            // on each render instead.
            if (!r.coneSession) bindIn("P_rgb", r.pRgbIn, imageShape, 4);
            bindIn("kp_driving", r.kpDrivingIn, kpShape, 3);
            bindIn("kp_source", r.kpSourceIn, kpShape, 3);
            bindOut(r.rgbOut);
        }
        // The compose v2 splice gives every graph, FeatSynth ones included, a
        // lip_delivery input of {batch, 1, crop, crop}.
        if (r.hasLipDelivery) {
            // The mask starts at 1.0 everywhere, and render overwrites it for every frame it uses.
            r.lipDeliveryIn.assign(b * c * c, 1.0f);
            const int64_t lipShape[4] = {bi, 1, ci, ci};
            bindIn("lip_delivery", r.lipDeliveryIn, lipShape, 4);
        }
    } catch (...) {
        out.reset();
        throw;
    }
}

// ---- rendering --------------------------------------------------------------

void Renderer::widenPrior(int32_t si, float* dst) {
    // Writes source frame si's prior as rgbPerFrame floats into dst; a raw prior is widened
    // straight from the identity's half data.
    if (identity->hasRawPrior()) {
        halfToFloatRow(identity->P(si), dst, rgbPerFrame);
        return;
    }
    // A video prior's frame lives in the prior cursor's ring, which another
    // director on the same identity may move at any time: widen a copy taken
    // under the cursor's lock.
    driver::DriverCursor& cursor = identity->priorSource();
    // priorScratch is sized in two-byte elements, so an odd byte count rounds up by one element.
    priorScratch.resize(size_t(cursor.frameBytes() + 1) / 2);
    cursor.copyFrame(si, reinterpret_cast<uint8_t*>(priorScratch.data()));
    halfToFloatRow(priorScratch.data(), dst, rgbPerFrame);
}

// Runs one batch of n frames (1..batch) with source indices si and keypoints xs and xd of 63
// floats per frame. Returns rgbOut, which the next render overwrites.
const float* Renderer::render(const int32_t* si, const float* xs, const float* xd, int n) {
    if (n < 1 || n > batch_) throw std::runtime_error("render: bad n");
    // The hoisted path uses only frame 0, since the hoist requires batch 1.
    if (coneSession) {
        // May block on the worker or compute the boundary on this thread; the returned slot is
        // kept from prefetch until the next acquire.
        const int32_t slot = acquireConeSlot(si[0]);
        binding->BindInput(coneBoundaryName.c_str(), coneRing[slot].tensor);
        halfToFloatRow(identity->pooled(si[0]), pooledIn.data(), pooledPerFrame);
        std::memcpy(kpSourceIn.data(), xs, kKpFloats * sizeof(float));
        std::memcpy(kpDrivingIn.data(), xd, kKpFloats * sizeof(float));
        if (hasLipDelivery) lipMap->renderMask(xd, lipDeliveryIn.data());
        // The predicted next index is posted before Run, so the worker's prefetch overlaps this
        // frame's Session::Run.
        releaseConeSlot(predictNextSourceIndex(walk, si[0], identity->nt));
    } else {
        const uint64_t priorPer = featSynth ? fsRedPerFrame : rgbPerFrame;
        float* prior = featSynth ? fsRedIn.data() : pRgbIn.data();
        const uint64_t maskPer = uint64_t(crop_) * uint64_t(crop_);
        // Frames past n repeat frame n-1 so the whole fixed batch holds valid data: with batch 4
        // and n 2, rows 2 and 3 copy row 1.
        for (int i = 0; i < batch_; ++i) {
            // d picks the caller's frame for the keypoints; padded rows reuse the last one.
            const int d = i < n ? i : n - 1;
            if (i < n) {
                halfToFloatRow(identity->pooled(si[d]), pooledIn.data() + i * pooledPerFrame, pooledPerFrame);
                if (featSynth)
                    halfToFloatRow(identity->fsRed(si[d]), prior + i * priorPer, priorPer);
                else
                    widenPrior(si[d], prior + i * priorPer);
            } else {
                std::memcpy(pooledIn.data() + i * pooledPerFrame, pooledIn.data() + (n - 1) * pooledPerFrame,
                            pooledPerFrame * sizeof(float));
                std::memcpy(prior + i * priorPer, prior + (n - 1) * priorPer, priorPer * sizeof(float));
            }
            std::memcpy(kpSourceIn.data() + i * kKpFloats, xs + d * kKpFloats, kKpFloats * sizeof(float));
            std::memcpy(kpDrivingIn.data() + i * kKpFloats, xd + d * kKpFloats, kKpFloats * sizeof(float));
            if (hasLipDelivery) {
                float* row = lipDeliveryIn.data() + i * maskPer;
                if (i < n)
                    lipMap->renderMask(xd + d * kKpFloats, row);
                else
                    std::memcpy(row, lipDeliveryIn.data() + (n - 1) * maskPer, maskPer * sizeof(float));
            }
        }
    }
    const double t0 = nowMs();
    session->Run(runOptions, *binding);
    // Run time accumulates for the profiling summary the destructor prints.
    runMsTotal_ += nowMs() - t0;
    runCount_ += 1;
    return rgbOut.data();
}

// Returns the ring slot that holds the boundary for si, computing it if needed. Clearing
// coneSlotInUse first lets the previous frame's slot be reused, and a hit returns at once. While a
// worker request is pending, the caller waits and rechecks, since the worker may be computing
// exactly si. Otherwise the caller runs the job itself and loops to pick up the result or the
// recorded error.
int32_t Renderer::acquireConeSlot(int32_t si) {
    std::unique_lock<std::mutex> lock(coneMutex);
    coneSlotInUse = -1;
    for (;;) {
        // A recorded failure from either thread stays set and fails every later render.
        if (!coneError.empty()) throw std::runtime_error("Renderer: the hoisted source cone failed in ORT — " + coneError);
        for (int32_t k = 0; k < 2; ++k)
            if (coneRing[k].si == si) {
                coneSlotInUse = k;
                return k;
            }
        if (coneRequestSi >= 0) {
            coneCv.wait(lock);
            continue;
        }
        int32_t take = -1;
        for (int32_t k = 0; k < 2 && take < 0; ++k)
            if (k != coneSlotInUse && (coneRing[k].si < 0 || coneRing[k].si != si)) take = k;
        if (take < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
        // The slot is marked empty before the lock is released, so neither thread treats a
        // half-written buffer as holding si.
        coneRing[take].si = -1;
        // Counts the boundaries the calling thread had to compute itself rather than find
        // prefetched.
        ++coneCallerJobs;
        sourceConeJob(si, take, lock);
    }
}

// Hands the worker the predicted next index, unless a request is pending, an error is recorded, or
// a slot already holds it. The slot bound for the current Run (coneSlotInUse) is skipped, so a
// prefetch cannot overwrite the buffer the director is reading.
void Renderer::releaseConeSlot(int32_t next) {
    std::lock_guard<std::mutex> lock(coneMutex);
    if (coneRequestSi >= 0 || !coneError.empty()) return;
    for (const ConeSlot& s : coneRing)
        if (s.si == next) return;
    for (int32_t k = 0; k < 2; ++k) {
        if (k == coneSlotInUse || (coneRing[k].si >= 0 && coneRing[k].si == next)) continue;
        // Invalidated under the lock before the request is posted, for the same reason as in
        // acquire.
        coneRing[k].si = -1;
        coneRequestSi = next;
        coneRequestSlot = k;
        coneCv.notify_one();
        return;
    }
}

// Computes the boundary for si into slot. It is entered and left with the lock held, but the ORT
// work runs unlocked so the other thread can inspect the ring meanwhile. Jobs never overlap,
// because acquire runs one only when no worker request is pending, and release posts only from the
// calling thread.
void Renderer::sourceConeJob(int32_t si, int32_t slot, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string failure;
    bool ok = false;
    try {
        // Writes pRgbIn, which the cone session reads as P_rgb.
        widenPrior(si, pRgbIn.data());
        coneBinding->BindOutput(coneBoundaryName.c_str(), coneRing[slot].tensor);
        coneSession->Run(Ort::RunOptions(), *coneBinding);
        ok = true;
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown failure";
    }
    lock.lock();
    // The slot gets si only on success; on failure it stays -1 and only the first error message is
    // kept.
    if (ok)
        coneRing[slot].si = si;
    else if (coneError.empty())
        coneError = failure;
}

// Worker loop: sleeps until stop or a request arrives, runs the job, then clears the request and
// wakes every waiter, including an acquire blocked on the pending request.
void Renderer::sourceConeWorker() {
    std::unique_lock<std::mutex> lock(coneMutex);
    for (;;) {
        coneCv.wait(lock, [this] { return coneStop || coneRequestSi >= 0; });
        // Stop takes precedence over a pending request.
        if (coneStop) return;
        sourceConeJob(coneRequestSi, coneRequestSlot, lock);
        coneRequestSi = coneRequestSlot = -1;
        coneCv.notify_all();
    }
}

Renderer::~Renderer() {
    // The worker is stopped and joined before any member is destroyed, because it uses the cone
    // session, the cone binding and pRgbIn.
    if (coneWorker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(coneMutex);
            coneStop = true;
        }
        coneCv.notify_all();
        coneWorker.join();
    }
    if (profiling) {
        // Prints the mean Run time over all renders, only when profiling was turned on.
        if (runCount_ > 0)
            std::fprintf(stderr, "[zo_ort_profile] %ld frames: %.2f ms/frame in Session::Run\n", long(runCount_),
                         runMsTotal_ / runCount_);
        if (session) {
            try {
                Ort::AllocatorWithDefaultOptions alloc;
                // Ending profiling writes the profile file and returns its name; a failure is
                // printed rather than thrown.
                Ort::AllocatedStringPtr name = session->EndProfilingAllocated(alloc);
                std::fprintf(stderr, "[zo_ort_profile] %s\n", name.get());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[zo_ort_profile] FAILED: %s\n", e.what());
            }
        }
    }
}

}  // namespace zo
