"""The render host module's base: constants, diagnostics, the optional
shared-encoder module, thread counts, model staging and bundle members."""
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from avatargen.container import Entry, write_container

import vantorix._tamberline2._tflhost as t

TAG = "[render-stream-tflhost]"


def test_constants_hold_together():
    assert t.SPF * t.FPS == t.SR == 16000
    assert t.SPC == t.STEADY_PX * t.SPF == 25600
    assert t.TEMPO_SAMPLES * 1.25 == t.WIN_SAMPLES
    assert t.PLANE == t.LH * t.LW == 4680
    assert (t.LH * 8, t.LW * 8) == (t.FH, t.FW)
    assert t.HWPX == t.FH * t.FW and t.FRAME36 == 36 * t.PLANE
    assert t._SIGS == ("enc", "tok14", "step", "dec16", "dec8")
    assert (t.SR_WSOLA_SEGMENT, t.SR_WSOLA_OVERLAP, t.SR_WSOLA_SEARCH) == (1312, 192, 235)
    assert t.INT8_DOT_FLAGS == ("avx512_vnni", "avx_vnni")
    assert t._RGB_POOL is None and t._STAGED == []
    assert all(type(getattr(t, n)) is int for n in ("SR", "SPC", "PLANE", "FRAME36"))


def test_elog_forms(capsys):
    t._elog("a", 2, None)
    t._elog()
    t._elog("two\nlines")
    assert capsys.readouterr().err == f"{TAG} a 2 None\n{TAG}\n{TAG} two\nlines\n"
    with pytest.raises(TypeError):
        t._elog("x", end="")


# --- the optional shared-encoder module, in a fresh interpreter over a copy
# of the installed package placed three folders below a "tools" folder.

PROBE = textwrap.dedent("""
    import atexit, json, sys
    import concurrent.futures, numpy  # their own exit handlers are not the module's
    before = list(sys.path)
    n0 = atexit._ncallbacks()
    import vantorix._tamberline2._tflhost as t
    print(json.dumps({"why": t._SED_WHY, "sed": getattr(t._SED, "__file__", None),
                      "added": [p for p in sys.path if p not in before],
                      "handlers": atexit._ncallbacks() - n0}))
""")


def _copied_tree(tmp_path):
    site = tmp_path / "a" / "b"
    shutil.copytree(Path(t.__file__).parents[1], site / "vantorix")
    return site


def _probe(site):
    import json
    out = subprocess.run([sys.executable, "-P", "-c", PROBE], cwd=site, env={**os.environ, "PYTHONPATH": str(site)},
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("place", ["tools", "module", "none"])
def test_shared_encoder_module_lookup(tmp_path, place):
    site = _copied_tree(tmp_path)
    module_dir = site / "vantorix" / "_tamberline2"
    tools = (module_dir / ".." / ".." / ".." / "tools").resolve()
    tools.mkdir(parents=True, exist_ok=True)
    (module_dir / "shared_enc_dep.py").unlink(missing_ok=True)
    if place == "tools":
        (tools / "shared_enc_dep.py").write_text("X = 1\n")
        (module_dir / "shared_enc_dep.py").write_text("X = 2\n")
    elif place == "module":
        (module_dir / "shared_enc_dep.py").write_text("X = 2\n")
    got = _probe(site)
    assert got["handlers"] == 1
    if place == "tools":
        assert got["why"] == str(tools) and got["added"] == [str(tools)]
        assert got["sed"] == str(tools / "shared_enc_dep.py")
    elif place == "module":
        # The tools candidate failed and was taken off sys.path again.
        assert got["why"] == str(module_dir) and got["added"] == [str(module_dir)]
    else:
        assert got["sed"] is None and got["added"] == []
        assert got["why"] == "No module named 'shared_enc_dep'"


# --- thread counts over a fake /proc and /sys tree.

def _cgroup_tree(tmp_path, monkeypatch, own, files, cgroup_line="0::/a/b\n"):
    root = tmp_path / "sys" / "fs" / "cgroup"
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc" / "cgroup").write_text("1:cpu:/x\n" + cgroup_line)
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    monkeypatch.setattr(t, "_PROC_SELF_CGROUP", str(tmp_path / "proc" / "cgroup"))
    monkeypatch.setattr(t, "_CGROUP_ROOT", str(root))
    monkeypatch.setattr(os, "cpu_count", lambda: 16)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(own)))


@pytest.mark.parametrize("affinity,files,line,expected", [
    (2, {}, "0::/a/b\n", 2),
    (16, {"a/b/cpu.max": "max 100000", "a/cpu.max": "150000 100000"}, "0::/a/b\n", 2),
    (16, {"a/b/cpu.max": "250000 100000", "a/cpu.max": "100000 100000"}, "0::/a/b/\n", 1),
    (16, {"a/b/cpu.max": "50000 100000"}, "0::/a/b\n", 1),
    # "max" at some level sets found: the v1 quota is not read.
    (16, {"a/b/cpu.max": "max 100000", "cpu/cpu.cfs_quota_us": "200000", "cpu/cpu.cfs_period_us": "100000"},
     "0::/a/b\n", 16),
    # one field only does not set found: v1 applies.
    (16, {"a/b/cpu.max": "max", "cpu/cpu.cfs_quota_us": "300000", "cpu/cpu.cfs_period_us": "100000"},
     "0::/a/b\n", 3),
    (16, {"cpu/cpu.cfs_quota_us": "-1", "cpu/cpu.cfs_period_us": "100000"}, "0::/a/b\n", 16),
    # no "0::" line: the root's cpu.max alone.
    (16, {"cpu.max": "400000 100000", "a/b/cpu.max": "100000 100000"}, "", 4),
    (16, {"a/b/cpu.max": "abc 100000", "cpu.max": "300000 100000"}, "0::/a/b\n", 3),
])
def test_effective_cpu_count(tmp_path, monkeypatch, affinity, files, line, expected):
    _cgroup_tree(tmp_path, monkeypatch, affinity, files, line)
    assert t.effective_cpu_count() == expected


def test_effective_cpu_count_without_proc_sys_or_affinity(tmp_path, monkeypatch):
    monkeypatch.setattr(t, "_PROC_SELF_CGROUP", str(tmp_path / "none"))
    monkeypatch.setattr(t, "_CGROUP_ROOT", str(tmp_path / "none"))
    monkeypatch.delattr(os, "sched_getaffinity")
    monkeypatch.setattr(os, "cpu_count", lambda: None)
    assert t.effective_cpu_count() == 8
    monkeypatch.setattr(os, "cpu_count", lambda: 6)
    assert t.effective_cpu_count() == 6


@pytest.mark.parametrize("cpus,env,args,expected", [
    (32, None, (), 24), (8, None, (), 8), (8, None, (2,), 4), (1, None, (2,), 1),
    (8, None, (1, 64), 64), (8, None, (2, 64), 4), (3, "6", (1,), 6), (8, "0", (1,), 8),
    (8, "", (1,), 8), (8, "-2", (1,), 8), (8, "6", (2,), 4), (8, None, (1, 2.9), 2), (8, None, (1, None), 8),
])
def test_default_threads(monkeypatch, cpus, env, args, expected):
    monkeypatch.setattr(t, "effective_cpu_count", lambda: cpus)  # not consulted by the native call
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)))
    monkeypatch.setattr(t, "_PROC_SELF_CGROUP", "/nonexistent")
    monkeypatch.setattr(t, "_CGROUP_ROOT", "/nonexistent")
    if env is None:
        monkeypatch.delenv("LIBSTREAM_THREADS", raising=False)
    else:
        monkeypatch.setenv("LIBSTREAM_THREADS", env)
    assert t.default_threads(*args) == expected


def test_default_threads_refusals(monkeypatch):
    monkeypatch.setenv("LIBSTREAM_THREADS", "lots")
    with pytest.raises(ValueError):
        t.default_threads()
    with pytest.raises(TypeError):
        t.default_threads(1, 2, 3)


# --- model staging.

@pytest.fixture
def staged(monkeypatch, tmp_path):
    monkeypatch.setattr(t, "_STAGED", [])
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", str(tmp_path / "stage"))
    return tmp_path


def test_stage_in_place_from_a_directory(staged):
    bundle = staged / "b"
    bundle.mkdir()
    (bundle / "combined_litert.tflite").write_bytes(b"m")
    p = t._stage_tflite(str(bundle), "combined_litert.tflite", b"other")
    assert p == os.path.join(str(bundle), "combined_litert.tflite") and t._STAGED == []
    t._release_staged([p])
    assert (bundle / "combined_litert.tflite").exists()


def test_stage_copies_and_release(staged, monkeypatch, capsys):
    p = t._stage_tflite(str(staged / "c.zip"), "dir/combined_litert.tflite", b"abc")
    assert p.endswith("_combined_litert.tflite") and Path(p).parent == staged / "stage"
    assert Path(p).read_bytes() == b"abc" and t._STAGED == [p]
    t._release_staged([Path(p), p])  # a path object matches; the second is no longer recorded
    assert not os.path.exists(p) and t._STAGED == []
    # Surrounding blanks, missing parents.
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", f"  {staged / 'x' / 'y'}  ")
    q = t._stage_tflite("nowhere", "identity.tflite", b"")
    assert Path(q).parent == staged / "x" / "y"
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", "   ")
    assert t._stage_dir() is None
    assert capsys.readouterr().err == ""


def test_unusable_stage_dir_line_per_file(staged, monkeypatch, capsys):
    (staged / "file").write_text("")
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", str(staged / "file"))
    a = t._stage_tflite("nowhere", "a.tflite", b"1")
    b = t._stage_tflite("nowhere", "b.tflite", b"2")
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith(f"{TAG} TAMBERLINE2_STAGE_DIR={str(staged / 'file')!r} unusable (")
    assert err[0].endswith(") \u2014 staging in the default temp dir instead")
    assert Path(a).parent == Path(b).parent != staged
    t._drop_staged()


def test_failed_deletion_is_kept_for_the_exit_sweep(staged):
    a = t._stage_tflite("nowhere", "a.tflite", b"1")
    b = t._stage_tflite("nowhere", "b.tflite", b"2")
    os.remove(a)
    os.mkdir(a)  # deletion of a directory fails with an OSError, even for root
    t._release_staged([a, b])
    assert t._STAGED == [a] and not os.path.exists(b)
    t._drop_staged()
    assert t._STAGED == []
    os.rmdir(a)


def test_failed_write_leaves_no_file(staged):
    before = set(os.listdir(staged / "stage")) if (staged / "stage").exists() else set()
    with pytest.raises(TypeError):  # the write fails after the file was made
        t._stage_tflite("nowhere", "a.tflite", object())
    assert set(os.listdir(staged / "stage")) == before
    assert t._STAGED == []


def test_exit_sweep_in_a_fresh_process(tmp_path):
    code = textwrap.dedent(f"""
        import os, vantorix._tamberline2._tflhost as t
        os.environ["TAMBERLINE2_STAGE_DIR"] = {str(tmp_path)!r}
        a = t._stage_tflite("nowhere", "a.tflite", b"1")
        b = t._stage_tflite("nowhere", "b.tflite", b"2")
        os.remove(a)  # already gone: ignored by the sweep
        print(b)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert not os.path.exists(out.stdout.strip())
    assert os.listdir(tmp_path) == []


# --- bundle members.

MEMBERS = {"manifest.json": b"{}", "canon.f32": b"C" * 8, "identity.tflite": b"ID"}


@pytest.fixture(params=["dir", "zip", "imx"])
def bundle(request, tmp_path):
    kind = request.param
    if kind == "dir":
        d = tmp_path / "b"
        d.mkdir()
        for n, data in MEMBERS.items():
            (d / n).write_bytes(data)
        return str(d)
    if kind == "zip":
        p = tmp_path / "b.zip"
        with zipfile.ZipFile(p, "w") as z:
            for n, data in MEMBERS.items():
                z.writestr(n, data)
        return str(p)
    return str(write_container(tmp_path / "b.imx", [Entry(n, d) for n, d in MEMBERS.items()]))


def test_members_answer_alike(bundle):
    assert t._member_bytes(bundle, ["manifest.json"]) == ("manifest.json", b"{}")
    assert t._member_bytes(bundle, ["canon.bin", "canon.f32"]) == ("canon.f32", b"C" * 8)
    assert t._member_bytes(bundle, iter(["nope", "identity.tflite"])) == ("identity.tflite", b"ID")
    assert t._member_bytes(bundle, ["missing"]) == (None, None)
    assert t._member_bytes(bundle, []) == (None, None)
    assert sorted(t._listing(bundle)) == sorted(MEMBERS)


def test_wanted_order_not_bundle_order(tmp_path):
    p = write_container(tmp_path / "c.imx", [Entry("canon.f32", b"F"), Entry("canon.bin", b"B")])
    assert t._member_bytes(str(p), ["canon.bin", "canon.f32"]) == ("canon.bin", b"B")


def test_container_base_names_and_later_duplicates(tmp_path):
    p = write_container(tmp_path / "c.imx", [Entry("x/identity.tflite", b"1"), Entry("identity.tflite", b"2")],
                        version=7)
    assert t._imx_toc(str(p)) == [("x/identity.tflite", 8 + 2 * 18 + 17 + 15, 1), ("identity.tflite", 8 + 2 * 18 + 32 + 1, 1)]
    assert t._member_bytes(str(p), ["identity.tflite"]) == ("identity.tflite", b"2")
    assert t._member_bytes(str(p), ["x/identity.tflite"]) == (None, None)
    assert t._listing(str(p)) == ["identity.tflite", "identity.tflite"]


def test_zip_folders_and_case(tmp_path):
    p = tmp_path / "b.zip"
    with zipfile.ZipFile(p, "w") as z:
        z.writestr("deep/", b"")
        z.writestr("deep/identity.tflite", b"Z")
    assert t._member_bytes(str(p), ["identity.tflite"]) == ("identity.tflite", b"Z")
    assert t._member_bytes(str(p), ["Identity.tflite"]) == (None, None)
    assert t._listing(str(p)) == ["", "identity.tflite"]


@pytest.mark.parametrize("name,kwargs,toc", [
    ("short", {"truncate": 6}, None),
    ("magic", {"magic": b"IMY\0"}, None),
    ("cut table", {"truncate": 8 + 2 + 5}, None),
    ("count 0", {"count": 0}, []),
])
def test_table_cuts(tmp_path, name, kwargs, toc):
    p = write_container(tmp_path / "c.imx", [Entry("identity.tflite", b"I")], **kwargs)
    assert t._imx_toc(str(p)) == toc
    if toc is None:
        assert t._member_bytes(str(p), ["identity.tflite"]) == (None, None) and t._listing(str(p)) == []
    else:
        assert t._member_bytes(str(p), ["identity.tflite"]) == (None, None) and t._listing(str(p)) == []


def test_bad_utf8_name_is_no_container(tmp_path):
    p = write_container(tmp_path / "c.imx", [Entry(b"\xff\xfe.tflite", b"I")])
    assert t._imx_toc(str(p)) is None
    assert t._listing(str(p)) == []


def test_payload_past_the_end_is_refused(tmp_path):
    p = write_container(tmp_path / "c.imx", [Entry("identity.tflite", b"I", size=2), Entry("far", b"", offset=10**6)])
    with pytest.raises(OSError, match="identity.tflite.*runs past the end"):
        t._member_bytes(str(p), ["identity.tflite"])
    with pytest.raises(OSError, match="'far' runs past the end"):
        t._member_bytes(str(p), ["far"])
    huge = write_container(tmp_path / "h.imx", [Entry("m", b"x", offset=2**64 - 1, size=2**64 - 1)])
    with pytest.raises(OSError, match="runs past the end"):
        t._member_bytes(str(huge), ["m"])


def test_missing_bundle(tmp_path):
    assert t._member_bytes(str(tmp_path / "none"), ["a"]) == (None, None)
    assert t._listing(str(tmp_path / "none")) == []
    assert t._imx_toc(str(tmp_path / "none")) is None
