"""The avatar generator lives in tools/ as the package `avatargen`: make it
importable from every test."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
