"""The command line `vantorix render <avatar> <audio> <out.mp4>` (also
`python -m vantorix`), run as a user runs it: in a fresh process on the
installed package, over a small generated avatar whose shared audio encoder
is found through VANTORIX_MODELS_ROOT."""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import av
import pytest

import vantorix
from avatargen import audio_encoders, build_avatar
from avatargen import tamberline2 as t2
from avatargen.container import pack
from open_support import tree, write_wav
from test_open_speech import voice

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = Path(sys.executable).with_name("vantorix")


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    bundle = build_avatar(root / "ava", width=64, height=64, crop=32, frames=5)
    packed = pack(bundle, root / "ava.imx")
    audio_encoders.write_encoders(root / "models", w8_name="audio_encoder_fp32.onnx")
    wav = write_wav(root / "speech.wav", voice(2.0))
    (root / "home").mkdir()
    return {"root": root, "bundle": bundle, "packed": packed, "wav": wav}


def cli_env(demo, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("W2V_ONNX", "VANTORIX_W2V_ONNX", "VANTORIX_ENGINE_QUIET", "VANTORIX_DEBUG")}
    env.update(VANTORIX_MODELS_ROOT=str(demo["root"] / "models"), VANTORIX_CACHE_DIR=str(demo["root"] / "cache"),
               HOME=str(demo["root"] / "home"))
    env.update(extra)
    return env


def run(args, env, cwd=None, prefix=None, timeout=300):
    """The command line in a fresh interpreter: `python -P -m vantorix`, or
    `prefix` (a list) in its place."""
    cmd = (prefix or [sys.executable, "-P", "-m", "vantorix"]) + [str(a) for a in args]
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def streams(path):
    with av.open(str(path)) as c:
        video = c.streams.video[0]
        return ([s.codec_context.name for s in c.streams], video.codec_context.width, video.codec_context.height,
                video.average_rate, video.frames)


def test_help_and_version(demo):
    env = cli_env(demo)
    for args in (["--help"], ["render", "--help"]):
        r = run(args, env)
        assert r.returncode == 0 and r.stdout.startswith("usage: vantorix") and r.stderr == ""
        assert "vantorix render out/demo-avatar.imx my-speech.wav my-video.mp4\n" in r.stdout
    r = run(["--version"], env)
    assert (r.returncode, r.stdout) == (0, f"vantorix {vantorix.__version__}\n")
    # No arguments: the usage and an example, not argparse's complaint.
    r = run([], env)
    assert r.returncode == 2 and r.stdout == "" and r.stderr.startswith("usage: vantorix")
    assert "example: vantorix render out/demo-avatar.imx my-speech.wav my-video.mp4\n" in r.stderr
    assert "required" not in r.stderr


def test_console_script_and_repository_root(demo):
    env = cli_env(demo)
    r = run(["--version"], env, prefix=[str(SCRIPT)])
    assert (r.returncode, r.stdout) == (0, f"vantorix {vantorix.__version__}\n")
    # Without -P, Python puts the working folder first on the path: in the
    # repository's root that is the source tree, which holds no built modules.
    r = run(["--version"], env, cwd=ROOT, prefix=[sys.executable, "-m", "vantorix"])
    assert r.returncode == 0, r.stderr
    r = subprocess.run([sys.executable, "-c", "import vantorix; print(vantorix.open.__module__)"], env=env, cwd=ROOT,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "vantorix._open\n"), r.stderr


def error_cases(d):
    text = d / "text.imx"
    text.write_text("hello")
    empty = d / "empty.imx"
    empty.write_bytes(b"")
    unknown = d / "unknown"
    unknown.mkdir()
    (unknown / "manifest.json").write_text(json.dumps({"engine": "x"}))
    silent = write_wav(d / "silent.wav", [])
    (d / "notaudio.txt").write_text("no sound here")
    (d / "outdir.mp4").mkdir()
    fake_av = d / "fake-av" / "av"
    fake_av.mkdir(parents=True)
    (fake_av / "__init__.py").write_text("raise ImportError('No module named av')\n")
    (d / "afolder").mkdir()
    stub = d / "stub.imx"
    stub.write_bytes(b"IMX\0" + bytes(12))
    mute = d / "mute.mp4"
    with av.open(str(mute), "w") as c:
        s = c.add_stream("libx264", rate=25)
        s.width = s.height = 16
        s.pix_fmt = "yuv420p"
        for i in range(3):
            frame = av.VideoFrame(16, 16, "yuv420p")
            frame.pts = i
            for packet in s.encode(frame):
                c.mux(packet)
        for packet in s.encode(None):
            c.mux(packet)
    order = "(the order is: vantorix render AVATAR AUDIO OUT.mp4)"
    return [
        # (name, avatar, audio, out, extra env, the line's start)
        ("audio missing", "nowhere", d / "none.wav", d / "o.mp4", {}, f"vantorix: no audio at {d / 'none.wav'}"),
        ("output folder missing", "nowhere", "SPEECH", d / "no" / "o.mp4", {}, f"vantorix: no folder {d / 'no'}"),
        ("output is a folder", "nowhere", "SPEECH", d / "outdir.mp4", {}, f"vantorix: {d / 'outdir.mp4'} is a folder"),
        ("output suffix", "nowhere", "SPEECH", d / "o.mkv", {}, "vantorix: the output must be an .mp4 file"),
        ("no PyAV", "nowhere", "SPEECH", d / "o.mp4", {"PYTHONPATH": str(fake_av.parent)},
         "vantorix: writing an MP4 needs PyAV: pip install av"),
        ("empty clip", "nowhere", silent, d / "o.mp4", {}, f"vantorix: {silent} holds no audio"),
        ("not audio", "nowhere", d / "notaudio.txt", d / "o.mp4", {}, "vantorix: could not read that audio"),
        ("avatar missing", "nowhere", "SPEECH", d / "o.mp4", {}, "vantorix: no avatar at nowhere"),
        ("text file as avatar", text, "SPEECH", d / "o.mp4", {}, "vantorix: not an avatar: no manifest.json"),
        ("empty avatar file", empty, "SPEECH", d / "o.mp4", {}, f"vantorix: not an avatar: {empty} is empty"),
        ("unknown engine", unknown, "SPEECH", d / "o.mp4", {}, "vantorix: unknown engine 'x'"),
        ("a folder as audio", "nowhere", d / "afolder", d / "o.mp4", {},
         f"vantorix: {d / 'afolder'} is a folder, not an audio file\n"),
        ("an avatar folder as audio", "nowhere", unknown, d / "o.mp4", {},
         f"vantorix: {unknown} is an avatar, not audio {order}\n"),
        ("a packed avatar as audio", "PACKED", stub, d / "o.mp4", {}, f"vantorix: {stub} is an avatar, not audio"),
        ("video without sound", "nowhere", mute, d / "o.mp4", {},
         f"vantorix: could not read that audio: {mute} has no audio stream\n"),
        ("avatar cache unwritable", "PACKED", "SPEECH", d / "o.mp4", {"VANTORIX_CACHE_DIR": str(text / "cache")},
         f"vantorix: could not unfold the avatar into the avatar cache {text / 'cache'} (Not a directory: "),
    ]


def test_user_errors_are_one_line_and_leave_nothing(demo, tmp_path):
    env = cli_env(demo)
    for name, avatar, audio, out, extra, line in error_cases(tmp_path):
        audio = demo["wav"] if audio == "SPEECH" else audio
        avatar = demo["packed"] if avatar == "PACKED" else avatar
        before = set(os.listdir(tmp_path))
        r = run(["render", avatar, audio, out], {**env, **extra})
        assert r.returncode == 1, (name, r.stderr)
        assert r.stderr.startswith(line) and r.stderr.count("\n") == 1, (name, r.stderr)
        assert r.stdout == "" and set(os.listdir(tmp_path)) == before, name


def test_no_audio_encoder_names_the_variable_and_places(demo, tmp_path):
    env = cli_env(demo)
    del env["VANTORIX_MODELS_ROOT"]
    # This installation's data folder may hold encoders (tools/demo.sh puts
    # them there): the interpreter is told another prefix.
    code = ("import sys; sys.prefix = sys.argv.pop(1); from vantorix.__main__ import main; "
            "sys.exit(main(sys.argv[1:]))")
    r = run(["render", demo["bundle"], demo["wav"], tmp_path / "o.mp4"], env,
            prefix=[sys.executable, "-P", "-c", code, str(tmp_path / "prefix")])
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith("vantorix: no shared audio encoder found: set VANTORIX_MODELS_ROOT")
    assert str(tmp_path / "prefix" / "share" / "vantorix") in r.stderr and "/.vantorix/models" in r.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", ["packed", "bundle"])
def test_render_writes_h264_and_aac_quietly(demo, tmp_path, form):
    out = tmp_path / "o.mp4"
    r = run(["render", demo[form], demo["wav"], out], cli_env(demo), prefix=[str(SCRIPT)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{out}: ") and " frames" in r.stdout
    frames = int(r.stdout.split(": ")[1].split()[0])
    assert frames >= 48
    assert streams(out)[:4] == (["h264", "aac"], 64, 64, 25)
    assert os.listdir(tmp_path) == ["o.mp4"]
    # Quiet: nothing of the engine's load-time report, no ONNX Runtime warning.
    assert "Removing initializer" not in r.stderr
    assert "\r" not in r.stderr  # stderr is no terminal: no progress line


def test_verbose_shows_the_engine_report(demo, tmp_path):
    quiet = run(["render", demo["bundle"], demo["wav"], tmp_path / "q.mp4"], cli_env(demo))
    loud = run(["render", "-v", demo["bundle"], demo["wav"], tmp_path / "v.mp4"], cli_env(demo))
    assert quiet.returncode == 0 and loud.returncode == 0, loud.stderr
    assert len(loud.stderr.splitlines()) > len(quiet.stderr.splitlines())


def test_progress_line_on_a_terminal(demo, tmp_path):
    code = ("import sys, vantorix.__main__ as m; m._PROGRESS_AFTER = 0; "
            "sys.exit(m.main(sys.argv[1:]))")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-P", "-c", code, "render", str(demo["bundle"]), str(demo["wav"]),
                             str(tmp_path / "o.mp4")], env=cli_env(demo), stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 300)
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:  # the other end closed
            break
        if not data:
            break
        seen += data
    os.close(master)
    assert proc.wait(timeout=60) == 0
    text = seen.decode(errors="replace")
    assert "\r" in text and " frames " in text and " fps " in text and " s elapsed" in text


def test_ctrl_c_exits_130_and_leaves_nothing(demo, tmp_path):
    long = write_wav(tmp_path.parent / f"{tmp_path.name}-long.wav", voice(120.0))
    proc = subprocess.Popen([sys.executable, "-P", "-m", "vantorix", "render", str(demo["bundle"]), str(long),
                             str(tmp_path / "o.mp4")], env=cli_env(demo), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The partial MP4 beside the target shows that frames are being written.
    deadline = time.monotonic() + 300
    while not any(n.endswith(".part") for n in os.listdir(tmp_path)) and time.monotonic() < deadline:
        assert proc.poll() is None, proc.stderr.read()
        time.sleep(0.05)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "Traceback" not in err and err.endswith("vantorix: interrupted\n")
    assert os.listdir(tmp_path) == []


def test_render_never_writes_over_its_inputs(demo, tmp_path):
    """Each clash is refused in one line before anything is opened, and the
    inputs stay byte for byte as they were; a new MP4 beside them is written."""
    shutil.copy(demo["wav"], tmp_path / "talk.wav")
    shutil.copy(demo["wav"], tmp_path / "talk.mp4")  # speech in a file named .mp4
    shutil.copy(demo["packed"], tmp_path / "ava.imx")
    shutil.copy(demo["packed"], tmp_path / "packed.mp4")
    shutil.copytree(demo["bundle"], tmp_path / "ava")
    (tmp_path / "sub").mkdir()
    os.symlink("talk.mp4", tmp_path / "link.mp4")
    os.symlink("ava", tmp_path / "avalink")
    cases = [
        # (avatar, audio, out, the refusal after "vantorix: ")
        ("ava.imx", "talk.mp4", "talk.mp4", "talk.mp4 is the audio: writing the video there would overwrite the speech"),
        ("ava.imx", "talk.mp4", "sub/../talk.mp4", "sub/../talk.mp4 is the audio: "),
        ("ava.imx", "talk.mp4", "link.mp4", "link.mp4 is the same file as the audio talk.mp4: "),
        ("ava.imx", "link.mp4", str(tmp_path / "talk.mp4"), f"{tmp_path / 'talk.mp4'} is the same file as the audio"),
        ("packed.mp4", "talk.wav", "./packed.mp4", "./packed.mp4 is the avatar: writing the video there would "
                                                   "destroy the avatar"),
        ("ava", "talk.wav", "ava/target_frames.mp4", "ava/target_frames.mp4 is a file of the avatar folder ava: "
                                                     "writing the video there would damage the avatar"),
        ("ava", "talk.wav", "sub/../avalink/target_frames.mp4", "sub/../avalink/target_frames.mp4 is a file of the "
                                                                "avatar folder ava"),
        ("avalink", "talk.wav", "ava/tessera_bank.v1.mp4", "ava/tessera_bank.v1.mp4 is a file of the avatar folder "
                                                           "avalink"),
    ]
    before = tree(tmp_path)
    env = cli_env(demo)
    for avatar, audio, out, words in cases:
        r = run(["render", avatar, audio, out], env, cwd=tmp_path)
        assert r.returncode == 1 and r.stdout == "", (out, r.stderr)
        assert r.stderr.startswith(f"vantorix: {words}") and r.stderr.endswith("; write it to a new file\n"), r.stderr
        assert tree(tmp_path) == before, out
    r = run(["render", "ava.imx", "talk.wav", "new.mp4"], env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert streams(tmp_path / "new.mp4")[:4] == (["h264", "aac"], 64, 64, 25)
    after = tree(tmp_path)
    del after[str(tmp_path / "new.mp4")]
    assert after == before


def test_render_a_tamberline2_avatar(demo, tmp_path):
    """The tamberline-2 demo's avatar (its manifest names the engine) through
    the command line: 416 x 720 at 20 frames per second, with the speech."""
    bundle = t2.write_bundle(tmp_path / "t2", t2.bundle_members("combined", manifest={"engine": "tamberline2"}))
    packed = pack(bundle, tmp_path / "t2.imx")
    out = tmp_path / "t.mp4"
    r = run(["render", packed, demo["wav"], out], cli_env(demo), prefix=[str(SCRIPT)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"{out}: ") and streams(out)[:4] == (["h264", "aac"], 416, 720, 20)
