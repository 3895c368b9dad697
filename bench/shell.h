// Runs a shell command for a benchmark's set-up and returns what it printed;
// a command that cannot start or exits non-zero throws with its output.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zobench {

inline std::string run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
    return out;
}

}  // namespace zobench
