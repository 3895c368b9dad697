/*
 * Implements the shared test helpers. These cover scratch directories that delete themselves,
 * binary file I/O, environment overrides undone on destruction, shell and generator runs, and a
 * deterministic speech-like signal. runBounded forks the call into a child, polls it against a
 * deadline, and collects its exception text through a pipe together with its peak memory. mouthBox
 * reads a bundle's per-frame paste matrices to place the mouth region in frame coordinates.
 */
#include "common/fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zo/bundle/fs.h"

namespace zotest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zo-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { zo::removeTree(path_); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Reading through rdbuf keeps NUL and other binary bytes.
    s << f.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Records whether the variable existed, so the destructor can choose between restoring the old
    // value and unsetting it.
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

int runCommand(const std::string& cmd, std::string* output) {
    // stderr is merged into the pipe, so output holds both streams interleaved.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (output) *output = out;
    // A child killed by a signal also yields -1, the same as a failed popen.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string sourceDir() { return ZO_SOURCE_DIR; }

std::vector<float> speechLike(int samples, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(std::max(samples, 0)));
    // Mixes the seed into the generator state, so different seeds give different noise.
    uint32_t s = seed * 2654435761u + 1;
    auto noise = [&] {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits, recentred by 2^23 and scaled, lie in [-1, 1). For example, 0 maps to -1
        // and 2^24-1 maps to just under 1.
        return static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / float(1 << 23);
    };
    const int syllable = 3200;  // 0.2 s
    for (size_t i = 0; i < x.size(); ++i) {
        const int k = static_cast<int>(i / syllable);
        const float phase = static_cast<float>(i % syllable) / syllable;
        // With seed 1, syllables k = 2, 7, 12, … give (7k+1) % 5 == 0 and are silent: one in five.
        const bool voiced = (k * 7 + static_cast<int>(seed)) % 5 != 0;
        // A half-sine envelope over each syllable with a peak from 0.3 to 0.6, cycling with k % 4.
        const float env = voiced ? std::sin(3.14159265f * phase) * (0.3f + 0.1f * static_cast<float>(k % 4)) : 0.0f;
        x[i] = env * (0.6f * noise() + 0.4f * std::sin(0.07f * static_cast<float>(i)));
    }
    return x;
}

void runAvatarGen(const std::string& args, const std::string& module) {
    std::string out;
    const std::string cmd =
        "cd '" + sourceDir() + "/tools' && '" + std::string(ZO_PYTHON) + "' -m " + module + " " + args;
    if (runCommand(cmd, &out) != 0) throw std::runtime_error(module + " failed: " + cmd + "\n" + out);
}

namespace {

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // statm counts pages. With 4096-byte pages, each resident page adds 4 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

BoundedRun runBounded(const std::function<void()>& fn, double limitSeconds) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    const pid_t kid = ::fork();
    if (kid < 0) throw std::runtime_error("fork failed");
    if (kid == 0) {
        ::close(pipeFds[0]);
        std::string message;
        try {
            fn();
        } catch (const std::exception& e) {
            message = e.what();
            // An empty message would read as "returned normally", so a throw with empty text gets
            // a placeholder.
            if (message.empty()) message = "(empty exception text)";
        }
        size_t off = 0;
        while (off < message.size()) {
            const ssize_t n = ::write(pipeFds[1], message.data() + off, message.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    BoundedRun r;
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG lets the loop check the deadline every 5 ms instead of blocking.
        const pid_t done = ::wait4(kid, &status, WNOHANG, &usage);
        if (done == kid) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > limitSeconds) {
            ::kill(kid, SIGKILL);
            ::wait4(kid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only a normal exit with status 0 counts. A kill by SIGKILL or a crash leaves finished false.
    r.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.extraKiB = usage.ru_maxrss - before;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) r.message.append(buf, size_t(n));
    ::close(pipeFds[0]);
    return r;
}

void makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path);
}

MouthBox mouthBox(const std::string& bundle, int si, int crop) {
    const std::string m = readFile(bundle + "/M.f32");
    // Each source frame has six floats, the two rows of an affine matrix, so frame si starts at
    // float 6 * si.
    const float* p = reinterpret_cast<const float*>(m.data()) + 6 * si;
    const double fx[2] = {0.36 * crop, 0.64 * crop}, fy[2] = {0.62 * crop, 0.82 * crop};
    // Sentinels that every mapped corner replaces.
    MouthBox b{1e9, 1e9, -1e9, -1e9};
    for (double x : fx)
        for (double y : fy) {
            // Maps the four corners of the box. With crop 512 and an identity matrix the result is
            // x 184.32..327.68 and y 317.44..419.84.
            const double X = p[0] * x + p[1] * y + p[2], Y = p[3] * x + p[4] * y + p[5];
            b = {std::min(b.x0, X), std::min(b.y0, Y), std::max(b.x1, X), std::max(b.y1, Y)};
        }
    return b;
}

}  // namespace zotest
