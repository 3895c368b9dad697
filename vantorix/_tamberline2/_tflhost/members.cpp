// Bundle members: a directory, a packed container or a ZIP archive, told
// apart anew on every call; members of a container or archive found by
// their base name.
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>

#include "imx_toc.h"
#include "tflhost.h"

namespace tflhost {
namespace {

// The table with names decoded as strict UTF-8, or None (also for a name
// that is not UTF-8: such a file is no container).
py::object imxToc(const std::string& path) {
    const auto toc = readImxToc(path);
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

std::string fsText(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

enum class Kind { Directory, Container, Zip, None };

Kind kindOf(const py::object& bundle, py::object& toc) {
    py::object path = py::module_::import("os").attr("path");
    if (path.attr("isdir")(bundle).cast<bool>()) return Kind::Directory;
    if (path.attr("isfile")(bundle).cast<bool>()) {
        toc = imxToc(fsText(bundle));
        if (!toc.is_none()) return Kind::Container;
    }
    if (py::module_::import("zipfile").attr("is_zipfile")(bundle).cast<bool>()) return Kind::Zip;
    return Kind::None;
}

py::str baseName(const py::handle& name) { return py::module_::import("os").attr("path").attr("basename")(name); }

// `size` bytes at `offset`, refused when they do not lie inside the file
// (checked before anything is allocated).
py::bytes readPayload(const std::string& path, const py::str& wanted, uint64_t offset, uint64_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (::fseeko(f.get(), 0, SEEK_END) != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    const uint64_t length = static_cast<uint64_t>(::ftello(f.get()));
    if (offset > length || size > length - offset) {
        PyErr_Format(PyExc_OSError, "packed container %s: member %R runs past the end of the file (offset %llu, size %llu, file %llu bytes)",
                     path.c_str(), wanted.ptr(), static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(length));
        throw py::error_already_set();
    }
    std::string data(static_cast<size_t>(size), '\0');
    if (::fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(data.data(), 1, data.size(), f.get()) != data.size()) {
        PyErr_Format(PyExc_OSError, "packed container %s: cannot read member %R", path.c_str(), wanted.ptr());
        throw py::error_already_set();
    }
    return py::bytes(data);
}

py::tuple memberBytes(const py::object& bundle, const py::object& names) {
    py::object toc;
    const Kind kind = kindOf(bundle, toc);
    const py::tuple none = py::make_tuple(py::none(), py::none());
    py::module_ os = py::module_::import("os");
    const py::list wanted(names);
    switch (kind) {
        case Kind::Directory:
            for (py::handle nm : wanted) {
                py::object p = os.attr("path").attr("join")(bundle, nm);
                if (os.attr("path").attr("isfile")(p).cast<bool>()) {
                    py::object data = readWhole(p, "rb");
                    return py::make_tuple(nm, data);
                }
            }
            return none;
        case Kind::Container: {
            py::dict index;
            for (py::handle entry : toc) index[baseName(entry.cast<py::tuple>()[0])] = entry;
            const std::string path = fsText(bundle);
            for (py::handle nm : wanted) {
                if (!index.contains(nm)) continue;
                py::tuple e = index[nm].cast<py::tuple>();
                return py::make_tuple(nm, readPayload(path, py::str(nm), e[1].cast<uint64_t>(), e[2].cast<uint64_t>()));
            }
            return none;
        }
        case Kind::Zip: {
            py::object zf = py::module_::import("zipfile").attr("ZipFile")(bundle);
            py::object result = none;
            try {
                py::dict index;
                for (py::handle full : zf.attr("namelist")()) index[baseName(full)] = full;
                for (py::handle nm : wanted) {
                    if (!index.contains(nm)) continue;
                    result = py::make_tuple(nm, zf.attr("read")(index[nm]));
                    break;
                }
            } catch (...) {
                zf.attr("close")();
                throw;
            }
            zf.attr("close")();
            return result;
        }
        case Kind::None:
            break;
    }
    return none;
}

py::list listing(const py::object& bundle) {
    py::object toc;
    py::list out;
    switch (kindOf(bundle, toc)) {
        case Kind::Directory:
            return py::module_::import("os").attr("listdir")(bundle);
        case Kind::Container:
            for (py::handle entry : toc) out.append(baseName(entry.cast<py::tuple>()[0]));
            return out;
        case Kind::Zip: {
            py::object zf = py::module_::import("zipfile").attr("ZipFile")(bundle);
            try {
                for (py::handle full : zf.attr("namelist")()) out.append(baseName(full));
            } catch (...) {
                zf.attr("close")();
                throw;
            }
            zf.attr("close")();
            return out;
        }
        case Kind::None:
            break;
    }
    return out;
}

}  // namespace

void registerMembers(py::module_& m) {
    m.def("_imx_toc", [](const py::object& path) {
              return imxToc(fsText(path));
          }, py::arg("path"),
          "_imx_toc(path)\n\nThe (name, offset, size) table of a packed container, or None.");
    m.def("_member_bytes", &memberBytes, py::arg("bundle"), py::arg("names"),
          "_member_bytes(bundle, names)\n\n(wanted name, bytes) of the first present member, or (None, None).");
    m.def("_listing", &listing, py::arg("bundle"), "_listing(bundle)\n\nThe bundle's member names.");
}

}  // namespace tflhost
