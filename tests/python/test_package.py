"""The installed package: imported from site-packages, never from the source
tree, carrying libzo_core and the ONNX Runtime library it loads."""
import ctypes
from pathlib import Path

import vantorix

SOURCE_TREE = Path(__file__).resolve().parents[2]


def test_package_is_the_installed_one():
    here = Path(vantorix.__file__).resolve().parent
    assert here != SOURCE_TREE / "vantorix"
    assert here.parent.name == "site-packages"


def test_engine_library_loads_from_the_package():
    lib = ctypes.CDLL(str(Path(vantorix.__file__).parent / "libzo_core.so"))
    lib.zo_win_getenv_u8.restype = ctypes.c_char_p
    lib.zo_win_getenv_u8.argtypes = [ctypes.c_char_p]
    assert lib.zo_win_getenv_u8(b"VANTORIX_SURELY_UNSET_NAME") is None


def test_metadata_version_errors_and_types():
    import importlib.metadata as md
    from vantorix import _errors
    assert vantorix.__version__ == md.version("vantorix")
    for name in ["AvatarError", "Failed", "InvalidAvatar", "NotSupported"]:
        assert getattr(vantorix, name) is getattr(_errors, name)
    assert vantorix.Avatar is vantorix._open.Avatar and vantorix.RenderStats is vantorix._open.RenderStats
    # The names loaded on first use are listed all the same.
    assert {"open", "Avatar", "RenderStats", "AvatarError"} <= set(dir(vantorix))
    requires = md.requires("vantorix")
    plain = {r.split(">")[0].split("=")[0].strip() for r in requires if "extra ==" not in r}
    assert plain == {"numpy", "av"}  # run time only: no test or build tool
    extras = {r.split(";")[1].split("==")[1].strip(" '\"") for r in requires if "extra ==" in r}
    assert extras == {"unified", "tamberline2"}
    scripts = {e.name: e.value for e in md.entry_points(group="console_scripts") if e.dist.name == "vantorix"}
    assert scripts["vantorix"] == "vantorix.__main__:main"
    here = Path(vantorix.__file__).parent
    for name in ["py.typed", "__init__.pyi", "_open.pyi"]:
        assert (here / name).is_file()


def test_native_libraries_are_stripped():
    # A stripped ELF file has no symbol table section (.symtab) and no debug
    # information. The ONNX Runtime library comes as it was published.
    import struct
    libs = sorted(p for p in Path(vantorix.__file__).parent.rglob("*.so*") if "onnxruntime" not in p.name)
    assert libs
    for lib in libs:
        data = lib.read_bytes()
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        sections = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
        strtab = sections[shstrndx]
        names = set()
        for s in sections:
            start = strtab[4] + s[0]
            names.add(data[start:data.index(b"\0", start)].decode())
        assert ".symtab" not in names and ".debug_info" not in names, lib
