#include "vantorix/_open/cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "vantorix/_open/cache_fs.h"
#include "vantorix/_open/common.h"
#include "zo/graph/sha256.h"

namespace vantorix_open {

namespace {

constexpr double kDefaultCacheGb = 10.0;
constexpr int kEvictMinIdle = 3600;
constexpr double kUnlockedInUse = 604800.0;  // a week: in use without locks
constexpr double kStaleStaging = 86400.0;    // a day: staging gone whoever owns it
constexpr size_t kHashBlock = 4u << 20;
constexpr const char* kPrepare = "could not prepare that avatar";

py::module_ os() { return py::module_::import("os"); }

std::string fsBytes(py::handle path) { return os().attr("fsencode")(os().attr("fspath")(path)).cast<std::string>(); }

// Takes `mu` with the GIL released, so a thread holding it may wait for the GIL.
std::unique_lock<std::mutex> lockReleased(std::mutex& mu) {
    py::gil_scoped_release nogil;
    return std::unique_lock<std::mutex>(mu);
}

std::mutex g_heldMu;         // guards _HELD
std::mutex g_materialiseMu;  // one unfold at a time: one staging name per process

bool locksAvailable() { return !global("_fcntl").is_none(); }

// ---------------------------------------------------------------- location

py::object cacheRoot() {
    py::object value = os().attr("environ").attr("get")("VANTORIX_CACHE_DIR");
    if (value.is_none()) value = py::str("~/.cache/vantorix");
    return os().attr("path").attr("expanduser")(value);
}

// The cap in bytes; infinity and NaN raise as int() raises for them.
int64_t cacheCapBytes() {
    py::object text = os().attr("environ").attr("get")("VANTORIX_AVATAR_CACHE_GB");
    double gb = kDefaultCacheGb;
    if (!text.is_none() && py::len(text) > 0) {
        PyObject* f = PyFloat_FromString(text.ptr());
        if (f) {
            gb = PyFloat_AsDouble(f);
            Py_DECREF(f);
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    if (gb < 0) gb = 0;
    if (std::isinf(gb)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        throw py::error_already_set();
    }
    if (std::isnan(gb)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        throw py::error_already_set();
    }
    const double bytes = gb * 1e9;  // a huge finite cap saturates
    if (bytes >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<int64_t>(bytes);
}

// ------------------------------------------------------------ content key

bool isKeyDigits(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The memo's key digits, or empty when it is missing, unreadable or malformed.
std::string readMemo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, size_t(n));
    }
    ::close(fd);
    const char* ws = " \t\n\r\v\f";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    text = text.substr(b, text.find_last_not_of(ws) - b + 1);
    return isKeyDigits(text) ? text : std::string();
}

void storeMemo(const std::string& idx, const std::string& memo, const std::string& digits) {
    if (!makeDirs(idx)) return;
    const std::string tmp = memo + "." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    const bool ok = ::write(fd, digits.data(), digits.size()) == ssize_t(digits.size());
    if (::close(fd) == 0 && ok) ::rename(tmp.c_str(), memo.c_str());
}

// The first 32 hex digits of the SHA-256 of the file's bytes, read in 4 MiB blocks.
std::string hashFile(py::handle source) {
    const std::string path = fsBytes(source);
    int err = 0;
    std::string hex;
    {
        py::gil_scoped_release nogil;
        // Non-blocking, so a FIFO swapped in after the caller's status test
        // is refused here instead of waiting for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd < 0) {
            err = errno;
        } else if (::fstat(fd, &st) != 0) {
            err = errno;
            ::close(fd);
        } else if (!S_ISREG(st.st_mode)) {
            err = EINVAL;
            ::close(fd);
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            zo::Sha256 h;
            std::vector<unsigned char> buf(kHashBlock);
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) err = errno;
                if (n <= 0) break;
                h.update(buf.data(), uint64_t(n));
            }
            ::close(fd);
            if (!err) hex = h.hexDigest();
        }
    }
    if (err) raiseOSError(err, py::str(source).cast<std::string>());
    return hex.substr(0, 32);
}

py::str contentKey(py::handle source, py::handle st, py::handle avatars) {
    py::object abs = os().attr("path").attr("abspath")(source);
    py::object identity = abs + py::str(" ") + py::str(st.attr("st_size")) + py::str(" ") +
                          py::str(st.attr("st_mtime_ns")) + py::str(" ") + py::str(st.attr("st_ino"));
    const std::string idText = identity.attr("encode")("utf-8", "surrogateescape").cast<std::string>();
    const std::string idx = joinPath(fsBytes(avatars), ".idx");
    const std::string memo = joinPath(idx, zo::sha256Hex(idText.data(), idText.size()).substr(0, 32));
    std::string digits = readMemo(memo);
    if (digits.empty()) {
        digits = hashFile(source);
        storeMemo(idx, memo, digits);
    }
    return py::str("sha256-" + digits);
}

// ------------------------------------------------------------------- holds

bool pidAlive(py::handle pidObj) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(pidObj.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long pid = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || pid <= 0 || pid > INT_MAX) return false;  // no such process can exist
    if (::kill(pid_t(pid), 0) == 0) return true;
    return errno != ESRCH;
}

void touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// Holds the entry `dest`: a fresh modification time and, where locks exist,
// a shared lock on its manifest kept in _HELD for the life of the process.
// `forUse`: wait for the lock (a sweeper's exclusive probe is brief) and
// answer true only when the lock is on the entry's current manifest.
// Without `forUse` a lock that cannot be taken at once is skipped.
bool holdEntry(py::handle destObj, bool forUse) {
    const std::string dest = fsBytes(destObj);
    touch(dest);
    if (!locksAvailable()) return true;
    const std::string marker = joinPath(dest, "manifest.json");
    auto guard = lockReleased(g_heldMu);
    py::object held = global("_HELD");
    if (held.contains(destObj)) {
        if (!forUse) return true;
        const int fd = held[destObj].cast<int>();
        if (sameFile(fd, marker)) return true;
        // The entry was replaced since it was held: hold the new one.
        ::close(fd);
        held.attr("pop")(destObj);
    }
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int rc;
    if (forUse) {
        py::gil_scoped_release nogil;
        while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
    } else {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    }
    if (rc != 0 || (forUse && !sameFile(fd, marker))) {
        ::close(fd);
        return false;
    }
    try {
        held[destObj] = fd;
    } catch (...) {
        ::close(fd);
        throw;
    }
    return true;
}

void hold(py::handle dest) {
    try {
        holdEntry(dest, false);
    } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
    } catch (const std::exception&) {
    }
}

bool inUse(py::handle entry, double idle) {
    if (!locksAvailable()) return idle < kUnlockedInUse;
    const std::string marker = joinPath(fsBytes(entry), "manifest.json");
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

// ------------------------------------------------------------------ sweep

// Moves `entry` out of the way under a staging name of this process, then
// removes it; a crash in between leaves the staging to a later sweep.
// Called with the entry's exclusive lock held where locks exist.
void renameAndRemove(const std::string& entry) {
    const std::string staging = entry + ".tmp." + std::to_string(::getpid());
    py::gil_scoped_release nogil;
    removeTree(staging);
    if (::rename(entry.c_str(), staging.c_str()) == 0) removeTree(staging);
}

// Evicts `entry` unless some process holds it or it was used within the
// last hour (its idle time is read again once nobody can take a hold).
void evict(const std::string& entry) {
    struct stat st;
    if (!locksAvailable()) {
        if (::lstat(entry.c_str(), &st) != 0 || idleSeconds(st, wallNow()) < kUnlockedInUse) return;
        renameAndRemove(entry);
        return;
    }
    const int fd = ::open(joinPath(entry, "manifest.json").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    if (::lstat(entry.c_str(), &st) == 0 && idleSeconds(st, wallNow()) >= kEvictMinIdle) renameAndRemove(entry);
    if (fd >= 0) ::close(fd);
}

bool gone(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

struct Candidate {
    double idle;
    uint64_t size;
    std::string path;
};

void sweepOrRaise(py::handle avatarsObj, py::handle keepObj) {
    const double now = wallNow();
    const int64_t cap = cacheCapBytes();
    const std::string avatars = fsBytes(avatarsObj), keep = fsBytes(keepObj);
    const bool locks = locksAvailable();
    py::object tmpRe = global("_TMP_RE");

    py::list names = os().attr("listdir")(py::bytes(avatars));
    uint64_t total = 0;
    std::vector<Candidate> candidates;
    for (py::handle nameObj : names) {
        const std::string name = nameObj.cast<std::string>();
        if (name.empty() || name[0] == '.') continue;
        const std::string path = joinPath(avatars, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) raiseOSError(errno, path);
        if (!S_ISDIR(st.st_mode)) continue;
        const double idle = idleSeconds(st, now);
        py::object m = tmpRe.attr("match")(os().attr("fsdecode")(nameObj));
        if (!m.is_none()) {
            // Owners are proven dead only where locks exist; elsewhere a
            // staging directory waits out the day.
            const bool ownerDead = locks && !pidAlive(py::int_(m.attr("group")(1)));
            if (idle > kEvictMinIdle && (idle > kStaleStaging || ownerDead)) {
                py::gil_scoped_release nogil;
                removeTree(path);
            }
            continue;
        }
        uint64_t size;
        {
            py::gil_scoped_release nogil;
            size = treeBytes(path);
        }
        total += size;
        if (path != keep) candidates.push_back({idle, size, path});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(b.idle, b.size, b.path) < std::tie(a.idle, a.size, a.path);
    });
    for (const Candidate& c : candidates) {
        if (total <= uint64_t(cap)) break;
        if (c.idle < kEvictMinIdle) continue;
        const std::string staging = c.path + ".tmp." + std::to_string(::getpid());
        evict(c.path);
        if (gone(c.path) && gone(staging)) total -= std::min(total, c.size);
    }
}

void sweep(py::handle avatars, py::handle keep) {
    try {
        sweepOrRaise(avatars, keep);
    } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
    } catch (const std::exception&) {
    }
}

// -------------------------------------------------------------- materialise

void setSwept() { setGlobal("_SWEPT", py::bool_(true)); }

}  // namespace

py::object materialise(py::object source) {
    py::object path = os().attr("path");
    if (path.attr("isdir")(source).cast<bool>()) return source;
    py::object st = os().attr("stat")(source);
    // Only a regular file is an avatar file: a FIFO or a device would block
    // the hash or feed it without end.
    if (!S_ISREG(st.attr("st_mode").cast<unsigned long>()))
        raiseError(refuse("InvalidAvatar", "that is not a usable avatar",
                          py::str("not a regular file: ") + py::str(source)));
    py::object avatars = path.attr("join")(cacheRoot(), "avatars");
    auto guard = lockReleased(g_materialiseMu);

    py::object key;
    try {
        key = contentKey(source, st, avatars);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raiseFromNone(refuse("Failed", kPrepare, e.value()), e.value());
    }
    py::object dest = path.attr("join")(avatars, key);
    py::object marker = path.attr("join")(dest, "manifest.json");
    auto present = [&] { return path.attr("isfile")(marker).cast<bool>(); };

    // An entry can vanish between the marker test and the hold (a sweep in
    // another process evicting it); then it is unfolded again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (present()) {
            if (!holdEntry(dest, true)) continue;
            if (!global("_SWEPT").cast<bool>()) {
                setSwept();
                sweep(avatars, dest);
            }
            return dest;
        }
        py::object unfold = py::module_::import("vantorix._offline").attr("unfold_imx");
        py::object tmp = dest + py::str(".tmp.") + py::str(py::int_(::getpid()));
        const std::string tmpBytes = fsBytes(tmp);
        auto dropStaging = [&] {
            py::gil_scoped_release nogil;
            removeTree(tmpBytes);
        };
        try {
            dropStaging();
            os().attr("makedirs")(tmp, py::arg("exist_ok") = true);
            unfold(source, tmp);
            os().attr("rename")(tmp, dest);
        } catch (py::error_already_set& e) {
            dropStaging();
            if (e.matches(PyExc_OSError)) {
                if (present()) {
                    if (holdEntry(dest, true)) return dest;
                    continue;
                }
                raiseFromNone(refuse("Failed", kPrepare, e.value()), e.value());
            }
            if (!isOrdinary(e)) throw;
            raiseFromNone(refuse("InvalidAvatar", "that is not a usable avatar", e.value()), e.value());
        }
        if (!holdEntry(dest, true)) continue;
        setSwept();
        sweep(avatars, dest);
        return dest;
    }
    raiseError(refuse("Failed", kPrepare, py::str("the cache entry was removed each time it was opened")));
}

void registerCache(py::module_& m) {
    m.attr("_DEFAULT_CACHE_GB") = kDefaultCacheGb;
    m.attr("_EVICT_MIN_IDLE_S") = kEvictMinIdle;
    m.attr("_TMP_RE") = py::module_::import("re").attr("compile")(R"(^.+\.tmp\.(\d+)$)");
    m.attr("_HELD") = py::dict();
    m.attr("_SWEPT") = false;
    py::object fcntl = py::none();
    try {
        fcntl = py::module_::import("fcntl");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("_fcntl") = fcntl;

    m.def("_cache_root", &cacheRoot, "The avatar cache root: VANTORIX_CACHE_DIR, else ~/.cache/vantorix.");
    m.def("_cache_cap_bytes", &cacheCapBytes, "The cache cap in bytes, from VANTORIX_AVATAR_CACHE_GB.");
    m.def("_content_key", &contentKey, "The content key of an avatar file, remembered per file identity.");
    m.def("_hold", &hold, "Marks a cache entry used now and holds it until the process ends.");
    m.def("_in_use", &inUse, "True when some process holds the cache entry.");
    m.def("_pid_alive", &pidAlive, "False only when no process has that id.");
    m.def("_du", [](py::handle p) {
        const std::string s = fsBytes(p);
        py::gil_scoped_release nogil;
        return treeBytes(s);
    }, "Bytes of the non-directories under a directory (no link followed).");
    m.def("_sweep", &sweep, "Clears dead staging directories and evicts idle entries down to the cap.");
    m.def("_materialise", &materialise, "The bundle directory of an avatar: itself, or its cache entry.");
}

}  // namespace vantorix_open
