// Opening an avatar: the manifest key scan against building the JSON tree,
// resolving an already unwrapped container against reading the container
// whole, and a fresh unwrap against copying the unpacked bundle directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zo/bundle/fs.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/json.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/members.h"

namespace {

// Appends the lowest `bytes` bytes of v, least significant first, and drops the rest; put(s, 9, 2)
// appends 0x09 then 0x00.
void put(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Besides the ten top-level scalars the benchmarks read, the manifest holds nested objects, arrays
// and a string containing brackets, so both the key scan and the tree parser have other structure
// to step over.
const std::string kManifest =
    R"({"format": "zo-bundle-v0", "agent": "bench", "NT": 250, "H": 512, "W": 512, "crop": 256, "amount": 1.3,
 "sigma": 2.0, "ksize": 13, "frames": 250, "M_src_w": 512, "M_src_h": 512,
 "tessera": {"bank": "tessera_bank.v1.json", "head": "tessera_head.v1.json", "rows": [1, 2, 3, 4, 5, 6, 7, 8]},
 "unified": {"canvas": 256, "ellipse": [0.1, 0.2, 0.3, 0.4], "notes": "brackets { [ inside a string"}})";

// A scratch bundle: 8 members of 3 MiB and the manifest, as a directory
// (src/) and as a container (ava.imx), under one temporary folder.
struct Scratch {
    std::string root;
    // Writes the members into src/, then builds ava.imx from them: a header of the four magic
    // bytes and two 2-byte fields (the second is the member count, 9), a table with one entry per
    // member, then every member's bytes back to back.
    Scratch() {
        std::string tmpl = "/tmp/zo-bench-XXXXXX";
        root = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(root + "/src");
        std::string table, payload;
        const auto add = [&](const std::string& name, const std::string& data) {
            FILE* f = std::fopen((root + "/src/" + name).c_str(), "wb");
            std::fwrite(data.data(), 1, data.size(), f);
            std::fclose(f);
        };
        add("manifest.json", kManifest);
        for (int i = 0; i < 8; ++i) add("m" + std::to_string(i) + ".bin", std::string(3 << 20, char('a' + i)));
        std::string head = std::string("IMX\0", 4);
        put(head, 2, 2);
        put(head, 9, 2);
        // Header size, 4 + 2 + 2. The next loop adds each table entry's size, 2 (name length) +
        // name + 16 (offset and size), so pos ends at the first payload byte; "manifest.json"
        // alone adds 2 + 13 + 16 = 31.
        uint64_t pos = 8;
        // The manifest comes first in both the table and the payload, followed by m0.bin to
        // m7.bin.
        std::string names[9] = {"manifest.json"};
        for (int i = 0; i < 8; ++i) names[i + 1] = "m" + std::to_string(i) + ".bin";
        for (const std::string& n : names) pos += 2 + n.size() + 16;
        for (const std::string& n : names) {
            const std::string data = zo::readWholeFile(root + "/src/" + n);
            put(table, n.size(), 2);
            table += n;
            // Offsets count from the start of the file and grow by each member's size, so the
            // payloads follow one another in table order.
            put(table, pos, 8);
            put(table, data.size(), 8);
            payload += data;
            pos += data.size();
        }
        FILE* f = std::fopen((root + "/ava.imx").c_str(), "wb");
        const std::string all = head + table + payload;
        std::fwrite(all.data(), 1, all.size(), f);
        std::fclose(f);
    }
    // Runs at static destruction and removes the container, src/ and any copy/ left by
    // BM_CopyDirectory.
    ~Scratch() { zo::removeTree(root); }
};

// Built on first use, once per process, so the two manifest benchmarks run without creating any
// files.
Scratch& scratch() {
    static Scratch s;
    return s;
}

}  // namespace

static void BM_ManifestKeyScan(benchmark::State& state) {
    for (auto _ : state) {
        int64_t sum = 0;
        for (const char* key : {"NT", "H", "W", "crop", "amount", "sigma", "ksize", "frames", "M_src_w", "M_src_h"})
            sum += zo::findScalarKey(kManifest, key);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ManifestKeyScan);

static void BM_ManifestJsonTree(benchmark::State& state) {
    for (auto _ : state) {
        const zo::JsonValue v = zo::parseJsonText(kManifest);
        double sum = 0;
        for (const char* key : {"NT", "H", "W", "crop", "amount", "sigma", "ksize", "frames", "M_src_w", "M_src_h"})
            if (const zo::JsonValue* x = v.find(key)) sum += x->number;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ManifestJsonTree);

static void BM_ResolveUnwrapped(benchmark::State& state) {
    const std::string c = scratch().root + "/ava.imx";
    // The untimed first call unwraps the container, so the loop times only resolving one that is
    // already unwrapped.
    zo::resolveBundleDir(c);
    for (auto _ : state) benchmark::DoNotOptimize(zo::resolveBundleDir(c));
}
BENCHMARK(BM_ResolveUnwrapped);

static void BM_ReadContainerWhole(benchmark::State& state) {
    const std::string c = scratch().root + "/ava.imx";
    for (auto _ : state) benchmark::DoNotOptimize(zo::readWholeFile(c).size());
}
BENCHMARK(BM_ReadContainerWhole)->Unit(benchmark::kMillisecond);

static void BM_UnwrapFresh(benchmark::State& state) {
    const std::string c = scratch().root + "/ava.imx";
    // The redirect lasts for the rest of the process, so nothing the unwrap writes to stderr
    // shows.
    if (!std::freopen("/dev/null", "w", stderr)) state.SkipWithError("cannot silence the unwrap log");
    for (auto _ : state) {
        // Removes this file before each unwrap so that every iteration unwraps afresh instead of
        // finding an earlier result.
        zo::removeFile(zo::unwrapDestination(c) + ".imx_unwrapped");
        benchmark::DoNotOptimize(zo::unwrapImx(c));
    }
    // 24 MiB is the 8 members of 3 MiB; the manifest's few bytes are left out.
    state.SetBytesProcessed(state.iterations() * (24 << 20));
}
BENCHMARK(BM_UnwrapFresh)->Unit(benchmark::kMillisecond);

static void BM_CopyDirectory(benchmark::State& state) {
    const std::string src = scratch().root + "/src", dst = scratch().root + "/copy";
    for (auto _ : state) {
        // std::filesystem::copy without an overwrite option fails on files that already exist, so
        // the previous copy is removed first and its removal is timed with it.
        zo::removeTree(dst);
        std::filesystem::copy(src, dst, std::filesystem::copy_options::recursive);
    }
    state.SetBytesProcessed(state.iterations() * (24 << 20));
}
BENCHMARK(BM_CopyDirectory)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
