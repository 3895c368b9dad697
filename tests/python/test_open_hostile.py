"""vantorix._open against hostile avatars and audio files: each is refused
with its text, within a bounded peak and without blocking, and leaves
nothing in the temporary folder or the avatar cache."""
import json
import os
import struct
import subprocess
import wave
import zipfile

import pytest

from open_support import HOSTILE_PEAK_BYTES, ramp, run_hostile, write_wav


def imx(path, members):
    """A version-2 container of (name, offset, size) entries over `payload`
    bytes placed after the table; offsets are relative to the payload."""
    names, payload = members
    table = b"".join(struct.pack("<H", len(n.encode())) + n.encode() + struct.pack("<QQ", 0, 0) for n, _, _ in names)
    start = 8 + len(table)
    out = bytearray(b"IMX\0" + struct.pack("<HH", 2, len(names)))
    for n, off, size in names:
        out += struct.pack("<H", len(n.encode())) + n.encode() + struct.pack("<QQ", start + off, size)
    out += payload
    path.write_bytes(bytes(out))
    return path


def amplifying(tmp):
    """A unified avatar whose 200 entries share one 1 MiB payload."""
    manifest = json.dumps({"engine": "morvane2-unified"}).encode()
    block = 1 << 20
    names = [("manifest.json", 0, len(manifest))]
    names += [(f"package/m{i:03}.bin", len(manifest), block) for i in range(200)]
    return imx(tmp / "bomb.imx", (names, manifest + bytes(block)))


def zip_bomb(tmp):
    """A unified avatar zip whose one deflated member inflates to 256 MiB of
    zeros: a few hundred KiB on disk."""
    path = tmp / "bomb.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("manifest.json", json.dumps({"engine": "morvane2-unified"}))
        with z.open("package/big.bin", "w", force_zip64=True) as w:
            zeros = bytes(1 << 20)
            for _ in range(256):
                w.write(zeros)
    return path


def fifo(tmp, name="avatar.imx"):
    path = tmp / name
    os.mkfifo(path)
    return path


def folder_manifest(kind):
    def make(tmp):
        folder = tmp / "avatar"
        folder.mkdir()
        if kind == "fifo":
            fifo(folder, "manifest.json")
        elif kind == "device":
            os.symlink("/dev/zero", folder / "manifest.json")
        else:  # above the 64 MiB a manifest may have; sparse, so nothing is written
            with open(folder / "manifest.json", "wb") as f:
                f.truncate((64 << 20) + 1)
        return folder
    return make


def secret(tmp):
    """A WAV outside the folder of the audio file that names it."""
    return write_wav(tmp / "secret.wav", ramp(16000))


def playlist(reach):
    """An HLS playlist, named as a WAV, whose one segment is an MPEG-TS file
    of AAC outside its folder (a segment format the playlist reader takes)."""
    def make(tmp):
        target = tmp / "secret.ts"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(secret(tmp)), "-c:a", "aac",
                        str(target)], check=True)
        (tmp / "in").mkdir()
        name = str(target) if reach == "absolute" else "../secret.ts"
        path = tmp / "in" / "speech.wav"
        path.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n{name}\n#EXT-X-ENDLIST\n")
        return path
    return make


def concat_script(tmp):
    secret(tmp)
    path = tmp / "speech.wav"
    path.write_text("ffconcat version 1.0\nfile 'secret.wav'\n")
    return path


OPEN = "import vantorix._open as vo; vo.open({path!r})"
MATERIALISE = "import vantorix._open as vo; vo._materialise({path!r})"
PCM = "import vantorix._open as vo; vo._pcm({path!r})"
UNREAD = "that is not a usable avatar"
OTHER_FILES = "that file is a playlist or another format that reads other files; only a file's own audio is decoded"

# name, fixture, call, error class, texts the error shows, route
CASES = [
    ("amplifying container", amplifying, OPEN, "InvalidAvatar",
     [UNREAD, "container: its members add up to 209715230 bytes, more than a container of ",
      " bytes may unpack to (", " bytes) \u2014 refusing"], None),
    ("zip bomb", zip_bomb, OPEN, "InvalidAvatar",
     [UNREAD, "container: its members add up to 268435486 bytes, more than a container of "], None),
    ("FIFO avatar", fifo, OPEN, "InvalidAvatar", [UNREAD, "not a regular file"], None),
    ("FIFO avatar into the cache", fifo, MATERIALISE, "InvalidAvatar", [UNREAD, "not a regular file"], None),
    ("folder with a FIFO manifest", folder_manifest("fifo"), OPEN, "InvalidAvatar",
     [UNREAD, "not a regular file"], None),
    ("folder whose manifest links to /dev/zero", folder_manifest("device"), OPEN, "InvalidAvatar",
     [UNREAD, "not a regular file"], None),
    ("folder with a 64 MiB manifest", folder_manifest("large"), OPEN, "InvalidAvatar",
     [UNREAD, "larger than the 67108864 bytes read"], None),
    ("FIFO audio", lambda tmp: fifo(tmp, "speech.wav"), PCM, "FileNotFoundError", ["no audio at "], None),
]
for route in ("ffmpeg", "pyav"):
    CASES += [
        (f"HLS playlist naming an absolute path ({route})", playlist("absolute"), PCM, "Failed",
         ["could not read that audio"] + ([OTHER_FILES] if route == "ffmpeg" else []), route),
        (f"HLS playlist naming ../ ({route})", playlist("relative"), PCM, "Failed",
         ["could not read that audio"] + ([OTHER_FILES] if route == "ffmpeg" else []), route),
        (f"concatenation script ({route})", concat_script, PCM, "Failed",
         ["could not read that audio"] + ([OTHER_FILES] if route == "ffmpeg" else []), route),
    ]


@pytest.mark.parametrize("name,make,call,error,texts,route", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused(tmp_path, name, make, call, error, texts, route):
    work, scratch, cache = tmp_path / "work", tmp_path / "tmp", tmp_path / "cache"
    for d in (work, scratch):
        d.mkdir()
    path = make(work)
    env = {"VANTORIX_CACHE_DIR": str(cache)}
    if route == "pyav":
        (tmp_path / "no-bin").mkdir()
        env["PATH"] = str(tmp_path / "no-bin")
    got, text, peak = run_hostile(call.format(path=str(path)), scratch, env)
    assert got == error, text
    for t in texts:
        assert t in text, text
    assert peak < HOSTILE_PEAK_BYTES
    assert os.listdir(scratch) == []
    avatars = cache / "avatars"
    assert not avatars.exists() or [n for n in os.listdir(avatars) if n != ".idx"] == []


def test_a_container_within_the_bound_unfolds(tmp_path, monkeypatch):
    import vantorix._open as vo
    monkeypatch.setenv("VANTORIX_CACHE_DIR", str(tmp_path / "cache"))
    manifest = json.dumps({"engine": "morvane2-unified"}).encode()
    # Two entries over one 40 MiB payload: 80 MiB, under twice the file plus 64 MiB.
    block = 40 << 20
    names = [("manifest.json", 0, len(manifest)), ("a.bin", len(manifest), block), ("b.bin", len(manifest), block)]
    dest = vo._materialise(str(imx(tmp_path / "ok.imx", (names, manifest + bytes(block)))))
    assert sorted(os.listdir(dest)) == ["a.bin", "b.bin", "manifest.json"]
    assert os.path.getsize(os.path.join(dest, "b.bin")) == block


def test_a_plain_wav_still_decodes_on_both_routes(tmp_path, monkeypatch):
    import numpy as np
    import vantorix._open as vo
    path = write_wav(tmp_path / "speech.wav", ramp(3200))
    with wave.open(str(path)) as w:
        assert w.getnframes() == 3200
    want = ramp(3200).tolist()
    assert np.frombuffer(vo._pcm(str(path)), "<i2").tolist() == want
    (tmp_path / "no-bin").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "no-bin"))
    assert np.frombuffer(vo._pcm(str(path)), "<i2").tolist() == want
