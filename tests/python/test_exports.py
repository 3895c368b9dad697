"""The engine library exports its zo_* functions and nothing else."""
import os
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("VANTORIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


def test_only_zo_symbols_are_exported():
    lib = BUILD / "zo" / "libzo_core.so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert "zo_win_fopen_u8" in names and "zo_win_getenv_u8" in names
    assert [n for n in names if not n.startswith("zo_")] == []


def test_teeth_member_calls_are_exported():
    lib = BUILD / "zo" / "libzo_core.so"
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], check=True, capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    teeth = sorted(n for n in names if n.startswith(("zo_tessera_slot_", "zo_tessera_carriage_",
                                                      "zo_tessera_members_")))
    assert len(teeth) == 29, teeth
