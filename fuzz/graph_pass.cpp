// One director graph pass per program (chosen at build time): the input is
// a serialized ModelProto; the compose splice takes a lip template text, a
// zero byte, then the model. A pass may refuse (its result) or throw a
// runtime error; either way the model it was given must stay as it was.
#include <cstring>

#include "common.h"
#include "zo/graph/blend_gemm.h"
#include "zo/graph/compose_v2.h"
#include "zo/graph/cone_hoist.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"

namespace {

// Runs a pass that edits the model in place; a refusal or a throw must leave
// the bytes untouched.
template <class Pass>
void inPlace(const zo::Bytes& original, Pass&& pass) {
    zo::Bytes model = original;
    uint64_t changed = 0;
    try {
        changed = pass(model);
    } catch (const std::runtime_error&) {
        if (model != original) __builtin_trap();
        return;
    }
    if (changed == 0 && model != original) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zo::Bytes input(data, data + size);
#if defined(ZO_FUZZ_PASS_gridsample_fast)
    inPlace(input, [](zo::Bytes& m) { return zo::rewriteGridSampleFast(m); });
#elif defined(ZO_FUZZ_PASS_blend_gemm)
    inPlace(input, [](zo::Bytes& m) { return zo::rewriteBlendToGemm(m); });
#elif defined(ZO_FUZZ_PASS_head_cubic)
    inPlace(input, [](zo::Bytes& m) {
        std::string reason;
        return zo::rewriteHeadCubic(m, reason);
    });
#elif defined(ZO_FUZZ_PASS_warp_node)
    inPlace(input, [](zo::Bytes& m) {
        std::string reason;
        return zo::rewriteWarpNode(m, reason);
    });
#elif defined(ZO_FUZZ_PASS_warp_fuse)
    for (const bool verify : {false, true})
        inPlace(input, [verify](zo::Bytes& m) {
            std::string reason;
            zo::WarpFuseReport report;
            return zo::fuseWarp(m, verify, &report, reason);
        });
#elif defined(ZO_FUZZ_PASS_cone_hoist)
    fuzz::refusalsOnly([&] {
        std::string tip, reason;
        if (zo::countPrgbConcats(input, tip) != 1) return;
        zo::Bytes cone, perFrame;
        const int64_t dims[4] = {1, 6, 16, 16};
        zo::planSourceConeHoist(input, tip, cone, reason);
        zo::splitSourceCone(input, tip, dims, 4, perFrame, reason);
    });
#elif defined(ZO_FUZZ_PASS_compose_splice)
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    if (!zero) return 0;
    const std::string templateText(reinterpret_cast<const char*>(data), size_t(zero - data));
    const zo::Bytes member(zero + 1, data + size);
    zo::Bytes structure;
    std::string source, error, structureSha;
    if (zo::readComposeV2Structure(templateText, "model_render.onnx", structure, source, error, &structureSha) != 1)
        return 0;
    for (const bool checked : {false, true}) {
        zo::Bytes model = member;
        int32_t canvas = 0, firstDim = 0;
        const bool ok = zo::spliceComposeV2(model, structure, error, checked ? source : std::string(), &canvas,
                                            &firstDim, checked ? structureSha : std::string());
        if (!ok && (model != member || canvas != 0 || firstDim != 0)) __builtin_trap();
    }
#else
#error "choose a pass with ZO_FUZZ_PASS_<name>"
#endif
    return 0;
}
