// Running a program without a shell and capturing what it writes.
#pragma once

#include <string>
#include <vector>

namespace vantorix_open {

struct Captured {
    int spawnError = 0;  // errno of starting the program; 0 when it ran
    int status = 0;      // exit status; 128 + signal number when killed
    std::string out, err;
};

// Starts `argv[0]` (looked up on PATH) with `argv`, standard input inherited,
// no other descriptor of this process, default SIGPIPE/SIGXFSZ handling;
// drains standard output and standard error together until both close, then
// waits for it. Call with the GIL held: it is released while waiting, and
// pending Python signals are checked every 200 ms (a raising handler kills
// the program and propagates).
Captured runCaptured(const std::vector<std::string>& argv);

}  // namespace vantorix_open
