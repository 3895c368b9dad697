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
