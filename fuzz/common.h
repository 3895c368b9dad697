// Shared by the harnesses: a private scratch folder on a memory file system
// (file writes and syncs there cost no disk time), whole-file writes, and
// the one kind of failure a reader may report for bad input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zo/bundle/fs.h"

namespace fuzz {

// The process's scratch folder, made on first use and removed at exit.
inline const std::string& scratch() {
    static const std::string dir = [] {
        const char* base = std::getenv("ZO_FUZZ_SCRATCH");
        std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/zo-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            tmpl = "/tmp/zo-fuzz-XXXXXX";
            if (!::mkdtemp(tmpl.data())) std::abort();
        }
        static const std::string keep = tmpl;
        std::atexit([] { zo::removeTree(keep); });
        return tmpl;
    }();
    return dir;
}

inline void writeFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    writeFile(path, bytes.data(), bytes.size());
}

// Runs a reader on hostile bytes: refusing them with a runtime error is the
// expected outcome; any other exception, a crash or a sanitizer report is a
// finding.
template <class Fn>
void refusalsOnly(Fn&& fn) {
    try {
        fn();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace fuzz
