// graphtool: runs the director model's load-time graph passes on an ONNX file.
//
//   graphtool <pass>[=<arg>][,<pass>...] <in.onnx> [<out.onnx>]
//
// Runs the passes in order on the bytes of in.onnx, prints one line
// "<pass>: <result>" for each, and writes the result to out.onnx when given
// (also when nothing changed). `graphtool --list` names the passes. Passes
// with a reason or a report print their result as one JSON object.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zo/graph/blend_gemm.h"
#include "zo/graph/cone_hoist.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"

namespace {

using zo::Bytes;

// One entry of the pass table: the name matched on the command line, the help text that usage
// prints, and the function that works on the model bytes in place and returns the text printed
// after "<name>: ".
struct Pass {
    const char* name;
    const char* what;
    std::string (*run)(Bytes& model, const std::string& arg);  // the result line, after the pass's name
};

std::string count(uint64_t n) { return std::to_string(n); }

std::string json(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The source-cone hoist as the director loader drives it: the one Concat
// reading P_rgb gives the tip, then the cone graph or the per-frame graph
// replaces the model. `dims` ("1x12x16x16") are the per-frame graph's
// boundary dims.
std::string coneHoist(Bytes& model, bool cone, const std::string& dims) {
    std::string tip, reason;
    const uint64_t concats = zo::countPrgbConcats(model, tip);
    bool ok = false;
    // Only a single matching Concat gives a tip. With zero or several, no graph is built, ok stays
    // false and the model is left as it was, while the count still reports how many were found.
    if (concats == 1) {
        Bytes out;
        std::vector<int64_t> d;
        std::stringstream ds(dims);
        // Splits the dims on 'x', so "1x12x16x16" gives {1, 12, 16, 16}. std::stoll throws on a
        // non-numeric piece, and main reports that as an error with status 1.
        for (std::string v; std::getline(ds, v, 'x');) d.push_back(std::stoll(v));
        // With no dims (cone-split given without "=..."), the split gets a null pointer and a
        // count of 4.
        ok = cone ? zo::planSourceConeHoist(model, tip, out, reason)
                  : zo::splitSourceCone(model, tip, d.empty() ? nullptr : d.data(), d.empty() ? 4 : d.size(), out, reason);
        // The built graph replaces the model only when the hoist succeeded, so after a refusal
        // later passes and the written file see the unchanged bytes.
        if (ok) model.swap(out);
    }
    return "{\"concats\": " + count(concats) + ", \"tip\": " + json(tip) + ", \"ok\": " + (ok ? "true" : "false") +
           ", \"reason\": " + json(reason) + "}";
}

// Runs the fusion once and prints its count with every field of the report. verify goes straight
// to fuseWarp, and that is the only difference between warp-fuse and warp-fuse-verify.
std::string warpFuse(Bytes& model, bool verify) {
    zo::WarpFuseReport r;
    std::string reason;
    const uint64_t n = zo::fuseWarp(model, verify, &r, reason);
    return "{\"result\": " + count(n) + ", \"gridFused\": " + std::to_string(r.gridFused) +
           ", \"exitFused\": " + std::to_string(r.exitFused) + ", \"keypointSubs\": " + std::to_string(r.keypointSubs) +
           ", \"nodesRemoved\": " + count(r.nodesRemoved) + ", \"gridReason\": " + json(r.gridReason) +
           ", \"exitReason\": " + json(r.exitReason) + ", \"subsReason\": " + json(r.subsReason) +
           ", \"reason\": " + json(reason) + "}";
}

// Every pass, in the order that --list and usage print them. Each lambda ignores its argument
// except cone-split, which passes it on as the boundary dims.
const Pass kPasses[] = {
    {"gridsample-fast", "std GridSample -> com.vantorix::GridSampleFast; prints the nodes replaced",
     [](Bytes& m, const std::string&) { return count(zo::rewriteGridSampleFast(m)); }},
    {"has-baked-gridsample-fast", "prints whether a com.vantorix::GridSampleFast node is present",
     [](Bytes& m, const std::string&) { return std::string(zo::hasBakedGridSampleFast(m) ? "true" : "false"); }},
    {"blend-gemm", "blend MatMul \"/s2/blend\" -> Gemm; prints the nodes rewritten",
     [](Bytes& m, const std::string&) { return count(zo::rewriteBlendToGemm(m)); }},
    {"head-cubic", "head cubic x2 Resize -> Pad + depthwise Conv + DepthToSpace; prints 1 or 0",
     [](Bytes& m, const std::string&) { return count(zo::rewriteHeadCubic(m)); }},
    {"cone-graph", "source-cone hoist: the cone graph replaces the model; prints JSON",
     [](Bytes& m, const std::string&) { return coneHoist(m, true, ""); }},
    {"cone-split", "source-cone hoist: the per-frame graph (=DxDxDxD boundary dims) replaces the model; prints JSON",
     [](Bytes& m, const std::string& dims) { return coneHoist(m, false, dims); }},
    {"warp-match", "finds the warp cone; prints JSON",
     [](Bytes& m, const std::string&) {
         zo::WarpMatch w;
         std::string reason;
         const uint64_t n = zo::matchWarpCone(m, w, reason);
         return "{\"count\": " + count(n) + ", \"tip\": " + json(w.tip) + ", \"grid\": " + json(w.grid) +
                ", \"exit\": " + json(w.exit) + ", \"reason\": " + json(reason) + "}";
     }},
    {"warp-node", "the warp -> com.vantorix::WarpDirector; prints JSON",
     [](Bytes& m, const std::string&) {
         std::string reason;
         const uint64_t n = zo::rewriteWarpNode(m, reason);
         return "{\"removed\": " + count(n) + ", \"reason\": " + json(reason) + "}";
     }},
    {"warp-fuse", "WarpDirector -> WarpDirectorFused, keypoint Subs -> SubBcastKHWC; prints JSON",
     [](Bytes& m, const std::string&) { return warpFuse(m, false); }},
    {"warp-fuse-verify", "warp-fuse in verify mode; prints JSON",
     [](Bytes& m, const std::string&) { return warpFuse(m, true); }},
};

// Linear lookup by exact name. A null result for an unknown name makes main print an error and the
// usage text.
const Pass* findPass(const std::string& name) {
    for (const Pass& p : kPasses)
        if (name == p.name) return &p;
    return nullptr;
}

// One parsed item of the pass list: the pass found, and the text after its first '=', which is
// empty when none was given.
struct Step {
    const Pass* pass;
    std::string arg;
};

// Prints the usage line and every pass with its help text to stderr. It returns 2, the exit status
// for a bad command line.
int usage() {
    std::fprintf(stderr, "usage: graphtool <pass>[,<pass>...] <in.onnx> [<out.onnx>]\npasses:\n");
    for (const Pass& p : kPasses) std::fprintf(stderr, "  %-28s %s\n", p.name, p.what);
    return 2;
}

// Reads the whole file as raw bytes. A file that cannot be opened, or a read that sets badbit,
// throws, and main reports it with status 1.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return b;
}

// A failure in open, write or close leaves the stream failed, so the single check after close
// covers all three.
void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    // --list prints only the names, one per line on stdout, and exits 0 without reading any model.
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Pass& p : kPasses) std::printf("%s\n", p.name);
        return 0;
    }
    if (argc != 3 && argc != 4) return usage();
    std::vector<Step> passes;
    const std::string list = argv[1];
    // Walks the comma-separated list while start <= size, so a trailing or doubled comma yields an
    // empty name that findPass rejects. "blend-gemm,cone-split=1x12x16x16" gives two steps, the
    // second with arg "1x12x16x16".
    for (size_t start = 0, comma; start <= list.size(); start = comma + 1) {
        comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(start, comma - start);
        // Only the part before the first '=' names the pass. Everything after it, further '='
        // signs included, is the argument.
        const size_t eq = name.find('=');
        const Pass* p = findPass(name.substr(0, eq));
        if (!p) {
            std::fprintf(stderr, "graphtool: unknown pass \"%s\"\n", name.c_str());
            return usage();
        }
        passes.push_back({p, eq == std::string::npos ? std::string() : name.substr(eq + 1)});
    }
    // Every pass name is checked before the file is read, so a misspelt pass fails with status 2
    // and the input is never opened.
    try {
        Bytes model = readAll(argv[2]);
        for (const Step& s : passes) {
            // All passes work on the same buffer, so each one sees what the ones before it
            // produced.
            const std::string result = s.pass->run(model, s.arg);
            std::printf("%s: %s\n", s.pass->name, result.c_str());
        }
        if (argc == 4) writeAll(argv[3], model);
    } catch (const std::exception& e) {
        // Flushing stdout first keeps the result lines already printed ahead of the error message
        // when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "graphtool: %s\n", e.what());
        return 1;
    }
    return 0;
}
