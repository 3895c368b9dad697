// Helpers shared by the C++ test suites: scratch directories, small file I/O,
// environment overrides and the synthetic avatar generator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zotest {

// A fresh directory under the system's temporary folder, removed (with
// everything below it) when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Sets (or, with a null value, unsets) an environment variable for the
// object's lifetime and restores the previous state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// Runs `python -m <module> <args>` from tools/ with the project's virtual
// environment (the whole generator, or one of its modules such as
// "avatargen.driver"); throws with the generator's output when it fails.
void runAvatarGen(const std::string& args, const std::string& module = "avatargen");

// Runs a shell command; returns its exit status and fills `output` with what
// it printed on stdout and stderr.
int runCommand(const std::string& cmd, std::string* output = nullptr);

std::string sourceDir();

// What a call did when run in a child process: the message of the exception
// it threw (empty when it returned), whether the child finished on its own
// within the time limit, and how much memory it took beyond what it had when
// it started (peak resident set, KiB).
struct BoundedRun {
    std::string message;
    bool finished = false;
    long extraKiB = 0;
    double seconds = 0;
};

// Runs `fn` in a forked child, killed after `limitSeconds`. For hostile-input
// tables: a case that blocks, crashes or spends memory shows in the result.
BoundedRun runBounded(const std::function<void()>& fn, double limitSeconds = 10);

// Hostile cases must be refused in well under this much extra memory.
constexpr long kHostileMemoryKiB = 256 * 1024;

// Speech-like audio at 16 kHz, full scale 1: bursts of shaped noise
// ("syllables" of 0.2 s, every fifth one silent) between pauses.
std::vector<float> speechLike(int samples, uint32_t seed = 1);

// A FIFO at `path` (nothing ever writes to it).
void makeFifo(const std::string& path);

// The generator's mouth box (fractions of the crop side) mapped into the frame
// by the paste matrix of source frame si (the bundle's M.f32).
struct MouthBox {
    double x0, y0, x1, y1;
    bool holds(int x, int y, double margin) const {
        return x >= x0 - margin && x <= x1 + margin && y >= y0 - margin && y <= y1 + margin;
    }
};
MouthBox mouthBox(const std::string& bundle, int si, int crop);

}  // namespace zotest
