"""The demos' speech: a sentence spoken by espeak-ng, resampled to 16 kHz
mono (the rate every engine of the package takes).

    python tools/speech.py OUT.wav ["text"]
"""
from __future__ import annotations

import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

SENTENCE = "Hello! I am a synthetic avatar, and this sentence moves my mouth."


def speak(out_wav, text: str = SENTENCE) -> Path:
    """Writes `text` spoken by espeak-ng as a 16 kHz mono 16-bit WAV."""
    out_wav = Path(out_wav)
    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / "espeak.wav"
        subprocess.run(["espeak-ng", "-w", str(raw), "--", text], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", f"file:{raw}",
                        "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", f"file:{out_wav}"], check=True)
    return out_wav


def read_wav(path) -> np.ndarray:
    """A 16-bit mono WAV as float32 samples in [-1, 1)."""
    with wave.open(str(path), "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2, "16-bit mono WAV expected"
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    return data.astype(np.float32) / 32768.0


if __name__ == "__main__":
    print(speak(sys.argv[1], *(sys.argv[2:3] or [SENTENCE])))
