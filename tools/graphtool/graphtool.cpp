// graphtool: runs the director model's load-time graph passes on an ONNX file.
//
//   graphtool <pass>[,<pass>...] <in.onnx> [<out.onnx>]
//
// Runs the passes in order on the bytes of in.onnx, prints one line
// "<pass>: <result>" for each, and writes the result to out.onnx when given
// (also when nothing changed). `graphtool --list` names the passes.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zo/graph/blend_gemm.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"

namespace {

using zo::Bytes;

struct Pass {
    const char* name;
    const char* what;
    std::string (*run)(Bytes& model);  // the result line, after the pass's name
};

std::string count(uint64_t n) { return std::to_string(n); }

const Pass kPasses[] = {
    {"gridsample-fast", "std GridSample -> com.vantorix::GridSampleFast; prints the nodes replaced",
     [](Bytes& m) { return count(zo::rewriteGridSampleFast(m)); }},
    {"has-baked-gridsample-fast", "prints whether a com.vantorix::GridSampleFast node is present",
     [](Bytes& m) { return std::string(zo::hasBakedGridSampleFast(m) ? "true" : "false"); }},
    {"blend-gemm", "blend MatMul \"/s2/blend\" -> Gemm; prints the nodes rewritten",
     [](Bytes& m) { return count(zo::rewriteBlendToGemm(m)); }},
    {"head-cubic", "head cubic x2 Resize -> Pad + depthwise Conv + DepthToSpace; prints 1 or 0",
     [](Bytes& m) { return count(zo::rewriteHeadCubic(m)); }},
};

const Pass* findPass(const std::string& name) {
    for (const Pass& p : kPasses)
        if (name == p.name) return &p;
    return nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: graphtool <pass>[,<pass>...] <in.onnx> [<out.onnx>]\npasses:\n");
    for (const Pass& p : kPasses) std::fprintf(stderr, "  %-28s %s\n", p.name, p.what);
    return 2;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return b;
}

void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Pass& p : kPasses) std::printf("%s\n", p.name);
        return 0;
    }
    if (argc != 3 && argc != 4) return usage();
    std::vector<const Pass*> passes;
    const std::string list = argv[1];
    for (size_t start = 0, comma; start <= list.size(); start = comma + 1) {
        comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(start, comma - start);
        const Pass* p = findPass(name);
        if (!p) {
            std::fprintf(stderr, "graphtool: unknown pass \"%s\"\n", name.c_str());
            return usage();
        }
        passes.push_back(p);
    }
    try {
        Bytes model = readAll(argv[2]);
        for (const Pass* p : passes) {
            const std::string result = p->run(model);
            std::printf("%s: %s\n", p->name, result.c_str());
        }
        if (argc == 4) writeAll(argv[3], model);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "graphtool: %s\n", e.what());
        return 1;
    }
    return 0;
}
