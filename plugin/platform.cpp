/*
 * Implements the platform layer on POSIX. It provides a cached environment reader whose returned
 * text stays valid for the life of the process, and hand-written UTF-8/UTF-16 converters. File
 * attributes come from lstat and stat, and the module's own path from dladdr. Libraries are loaded
 * through dlopen, and printf-style output goes through thin vararg wrappers.
 */
#include "plugin/platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "zo/bundle/fs.h"

namespace plugin {

const char* getenvU8Cached(const char* name) {
    if (!name) return nullptr;
    const char* value = std::getenv(name);  // POSIX environments are UTF-8 bytes already
    if (!value) return nullptr;
    // Each variable name keeps every distinct value it has shown, once each. For example, value A
    // fills slot 0; a change to B adds slot 1; a return to A finds slot 0 again instead of adding
    // a slot.
    struct Entry {
        // emplace_back on a deque does not invalidate references to existing elements, so earlier
        // returned pointers survive growth.
        std::deque<std::string> slots;  // never shrinks: addresses stay valid
        const std::string* current = nullptr;
    };
    // Created once, never destroyed: texts stay valid during shutdown too.
    static std::mutex* mu = new std::mutex;
    static auto* cache = new std::map<std::string, Entry>;
    // The lock covers the map and the slots; std::getenv itself is called before it.
    std::lock_guard<std::mutex> lock(*mu);
    Entry& e = (*cache)[name];
    // Fast path: an unchanged value returns the current slot without scanning.
    if (!e.current || *e.current != value) {
        e.current = nullptr;
        for (const std::string& s : e.slots)
            if (s == value) e.current = &s;
        if (!e.current) e.current = &e.slots.emplace_back(value);
    }
    return e.current->c_str();
}

// Decodes UTF-8 to UTF-16. For example, C3 A9 has lead 0xC3, so more = 1 and v = 0x03, then (0x03
// << 6) | 0x29 = 0xE9.
std::u16string utf8ToUtf16(const char* text) {
    std::u16string out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned lead = *p;
        if (lead < 0x80) {
            out.push_back(static_cast<char16_t>(lead));
            ++p;
            continue;
        }
        int more;
        uint32_t v;
        if (lead >= 0xC0 && lead <= 0xDF) {
            more = 1;
            v = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            v = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            more = 3;
            v = lead & 0x07;
        } else {
            out.push_back(u'\uFFFD');
            ++p;
            continue;
        }
        ++p;
        bool broken = false;
        for (int i = 0; i < more; ++i) {
            if (*p < 0x80 || *p > 0xBF) {  // NUL included: the broken byte is not consumed
                broken = true;
                break;
            }
            v = (v << 6) | (*p & 0x3F);
            ++p;
        }
        // Surrogate values and anything past U+10FFFF are replaced. For example, F4 90 80 80
        // decodes to 0x110000 and becomes U+FFFD.
        if (broken || v >= 0x110000 || (v >= 0xD800 && v <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
        } else if (v >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(v));
        }
    }
    return out;
}

std::string utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (!text) return out;
    for (const char16_t* p = text; *p;) {
        uint32_t v = *p++;
        // A high surrogate combines only with a following low one. At the terminator *p is 0,
        // which fails the range test, so the loop never reads past it. For example, D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (v >= 0xD800 && v <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (static_cast<uint32_t>(*p) - 0xDC00);
            ++p;
        } else if (v >= 0xD800 && v <= 0xDFFF) {
            v = 0xFFFD;
        }
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (v >> 18)));
            out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
    }
    return out;
}

FILE* fopenU8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // POSIX paths are byte strings, so the UTF-8 text is passed through unchanged.
    return std::fopen(path, mode);
}

// lstat describes a link itself, and stat follows the link only to add the directory bit.
int fileAttributes(const std::string& path) {
    struct stat sb{};
    if (path.empty() || ::lstat(path.c_str(), &sb) != 0) return -1;
    int attrs = 0;
    if (S_ISLNK(sb.st_mode)) {
        attrs |= kAttrReparsePoint;
        struct stat target{};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs |= kAttrDirectory;
    } else if (S_ISDIR(sb.st_mode)) {
        attrs |= kAttrDirectory;
    }
    // The read-only bit reflects only the owner's write bit, not whether the current process could
    // write.
    if (!(sb.st_mode & S_IWUSR)) attrs |= kAttrReadOnly;
    return attrs;
}

bool fileReadable(const std::string& path) {
    // The engine's open: never blocks on a FIFO or a device, and only a
    // regular file counts.
    uint64_t size = 0;
    zo::OpenStatus status;
    return zo::openRegularFile(path, size, status) != nullptr;
}

std::string modulePath() {
    Dl_info info{};
    // dladdr on a function inside this module reports the file containing it, which is the
    // plug-in's shared object or, when linked in, the program.
    if (!::dladdr(reinterpret_cast<void*>(&modulePath), &info) || !info.dli_fname || !*info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos) {
        // The main program reports the name it was started under: ask the kernel.
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        // readlink does not terminate the text, and a result that fills the buffer may be cut, so
        // it is refused.
        if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
        path.assign(buf, static_cast<size_t>(n));
    } else if (path[0] != '/') {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return {};
        path = real;
        std::free(real);
    }
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// For example, "/opt/p/lib.so" gives "/opt/p", and "/lib.so" gives "" because its only slash is at
// position 0.
std::string moduleDir() {
    const std::string path = modulePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool setenvU8(const char* name, const char* value) {
    if (!name || !*name) return false;
    // A null value sets the variable to empty, and the third argument 1 overwrites an existing
    // value.
    return ::setenv(name, value ? value : "", 1) == 0;
}

void* openLibrary(const std::string& nameOrPath, std::string& error) {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at a later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* lib = ::dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + nameOrPath);
    }
    return lib;
}

void* openLoadedLibrary(const std::string& name) {
    // RTLD_NOLOAD makes dlopen return a handle only for a library already in the process and never
    // loads one.
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void* librarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return ::dlsym(library, name);
}

void logPrintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stream, format, ap);
    va_end(ap);
}

int formatToBuffer(char* buffer, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    // Any negative vsnprintf result is reported as -1.
    return n < 0 ? -1 : n;
}

}  // namespace plugin
