// The names shared by the director's load-time rewrites, which write nodes of
// the engine's own operator domains into the graph, and the render engine's
// kernels, which serve those nodes. Both sides spell them from here only.
#pragma once

#include <cstdint>

namespace zo {

// Domain of the director's custom operators; rewrites that write its nodes
// add this opset import when the model lacks it.
inline constexpr const char* kOpDomain = "com.vantorix";
inline constexpr int64_t kOpDomainVersion = 1;

// Every custom operator of the engine runs on this execution provider.
inline constexpr const char* kOpExecutionProvider = "CPUExecutionProvider";

// Operators of kOpDomain.
inline constexpr const char* kOpGridSampleFast = "GridSampleFast";        // X [N,C,H,W], grid [N,H,W,2] -> [N,C,H,W]
inline constexpr const char* kOpWarpDirector = "WarpDirector";            // source [N,3,H,W], grid [N,H,W,2] -> [N,3,H,W]
inline constexpr const char* kOpWarpDirectorFused = "WarpDirectorFused";  // source, flow|grid, [base], [reference grid]
inline constexpr const char* kOpSubBcastKHWC = "SubBcastKHWC";            // A - B, broadcast, rank <= 5

// Integer attributes of WarpDirectorFused; a missing one reads as 0.
inline constexpr const char* kAttrUpH = "up_h";      // >= 1: input 1 is a flow upsampled by up_h x up_w
inline constexpr const char* kAttrUpW = "up_w";
inline constexpr const char* kAttrClip = "clip";      // non-zero: clamp the output to [0, 1]
inline constexpr const char* kAttrVerify = "verify";  // non-zero: compare the built grid with input 3

// The int8 convolution's domain and its one operator.
inline constexpr const char* kInt8OpDomain = "com.vantorix.int8";
inline constexpr const char* kOpInt8ConvVNNI = "Int8ConvVNNI";

}  // namespace zo
