// The director's load-time graph layer: SHA-256 against OpenSSL's, and the
// compose v2 splice of a large director against its own floor (hashing the
// member bytes once and copying them once).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/onnx_build.h"
#include "zo/graph/compose_v2.h"
#include "zo/graph/onnx_wire.h"
#include "zo/graph/sha256.h"

namespace {

using zo::Bytes;

// Deterministic filler: a fixed-seed linear congruential step per byte, keeping the top 8 bits of
// the 32-bit state, so the same n always yields the same bytes and every run hashes and splices
// identical input.
Bytes pattern(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (auto& v : b) v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return b;
}

// Reference digest through OpenSSL's one-shot EVP_Digest, spelled as lowercase hex with two
// characters per byte, high nibble first; a 32-byte SHA-256 digest gives 64 characters.
std::string openSslHex(const Bytes& b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += {hex[md[i] >> 4], hex[md[i] & 15]};
    return s;
}

// Checked before timing: both give the same digest.
bool sameDigest(benchmark::State& st, const Bytes& b) {
    // Runs once per benchmark before its loop; on a mismatch the message goes to stderr as well as
    // to SkipWithError, so the row reports the error instead of a time.
    const std::string ours = zo::sha256Hex(b.data(), b.size()), theirs = openSslHex(b);
    if (ours == theirs) return true;
    const std::string msg = "output differs: SHA-256 " + ours + " against OpenSSL's " + theirs;
    std::fprintf(stderr, "%s\n", msg.c_str());
    st.SkipWithError(msg.c_str());
    return false;
}

void BM_Sha256Zo(benchmark::State& st) {
    // range(0) is the input size registered below: 1 KiB, 1 MiB or 32 MiB.
    const Bytes b = pattern(static_cast<size_t>(st.range(0)));
    if (!sameDigest(st, b)) return;
    for (auto _ : st) benchmark::DoNotOptimize(zo::sha256Hex(b.data(), b.size()));
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_Sha256OpenSsl(benchmark::State& st) {
    const Bytes b = pattern(static_cast<size_t>(st.range(0)));
    if (!sameDigest(st, b)) return;
    for (auto _ : st) {
        // Only the raw digest is timed here, while the row above also builds its hex string.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

BENCHMARK(BM_Sha256Zo)->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20);

// A member of 400 nodes with 200 weight initializers of 160 KiB (~32 MiB)
// and a structure naming every node by placeholder plus a compose stage.
struct Director {
    Bytes member, structure;
    std::string memberSha, structureSha;

    Director() {
        using namespace graphtest;
        // One 160 KiB block is reused for all 200 initializers: 200 x 160 KiB gives the roughly 32
        // MiB member.
        const Bytes weights = pattern(160 << 10);
        Bytes mg, sg;
        std::string prev = "x";
        for (int i = 0; i < 400; ++i) {
            const std::string out = "t" + std::to_string(i);
            // Nodes i and i + 1 for even i share weight i / 2, so nodes 398 and 399 read w199, the
            // last of the 200 initializers written below.
            const std::string w = "w" + std::to_string(i / 2);
            zo::writeNode(mg, i % 2 ? "Add" : "Mul", {prev, w}, out, "n" + std::to_string(i), {});
            sg += field(f::kGraphNode, placeholder(i, {prev, w}, {out}));
            prev = out;
        }
        for (int i = 0; i < 200; ++i)
            zo::writeInitializer(mg, "w" + std::to_string(i), 1, {int64_t(weights.size() / 4)}, weights.data(),
                                 weights.size());
        mg += field(f::kGraphInput, valueInfo("x", {1, 3, 64, 64}));
        // The compose stage multiplies the chain's last output, t399, by lip_delivery to give rgb.
        zo::writeNode(sg, "Mul", {prev, "lip_delivery"}, "rgb", "compose", {});
        sg += field(f::kGraphInput, valueInfo("x", {1, 3, 64, 64}));
        sg += field(f::kGraphInput, valueInfo("lip_delivery", {1, 1, 64, 64}));
        member = model(mg);
        memberSha = zo::sha256Hex(member.data(), member.size());
        // The member's digest goes into the structure's metadata, so structureSha covers it too.
        structure = model(sg, metadata("compose_v2.source_sha256", memberSha));
        structureSha = zo::sha256Hex(structure.data(), structure.size());
    }
};

// Built on first use and shared by the splice, floor and listing rows; construction runs before
// any timing loop starts.
const Director& director() {
    static const Director d;
    return d;
}

void BM_SpliceComposeV2(benchmark::State& st) {
    const Director& d = director();
    std::string error;
    for (auto _ : st) {
        // Every iteration copies the member afresh, so each splice starts from the original bytes
        // and the copy is counted, as in the floor row.
        Bytes m = d.member;
        int32_t canvas = 0, first = 0;
        if (!zo::spliceComposeV2(m, d.structure, error, d.memberSha, &canvas, &first, d.structureSha))
            st.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(m.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.member.size()));
}

// The floor: copying the member and hashing it once, which every splice does.
void BM_SpliceFloorCopyAndHash(benchmark::State& st) {
    const Director& d = director();
    for (auto _ : st) {
        Bytes m = d.member;
        benchmark::DoNotOptimize(zo::sha256Hex(m.data(), m.size()));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.member.size()));
}

void BM_ListGraph(benchmark::State& st) {
    const Director& d = director();
    for (auto _ : st) {
        zo::GraphListing l;
        zo::listGraph(zo::protoGraphOf(d.member), l);
        benchmark::DoNotOptimize(l.nodes.data());
    }
}

BENCHMARK(BM_SpliceComposeV2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpliceFloorCopyAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListGraph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
