"""The avatar cache of vantorix._open: root and cap, content keys and their
memos, holds across processes, the sweep, and unfolding packed avatars."""
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from avatargen import build_avatar
from avatargen.container import pack
import vantorix._offline as offline
import vantorix._open as vo
from vantorix._errors import Failed, InvalidAvatar
from open_support import assert_unchained

HOUR, DAY = 3600, 86400


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A fresh cache root; returns its avatars directory (not created)."""
    root = tmp_path / "cache"
    monkeypatch.setenv("VANTORIX_CACHE_DIR", str(root))
    monkeypatch.delenv("VANTORIX_AVATAR_CACHE_GB", raising=False)
    monkeypatch.setattr(vo, "_SWEPT", False)
    return root / "avatars"


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The packed demo avatar and the bundle it was packed from."""
    d = tmp_path_factory.mktemp("demo")
    bundle = build_avatar(d / "demo", frames=2, width=64, height=64, crop=32)
    return pack(bundle, d / "demo.imx"), bundle


def set_cap(monkeypatch, nbytes):
    monkeypatch.setenv("VANTORIX_AVATAR_CACHE_GB", f"{nbytes}e-9")
    assert vo._cache_cap_bytes() == nbytes


def backdate(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def entry(avatars, name, size, idle, manifest=True):
    """A cache entry of `size` bytes (manifest included) idle for `idle` s."""
    d = avatars / name
    d.mkdir(parents=True)
    body = b"x" * size
    (d / ("manifest.json" if manifest else "data")).write_bytes(body)
    backdate(d, idle)
    return d


def names(avatars):
    return sorted(os.listdir(avatars))


def spawn(code, **kw):
    """A child interpreter on the installed package running `code`, its
    standard input a pipe (closing it ends children that wait on it)."""
    return subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def tree(path):
    return sorted(p.relative_to(path).as_posix() for p in Path(path).rglob("*") if p.is_file())


# --- root and cap ------------------------------------------------------------

def test_cache_root(monkeypatch):
    monkeypatch.delenv("VANTORIX_CACHE_DIR", raising=False)
    assert vo._cache_root() == os.path.expanduser("~/.cache/vantorix")
    monkeypatch.setenv("VANTORIX_CACHE_DIR", "")
    assert os.path.join(vo._cache_root(), "avatars") == "avatars"
    monkeypatch.setenv("VANTORIX_CACHE_DIR", "~/elsewhere")
    assert vo._cache_root() == os.path.expanduser("~/elsewhere")
    monkeypatch.setenv("VANTORIX_CACHE_DIR", "rel/dir")
    assert vo._cache_root() == "rel/dir"


@pytest.mark.parametrize("value,want", [
    (None, 10**10), ("", 10**10), ("2.5", 2_500_000_000), (" 3 ", 3 * 10**9), ("a word", 10**10),
    ("-1", 0), ("0", 0), ("1e-9", 1), ("1e300", 2**63 - 1), ("1_0", 10**10),
])
def test_cache_cap(monkeypatch, value, want):
    if value is None:
        monkeypatch.delenv("VANTORIX_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("VANTORIX_AVATAR_CACHE_GB", value)
    assert vo._cache_cap_bytes() == want
    assert vo._DEFAULT_CACHE_GB == 10.0


@pytest.mark.parametrize("value,error", [("inf", OverflowError), ("-inf", None), ("nan", ValueError)])
def test_infinite_or_nan_cap(monkeypatch, cache, value, error):
    monkeypatch.setenv("VANTORIX_AVATAR_CACHE_GB", value)
    if error is None:  # minus infinity counts as 0
        assert vo._cache_cap_bytes() == 0
        return
    with pytest.raises(error):
        vo._cache_cap_bytes()
    old = entry(cache, "sha256-old", 10, 30 * DAY)
    stale = entry(cache, "sha256-x.tmp.1", 10, 30 * DAY)
    vo._sweep(str(cache), str(cache / "keep"))
    assert old.exists() and stale.exists()


# --- key and memo ------------------------------------------------------------

def memo_name(path):
    st = os.stat(path)
    ident = f"{os.path.abspath(path)} {st.st_size} {st.st_mtime_ns} {st.st_ino}"
    return hashlib.sha256(ident.encode()).hexdigest()[:32]


def key_of(path, avatars):
    return vo._content_key(str(path), os.stat(path), str(avatars))


def test_key_is_the_content_digest_and_is_remembered(tmp_path, cache):
    src = tmp_path / "a.imx"
    src.write_bytes(b"avatar bytes" * 1000)
    digits = hashlib.sha256(src.read_bytes()).hexdigest()[:32]
    assert key_of(src, cache) == "sha256-" + digits
    memo = cache / ".idx" / memo_name(src)
    assert memo.read_bytes() == digits.encode()
    memo.write_text("0" * 32)  # the memo, not the bytes, answers now
    assert key_of(src, cache) == "sha256-" + "0" * 32
    assert [p for p in os.listdir(cache / ".idx") if "." in p] == []


def test_touch_and_copy_give_new_memos_and_the_same_key(tmp_path, cache):
    src = tmp_path / "a.imx"
    src.write_bytes(os.urandom(5000))
    key = key_of(src, cache)
    backdate(src, 100)
    assert key_of(src, cache) == key
    copy = tmp_path / "b.imx"
    copy.write_bytes(src.read_bytes())
    assert key_of(copy, cache) == key
    assert len(os.listdir(cache / ".idx")) == 3


@pytest.mark.parametrize("content,kept", [
    ("{d}\n", True), ("  {d}\r\n", True), ("{D}", False), ("sha256-{d}", False), ("{d}0", False), ("", False),
])
def test_memo_contents(tmp_path, cache, content, kept):
    src = tmp_path / "a.imx"
    src.write_bytes(b"abc")
    digits = hashlib.sha256(b"abc").hexdigest()[:32]
    memo = cache / ".idx" / memo_name(src)
    memo.parent.mkdir(parents=True)
    text = content.format(d=digits, D=digits.upper())
    memo.write_bytes(text.encode())
    assert key_of(src, cache) == "sha256-" + digits
    assert memo.read_bytes() == (text if kept else digits).encode()


def test_key_without_a_writable_cache(tmp_path, cache):
    cache.mkdir(parents=True)
    (cache / ".idx").write_text("a file where the memo folder should be")
    src = tmp_path / "a.imx"
    src.write_bytes(b"abc")
    assert key_of(src, cache) == "sha256-" + hashlib.sha256(b"abc").hexdigest()[:32]


def test_key_of_a_missing_file_is_an_os_error(tmp_path, cache):
    src = tmp_path / "a.imx"
    src.write_bytes(b"abc")
    st = os.stat(src)
    src.unlink()
    with pytest.raises(FileNotFoundError):
        vo._content_key(str(src), st, str(cache))


# --- holds ---------------------------------------------------------------------

HOLDER = """
    import sys, vantorix._open as vo
    vo._hold(sys.argv[1])
    print("held", flush=True)
    sys.stdin.read()
"""


def test_held_by_another_process_however_idle(cache):
    e = entry(cache, "sha256-e", 10, 0)
    child = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(HOLDER), str(e)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "held"
        backdate(e, 30 * DAY)
        assert vo._in_use(str(e), 30.0 * DAY) is True
        set_cap_env = os.environ.get("VANTORIX_AVATAR_CACHE_GB")
        os.environ["VANTORIX_AVATAR_CACHE_GB"] = "0"
        try:
            vo._sweep(str(cache), str(cache / "none"))
        finally:
            if set_cap_env is None:
                del os.environ["VANTORIX_AVATAR_CACHE_GB"]
        assert e.exists()
    finally:
        child.stdin.close()
        child.wait(timeout=30)
    assert vo._in_use(str(e), 30.0 * DAY) is False


def test_self_probe_and_one_lock_for_two_holds(cache, monkeypatch):
    monkeypatch.setattr(vo, "_HELD", {})
    e = entry(cache, "sha256-e", 10, 2 * HOUR)
    vo._hold(str(e))
    assert abs(os.stat(e).st_mtime - time.time()) < 60
    assert vo._in_use(str(e), 0.0) is True
    backdate(e, 2 * HOUR)
    vo._hold(str(e))
    assert abs(os.stat(e).st_mtime - time.time()) < 60
    assert list(vo._HELD) == [str(e)]
    marker = os.path.realpath(e / "manifest.json")
    open_on_marker = [fd for fd in os.listdir("/proc/self/fd")
                      if os.path.realpath(f"/proc/self/fd/{fd}") == marker]
    assert open_on_marker == [str(vo._HELD[str(e)])]


def test_holding_and_probing_never_raise(cache, monkeypatch):
    monkeypatch.setattr(vo, "_HELD", {})
    no_manifest = entry(cache, "sha256-n", 10, 0, manifest=False)
    assert vo._hold(str(cache / "missing")) is None
    assert vo._hold(str(no_manifest)) is None
    assert vo._HELD == {}
    assert vo._in_use(str(cache / "missing"), 0.0) is False
    assert vo._in_use(str(no_manifest), 0.0) is False


def test_pid_alive():
    assert vo._pid_alive(os.getpid()) is True
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    assert vo._pid_alive(child.pid) is False
    for pid in [0, -1, -os.getpid(), 2**31, 2**80]:
        assert vo._pid_alive(pid) is False


# --- the sweep -------------------------------------------------------------------

def test_sweep_keeps_keep_and_removes_idle_unheld(cache, monkeypatch):
    set_cap(monkeypatch, 0)
    keep = entry(cache, "sha256-keep", 10, 30 * DAY)
    entry(cache, "sha256-a", 10, 2 * HOUR)
    entry(cache, "sha256-recent", 10, 59 * 60)
    entry(cache, "sha256-hour", 10, HOUR + 5)
    vo._sweep(str(cache), str(keep))
    assert names(cache) == ["sha256-keep", "sha256-recent"]


def test_sweep_stops_at_the_cap(cache, monkeypatch):
    set_cap(monkeypatch, 11)
    keep = entry(cache, "sha256-keep", 1, 0)
    entry(cache, "sha256-six", 6, 8 * DAY)
    entry(cache, "sha256-five", 5, 9 * DAY)
    vo._sweep(str(cache), str(keep))
    assert names(cache) == ["sha256-keep", "sha256-six"]


def test_sweep_tries_larger_first_on_equal_idle(cache, monkeypatch):
    set_cap(monkeypatch, 6)
    a = entry(cache, "sha256-a", 3, 0)
    b = entry(cache, "sha256-b", 5, 0)
    t = time.time() - 2 * DAY
    for d in (a, b):
        os.utime(d, (t, t))
    vo._sweep(str(cache), str(cache / "none"))
    assert names(cache) == ["sha256-a"]


def test_sweep_leaves_dot_names_plain_files_and_held_entries(cache, monkeypatch):
    set_cap(monkeypatch, 0)
    monkeypatch.setattr(vo, "_HELD", {})
    entry(cache, ".idx", 10, 30 * DAY)
    (cache / "plain").write_bytes(b"y" * 100)
    held = entry(cache, "sha256-held", 10, 0)
    vo._hold(str(held))
    backdate(held, 30 * DAY)
    (cache / "sha256-link").symlink_to(held)
    vo._sweep(str(cache), str(cache / "none"))
    assert names(cache) == [".idx", "plain", "sha256-held", "sha256-link"]


def test_sweep_without_avatars_is_silent(cache, tmp_path):
    assert vo._sweep(str(cache), str(cache / "x")) is None
    assert vo._sweep(str(tmp_path / "no" / "such"), "") is None
    assert not cache.exists()


def test_staging_by_owner_and_age(cache, monkeypatch):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    live = os.getpid()
    entry(cache, f"sha256-a.tmp.{live}", 10, 2 * HOUR)
    entry(cache, f"sha256-b.tmp.{dead.pid}", 10, 2 * HOUR)
    entry(cache, f"sha256-c.tmp.{live}", 10, DAY + 60)
    entry(cache, f"sha256-d.tmp.{dead.pid}", 10, 30 * 60)
    entry(cache, "sha256-e.tmp.99999999999999999999", 10, 2 * HOUR)  # no process can have that id
    vo._sweep(str(cache), str(cache / "none"))  # under the cap: staging is judged all the same
    assert names(cache) == [f"sha256-a.tmp.{live}", f"sha256-d.tmp.{dead.pid}"]


def test_du_counts_files_and_links_not_what_links_point_to(tmp_path):
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "a").write_bytes(b"x" * 100)
    (d / "sub" / "b").write_bytes(b"x" * 50)
    big = tmp_path / "big"
    big.mkdir()
    (big / "f").write_bytes(b"x" * 10000)
    (d / "dirlink").symlink_to(big)
    (d / "filelink").symlink_to(big / "f")
    assert vo._du(str(d)) == 150 + os.lstat(d / "filelink").st_size
    assert vo._du(str(tmp_path / "missing")) == 0


# --- without advisory locks ------------------------------------------------------

def test_rules_without_locks(cache, monkeypatch):
    monkeypatch.setattr(vo, "_fcntl", None)
    monkeypatch.setattr(vo, "_HELD", {})
    e = entry(cache, "sha256-e", 10, 0)
    assert vo._in_use(str(e), 604799.0) is True
    assert vo._in_use(str(e), 604800.0) is False
    vo._hold(str(e))
    assert vo._HELD == {}
    set_cap(monkeypatch, 0)
    backdate(e, 2 * DAY)
    entry(cache, "sha256-old", 10, 8 * DAY)
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    entry(cache, f"sha256-s.tmp.{dead.pid}", 10, 2 * HOUR)
    entry(cache, f"sha256-t.tmp.{dead.pid}", 10, DAY + 60)
    vo._sweep(str(cache), str(cache / "none"))
    assert names(cache) == ["sha256-e", f"sha256-s.tmp.{dead.pid}"]


# --- materialising ----------------------------------------------------------------

def test_directory_is_used_in_place(cache, packed):
    bundle = str(packed[1])
    assert vo._materialise(bundle) is bundle
    assert not cache.parent.exists()


def test_first_open_unfolds_holds_and_sweeps(cache, packed, monkeypatch):
    monkeypatch.setattr(vo, "_HELD", {})
    src, bundle = packed
    set_cap(monkeypatch, 0)
    junk = entry(cache, "sha256-junk", 10, 2 * DAY)
    dest = vo._materialise(str(src))
    key = "sha256-" + hashlib.sha256(src.read_bytes()).hexdigest()[:32]
    assert dest == os.path.join(str(cache), key)
    assert tree(dest) == tree(bundle)
    assert vo._SWEPT is True and not junk.exists()
    assert dest in vo._HELD and vo._in_use(dest, 0.0)
    # Reuse in this process: same path, renewed, no second sweep.
    junk = entry(cache, "sha256-junk2", 10, 2 * DAY)
    backdate(dest, 2 * HOUR)
    assert vo._materialise(str(src)) == dest
    assert abs(os.stat(dest).st_mtime - time.time()) < 60 and junk.exists()
    # A new process sweeps once on reuse.
    out = subprocess.run([sys.executable, "-P", "-c", "import sys, vantorix._open as vo; "
                          "print(vo._materialise(sys.argv[1]))", str(src)], capture_output=True, text=True,
                         check=True, env=dict(os.environ))
    assert out.stdout.strip() == dest and not junk.exists()


def test_same_bytes_under_two_names_unfold_once(cache, packed, monkeypatch, tmp_path):
    calls = []
    real = offline.unfold_imx
    monkeypatch.setattr(offline, "unfold_imx", lambda s, d: (calls.append(s), real(s, d)))
    copy = tmp_path / "copy.imx"
    copy.write_bytes(packed[0].read_bytes())
    assert vo._materialise(str(packed[0])) == vo._materialise(str(copy))
    assert calls == [str(packed[0])]
    assert len(os.listdir(cache / ".idx")) == 2


def test_rejecting_unfolder_leaves_nothing(cache, packed, monkeypatch):
    def reject(src, dest):
        (Path(dest) / "half").write_bytes(b"x")
        raise ValueError("bad container")
    monkeypatch.setattr(offline, "unfold_imx", reject)
    with pytest.raises(InvalidAvatar) as e:
        vo._materialise(str(packed[0]))
    assert e.value.message == "that is not a usable avatar" and isinstance(e.value.detail, ValueError)
    assert_unchained(e.value)
    assert names(cache) == [".idx"]


def test_interrupted_unfold_cleans_up_and_passes_on(cache, packed, monkeypatch):
    def interrupted(src, dest):
        raise KeyboardInterrupt
    monkeypatch.setattr(offline, "unfold_imx", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vo._materialise(str(packed[0]))
    assert names(cache) == [".idx"]


def test_occupied_dest_without_marker_fails(cache, packed):
    key = "sha256-" + hashlib.sha256(packed[0].read_bytes()).hexdigest()[:32]
    entry(cache, key, 10, 0, manifest=False)
    with pytest.raises(Failed) as e:
        vo._materialise(str(packed[0]))
    assert e.value.message == "could not prepare that avatar" and isinstance(e.value.detail, OSError)
    assert_unchained(e.value)
    assert names(cache) == [".idx", key]


def test_missing_source_is_the_os_error(cache, tmp_path):
    with pytest.raises(FileNotFoundError):
        vo._materialise(str(tmp_path / "missing.imx"))


def test_leftover_staging_of_this_process_is_replaced(cache, packed):
    key = "sha256-" + hashlib.sha256(packed[0].read_bytes()).hexdigest()[:32]
    left = entry(cache, f"{key}.tmp.{os.getpid()}", 10, 0, manifest=False)
    dest = vo._materialise(str(packed[0]))
    assert tree(dest) == tree(packed[1]) and not left.exists()


GATED = """
    import os, sys, time
    import vantorix._offline as off, vantorix._open as vo
    src, gate = sys.argv[1], sys.argv[2]
    real = off.unfold_imx
    def gated(s, d):
        open(os.path.join(gate, "ready-%d" % os.getpid()), "w").close()
        while not os.path.exists(os.path.join(gate, "go")):
            time.sleep(0.01)
        real(s, d)
    off.unfold_imx = gated
    print(vo._materialise(src), flush=True)
"""


def test_two_processes_unfold_one_avatar_at_once(cache, packed, tmp_path):
    gate = tmp_path / "gate"
    gate.mkdir()
    kids = [subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(GATED), str(packed[0]), str(gate)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    deadline = time.time() + 60
    while len([n for n in os.listdir(gate) if n.startswith("ready-")]) < 2 and time.time() < deadline:
        time.sleep(0.01)
    (gate / "go").touch()
    outs = [k.communicate(timeout=60) for k in kids]
    assert [k.returncode for k in kids] == [0, 0], outs
    dests = {o[0].strip() for o in outs}
    assert len(dests) == 1
    dest = dests.pop()
    assert tree(dest) == tree(packed[1])
    assert [n for n in os.listdir(cache) if ".tmp." in n] == []


STALLED = """
    import os, sys, time
    import vantorix._offline as off, vantorix._open as vo
    real = off.unfold_imx
    def stalled(s, d):
        real(s, d)
        print("stalled", flush=True)
        time.sleep(600)
    off.unfold_imx = stalled
    vo._materialise(sys.argv[1])
"""


def test_process_killed_mid_unfold(cache, packed, monkeypatch):
    kid = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(STALLED), str(packed[0])],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert kid.stdout.readline().strip() == "stalled"
    finally:
        kid.send_signal(signal.SIGKILL)
        kid.wait()
    key = "sha256-" + hashlib.sha256(packed[0].read_bytes()).hexdigest()[:32]
    staging = cache / f"{key}.tmp.{kid.pid}"
    assert names(cache) == [".idx", staging.name]
    dest = vo._materialise(str(packed[0]))
    assert tree(dest) == tree(packed[1]) and staging.exists()
    backdate(staging, 2 * HOUR)
    vo._sweep(str(cache), dest)
    assert names(cache) == [".idx", key]


def test_two_threads_materialise_without_deadlock(cache, packed, monkeypatch):
    real = offline.unfold_imx
    monkeypatch.setattr(offline, "unfold_imx", lambda s, d: (time.sleep(0.2), real(s, d)))
    results = []
    threads = [threading.Thread(target=lambda: results.append(vo._materialise(str(packed[0])))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == 2 and results[0] == results[1]
    assert [n for n in os.listdir(cache) if ".tmp." in n] == []


def test_reuse_waits_out_an_eviction_and_unfolds_again(cache, packed, monkeypatch):
    """A sweeper holds the entry's exclusive lock between its probe and moving
    the entry away: a reuse in that window must not hand out the entry."""
    import fcntl
    monkeypatch.setattr(vo, "_HELD", {})
    dest = vo._materialise(str(packed[0]))
    os.close(vo._HELD.pop(dest))  # as seen from a process that has not held it yet
    marker = os.path.join(dest, "manifest.json")
    fd = os.open(marker, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    result = []
    t = threading.Thread(target=lambda: result.append(vo._materialise(str(packed[0]))))
    t.start()
    time.sleep(0.3)
    assert t.is_alive()  # waiting for the shared lock
    os.rename(dest, dest + ".gone")
    os.close(fd)
    t.join(timeout=60)
    assert result == [dest]
    assert tree(dest) == tree(packed[1])
    assert os.fstat(vo._HELD[dest]).st_ino == os.stat(marker).st_ino


def test_a_replaced_entry_is_held_anew(cache, packed, monkeypatch):
    monkeypatch.setattr(vo, "_HELD", {})
    dest = vo._materialise(str(packed[0]))
    os.rename(dest, dest + ".gone")  # removed by hand
    assert vo._materialise(str(packed[0])) == dest
    assert os.fstat(vo._HELD[dest]).st_ino == os.stat(os.path.join(dest, "manifest.json")).st_ino


def test_eviction_leaves_no_staging(cache, packed, monkeypatch):
    set_cap(monkeypatch, 0)
    e = entry(cache, "sha256-old", 10, 2 * DAY)
    vo._sweep(str(cache), str(cache / "none"))
    assert not e.exists() and names(cache) == []
