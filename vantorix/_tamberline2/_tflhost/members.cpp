// Bundle members: a directory, a packed container or a ZIP archive, told
// apart anew on every call; members of a container or archive found by
// their base name.
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "imx_toc.h"
#include "members.h"
#include "zip_dir.h"

namespace tflhost {
namespace {

// The table with names decoded as strict UTF-8, or None (also for a name
// that is not UTF-8: such a file is no container).
py::object imxTocOf(const std::optional<std::vector<ImxTocEntry>>& toc) {
    if (!toc) return py::none();
    py::list out;
    for (const ImxTocEntry& e : *toc) {
        PyObject* name = PyUnicode_DecodeUTF8(e.name.data(), static_cast<Py_ssize_t>(e.name.size()), "strict");
        if (!name) {
            PyErr_Clear();
            return py::none();
        }
        out.append(py::make_tuple(py::reinterpret_steal<py::str>(name), e.offset, e.size));
    }
    return std::move(out);
}

py::object imxToc(int fd) { return imxTocOf(readImxTocAt(fd)); }

std::string fsText(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// A descriptor closed on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void refuseMember(const py::str& why) { throw MemberRefused(why.cast<std::string>()); }

// A regular file opened for reading; MemberRefused for anything else that
// exists, the interpreter's OSError when it cannot be opened.
int openForReading(const std::string& path) {
    bool notRegular = false;
    const int fd = openRegularFile(path.c_str(), &notRegular);
    if (fd >= 0) return fd;
    if (notRegular)
        refuseMember(py::str("{} is not a regular file (a FIFO, device or socket is never read)")
                         .format(py::module_::import("os").attr("fsdecode")(py::bytes(path))));
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

uint64_t fileLength(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return static_cast<uint64_t>(st.st_size);
}

// A Python binary file object over its own duplicate of fd.
py::object pyFile(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    try {
        return py::module_::import("os").attr("fdopen")(own, "rb");
    } catch (...) {
        ::close(own);
        throw;
    }
}

// Runs body(zf) on the ZIP archive read from the open bundle file, closing
// the archive and its file on every way out.
template <class F>
auto withZip(int fd, F&& body) {
    py::object f = pyFile(fd);
    py::object zf;
    try {
        zf = py::module_::import("zipfile").attr("ZipFile")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    try {
        auto result = body(zf);
        zf.attr("close")();
        f.attr("close")();
        return result;
    } catch (...) {
        zf.attr("close")();
        f.attr("close")();
        throw;
    }
}

// What the bundle path names. Only a regular file is opened (fd receives
// it, for the caller's reads); the container table is read from it when
// it is one.
BundleKind kindOf(const py::object& bundle, py::object& toc, Fd& fd) {
    if (osPath().attr("isdir")(bundle).cast<bool>()) return BundleKind::Directory;
    bool notRegular = false;
    fd.fd = openRegularFile(fsText(bundle).c_str(), &notRegular);
    if (fd.fd < 0) return BundleKind::None;
    toc = imxToc(fd.fd);
    if (!toc.is_none()) return BundleKind::Container;
    py::object f = pyFile(fd.fd);
    bool zip = false;
    try {
        zip = py::module_::import("zipfile").attr("is_zipfile")(f).cast<bool>();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return zip ? BundleKind::Zip : BundleKind::None;
}

py::str baseName(const py::handle& name) { return osPath().attr("basename")(name); }

// Deflate turns at most 1032 output bytes out of one input byte.
constexpr uint64_t kDeflateRatio = 1032;

// A ZIP entry's declared sizes checked against the archive before anything
// is inflated: the compressed bytes lie inside the file, a stored entry is
// as long as it occupies, a deflated one is no longer than deflate can make.
void checkZipEntry(const Member& m, const py::object& info, uint64_t length) {
    const uint64_t offset = info.attr("header_offset").cast<uint64_t>();
    const int method = info.attr("compress_type").cast<int>();
    const py::str what = py::str("{}: ZIP member {!r}").format(py::module_::import("os").attr("fsdecode")(py::bytes(m.path)),
                                                               m.zipName);
    if (offset > length || m.stored > length - offset)
        refuseMember(py::str("{} runs past the end of the archive ({} compressed bytes at offset {}, file {} bytes)")
                         .format(what, m.stored, offset, length));
    if (method == 0 && m.size != m.stored)
        refuseMember(py::str("{} is stored uncompressed but declares {} bytes in {}").format(what, m.size, m.stored));
    if (method == 8 && m.size / kDeflateRatio > m.stored)
        refuseMember(py::str("{} declares {} bytes from {} compressed bytes: more than deflate can produce")
                         .format(what, m.size, m.stored));
}

// The archive's own directory and the entry's local header, read natively,
// must say what the ZIP reader's entry `info` (number `position` in its
// list of `count`) says: the same sizes, CRC, method and header offset, a
// local header that agrees, and data that stays clear of the directory.
void checkZipHeaders(const Member& m, const py::object& info, size_t position, size_t count, int fd, uint64_t length) {
    const ZipReadAt read = [fd](uint64_t offset, void* out, size_t n) { return readAt(fd, offset, out, n); };
    const py::str what = py::str("{}: ZIP member {!r}").format(py::module_::import("os").attr("fsdecode")(py::bytes(m.path)),
                                                               m.zipName);
    std::string why;
    const auto dir = readZipDir(length, read, why);
    if (!dir) refuseMember(py::str("{}: the archive's directory cannot be read ({})").format(what, why));
    const bool agree = dir->entries.size() == count && position < count && [&] {
        const ZipDirEntry& e = dir->entries[position];
        return e.size == m.size && e.compressed == m.stored && e.localOffset == info.attr("header_offset").cast<uint64_t>() &&
               e.method == info.attr("compress_type").cast<uint64_t>() && e.crc == info.attr("CRC").cast<uint64_t>();
    }();
    if (!agree) refuseMember(py::str("{}: the archive's directory reads two ways").format(what));
    why = checkZipLocalHeader(*dir, dir->entries[position], read);
    if (!why.empty()) refuseMember(py::str("{}: {}").format(what, why));
}

}  // namespace

uint64_t modelLimit(const Member& m) {
    if (m.kind != BundleKind::Zip || m.stored >= m.size) return kModelLimit;
    const uint64_t inflated = m.stored > kModelLimit / kModelInflateRatio ? kModelLimit : m.stored * kModelInflateRatio;
    return std::min(kModelLimit, std::max(kModelInflateAllowance, inflated));
}

std::optional<Member> locateMember(const py::object& bundle, const py::object& names) {
    py::object toc;
    Fd fd;
    const BundleKind kind = kindOf(bundle, toc, fd);
    const py::list wanted(names);
    Member m;
    m.kind = kind;
    switch (kind) {
        case BundleKind::Directory:
            for (py::handle nm : wanted) {
                py::object p = osPath().attr("join")(bundle, nm);
                struct stat st {};
                const std::string path = fsText(p);
                if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
                if (!S_ISREG(st.st_mode))
                    refuseMember(py::str("{} is not a regular file (a FIFO, device or socket is never read)").format(p));
                m.wanted = py::reinterpret_borrow<py::object>(nm);
                m.path = path;
                m.size = m.stored = static_cast<uint64_t>(st.st_size);
                return m;
            }
            return std::nullopt;
        case BundleKind::Container: {
            py::dict index;
            for (py::handle entry : toc) index[baseName(entry.cast<py::tuple>()[0])] = entry;
            const uint64_t length = fileLength(fd.fd);
            for (py::handle nm : wanted) {
                if (!index.contains(nm)) continue;
                py::tuple e = index[nm].cast<py::tuple>();
                m.wanted = py::reinterpret_borrow<py::object>(nm);
                m.path = fsText(bundle);
                m.offset = e[1].cast<uint64_t>();
                m.size = m.stored = e[2].cast<uint64_t>();
                if (m.offset > length || m.size > length - m.offset)
                    refuseMember(py::str("packed container {}: member {!r} runs past the end of the file (offset {}, size {}, "
                                         "file {} bytes)").format(py::str(bundle), py::str(nm), m.offset, m.size, length));
                return m;
            }
            return std::nullopt;
        }
        case BundleKind::Zip: {
            const uint64_t length = fileLength(fd.fd);
            return withZip(fd.fd, [&](py::object& zf) -> std::optional<Member> {
                py::dict index;
                const py::list infos = zf.attr("infolist")();
                for (size_t i = 0; i < py::len(infos); ++i) index[baseName(infos[i].attr("filename"))] = py::int_(i);
                for (py::handle nm : wanted) {
                    if (!index.contains(nm)) continue;
                    const size_t position = index[nm].cast<size_t>();
                    py::object info = infos[position];
                    m.wanted = py::reinterpret_borrow<py::object>(nm);
                    m.path = fsText(bundle);
                    m.zipName = info.attr("filename");
                    m.size = info.attr("file_size").cast<uint64_t>();
                    m.stored = info.attr("compress_size").cast<uint64_t>();
                    checkZipEntry(m, info, length);
                    checkZipHeaders(m, info, position, py::len(infos), fd.fd, length);
                    return m;
                }
                return std::nullopt;
            });
        }
        case BundleKind::None:
            break;
    }
    return std::nullopt;
}

namespace {

constexpr size_t kBlock = 1u << 20;

// Streams the member's content to sink(data, n) in blocks of at most 1 MiB,
// refusing a declared size above limit before anything is read, and a
// content whose length is not the declared one.
template <class Sink>
void streamMember(const Member& m, uint64_t limit, Sink&& sink) {
    const py::object shown = py::module_::import("os").attr("fsdecode")(py::bytes(m.path));
    if (m.size > limit)
        refuseMember(py::str("{}: member {!r} declares {} bytes, more than the {} its reader accepts")
                         .format(shown, m.wanted, m.size, limit));
    uint64_t total = 0;
    // Past the declared size one byte more is asked for, so that a longer
    // content shows (a container's payload simply ends there).
    const uint64_t ceiling = m.kind == BundleKind::Container ? m.size : m.size + 1;
    auto want = [&] { return static_cast<size_t>(std::min<uint64_t>(kBlock, ceiling - total)); };
    if (m.kind == BundleKind::Zip) {
        Fd fd(openForReading(m.path));
        withZip(fd.fd, [&](py::object& zf) {
            py::object info = zf.attr("getinfo")(m.zipName);
            if (info.attr("file_size").cast<uint64_t>() != m.size)
                refuseMember(py::str("{}: ZIP member {!r} changed while it was read").format(shown, m.zipName));
            py::object in = zf.attr("open")(m.zipName);
            try {
                for (;;) {
                    py::bytes block = in.attr("read")(want());
                    const std::string_view b = block;
                    if (b.empty()) break;
                    total += b.size();
                    if (total > m.size) break;
                    sink(b.data(), b.size());
                }
            } catch (...) {
                in.attr("close")();
                throw;
            }
            in.attr("close")();
            return 0;
        });
    } else {
        Fd fd(openForReading(m.path));
        std::string block(static_cast<size_t>(std::min<uint64_t>(kBlock, m.size + 1)), '\0');
        for (;;) {
            const size_t n = want();
            if (n == 0) break;
            ssize_t r;
            {
                py::gil_scoped_release nogil;
                do r = ::pread(fd.fd, block.data(), n, static_cast<off_t>(m.offset + total));
                while (r < 0 && errno == EINTR);
            }
            if (r < 0) {
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, m.path.c_str());
                throw py::error_already_set();
            }
            if (r == 0) break;
            total += static_cast<uint64_t>(r);
            if (total > m.size) break;
            sink(block.data(), static_cast<size_t>(r));
        }
    }
    if (total != m.size)
        refuseMember(py::str("{}: member {!r} holds {} bytes, but declares {}")
                         .format(shown, m.wanted, total > m.size ? py::str("more") : py::str(py::int_(total)), m.size));
}

}  // namespace

py::bytes readMember(const Member& m, uint64_t limit) {
    std::string data;
    streamMember(m, limit, [&](const char* p, size_t n) {
        if (data.empty()) data.reserve(static_cast<size_t>(m.size));
        data.append(p, n);
    });
    return py::bytes(data);
}

void copyMember(const Member& m, const py::object& out, uint64_t limit) {
    py::object write = out.attr("write");
    streamMember(m, limit, [&](const char* p, size_t n) { write(py::bytes(p, n)); });
}

py::bytes readRegularFile(const py::object& path, uint64_t limit) {
    Member m;
    m.kind = BundleKind::Directory;
    m.wanted = path;
    m.path = fsText(path);
    Fd fd(openForReading(m.path));
    m.size = m.stored = fileLength(fd.fd);
    return readMember(m, limit);
}

namespace {

py::tuple memberBytes(const py::object& bundle, const py::object& names) {
    const auto m = locateMember(bundle, names);
    if (!m) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(m->wanted, readMember(*m, UINT64_MAX));
}

py::list listing(const py::object& bundle) {
    py::object toc;
    Fd fd;
    py::list out;
    switch (kindOf(bundle, toc, fd)) {
        case BundleKind::Directory:
            return py::module_::import("os").attr("listdir")(bundle);
        case BundleKind::Container:
            for (py::handle entry : toc) out.append(baseName(entry.cast<py::tuple>()[0]));
            return out;
        case BundleKind::Zip:
            return withZip(fd.fd, [&](py::object& zf) {
                for (py::handle full : zf.attr("namelist")()) out.append(baseName(full));
                return out;
            });
        case BundleKind::None:
            break;
    }
    return out;
}

}  // namespace

void registerMembers(py::module_& m) {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const MemberRefused& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });
    m.def("_imx_toc", [](const py::object& path) {
              return imxTocOf(readImxToc(fsText(path)));
          }, py::arg("path"),
          "_imx_toc(path)\n\nThe (name, offset, size) table of a packed container, or None.");
    m.def("_member_bytes", &memberBytes, py::arg("bundle"), py::arg("names"),
          "_member_bytes(bundle, names)\n\n(wanted name, bytes) of the first present member, or (None, None).");
    m.def("_listing", &listing, py::arg("bundle"), "_listing(bundle)\n\nThe bundle's member names.");
}

}  // namespace tflhost
