/*
 * Runs a program through posix_spawnp with its standard output and standard error on two
 * close-on-exec pipes, then reads both in one poll loop until each reaches end of file, and reaps
 * the child. The Fd holders close every pipe end on any exit path. That includes the exceptions
 * raised when poll fails or a Python signal handler raises, and in those cases the child is killed
 * and reaped first.
 */
#include "vantorix/_open/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <pybind11/pybind11.h>

#include "vantorix/_open/common.h"

extern char** environ;

namespace vantorix_open {

namespace {

// Owns one descriptor; -1 means none, and reset may be called any number of times.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Waits for `pid` with the GIL released; EINTR is retried.
int waitExit(pid_t pid) {
    int st = 0;
    py::gil_scoped_release nogil;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 255;
}

}  // namespace

Captured runCaptured(const std::vector<std::string>& argv) {
    Captured r;
    Fd outR, outW, errR, errW;
    int p[2];
    // Close-on-exec keeps these ends out of the child. The dup2 actions below give it fresh copies
    // on 1 and 2 without that flag, and every descriptor from 3 up is closed.
    if (::pipe2(p, O_CLOEXEC) != 0) raiseOSError(errno);
    outR.fd = p[0], outW.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) raiseOSError(errno);
    errR.fd = p[0], errW.fd = p[1];

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGXFSZ);
    sigemptyset(&none);
    // Python ignores SIGPIPE, and an ignored disposition survives exec, so both signals are reset
    // to default for the child.
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or the reads below never see end of file.
    outW.reset();
    errW.reset();
    if (rc != 0) {
        // No child exists here, so nothing is waited for.
        r.spawnError = rc;
        return r;
    }

    // Both pipes drained together, so a program that fills one while we
    // block on the other cannot stall.
    char buf[65536];
    for (;;) {
        pollfd fds[2];
        int n = 0;
        if (outR.fd >= 0) fds[n++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) fds[n++] = {errR.fd, POLLIN, 0};
        if (n == 0) break;
        int ready;
        {
            py::gil_scoped_release nogil;
            // The 200 ms timeout bounds how long a pending Python signal waits before it is
            // noticed.
            ready = ::poll(fds, n, 200);
        }
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                const int err = errno;
                ::kill(pid, SIGKILL);
                waitExit(pid);
                raiseOSError(err);
            }
            if (PyErr_CheckSignals() != 0) {
                ::kill(pid, SIGKILL);
                waitExit(pid);
                throw py::error_already_set();
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            // A descriptor whose read hits end of file or a non-EINTR error is closed and drops
            // out of the next poll set; the loop ends once both are closed.
            if (!fds[i].revents) continue;
            Fd& src = fds[i].fd == outR.fd ? outR : errR;
            std::string& dst = fds[i].fd == outR.fd ? r.out : r.err;
            ssize_t got;
            {
                py::gil_scoped_release nogil;
                got = ::read(src.fd, buf, sizeof buf);
            }
            if (got > 0)
                dst.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                src.reset();
        }
    }
    r.status = waitExit(pid);
    return r;
}

}  // namespace vantorix_open
