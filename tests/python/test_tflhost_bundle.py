"""The render host's bundle loading: the int8 variant choice, the shared
encoder resolution and load_bundle's shapes and refusals, over bundles the
avatar generator writes as directory, ZIP archive and packed container."""
import hashlib
import json
import os

import numpy as np
import pytest

from avatargen import tamberline2 as t2

import vantorix._tamberline2._tflhost as t

Q8 = "combined_litert_q8gd.tflite"
C = "combined_litert.tflite"
SERVING = " \u2014 serving combined_litert.tflite"
RT = t.litert_runtime_version()


def sha(b):
    return hashlib.sha256(b).hexdigest()


@pytest.fixture
def staging(monkeypatch, tmp_path):
    monkeypatch.setattr(t, "_STAGED", [])
    monkeypatch.setenv("TAMBERLINE2_STAGE_DIR", str(tmp_path / "stage"))
    monkeypatch.delenv("TAMBERLINE2_Q8GD", raising=False)
    for var in ("TAMBERLINE2_SHARED_ENC", "TAMBERLINE2_ENGINE_DIR", "TAMBERLINE2_ANE_ENGINE", "VANTORIX_DEPS_DIR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    yield tmp_path
    t._drop_staged()


def q8_manifest(members, gate=None, **over):
    block = {"sha256": sha(members[Q8]), "base_member": C, "base_sha256": sha(members[C])}
    if gate is not None:
        block["gate"] = {"runtime": gate}
    block.update(over)
    return {"members_sha256": {Q8: sha(members[Q8]), C: sha(members[C])}, "litert_q8gd": block}


def cpu(tmp_path, flags):
    p = tmp_path / "cpuinfo"
    p.write_text("processor : 0\n" + (f"flags\t\t: fpu sse {flags}\n" if flags is not None else "") +
                 "processor : 1\nflags : avx512_vnni\n")
    return str(p)


# --- the int8 variant

def test_cpu_flags(tmp_path):
    assert t.int8_dot_isa(cpu(tmp_path, "avx_vnni avx512_vnni")) == "avx512_vnni"
    assert t.int8_dot_isa(cpu(tmp_path, "avx_vnni")) == "avx_vnni"
    assert t.int8_dot_isa(cpu(tmp_path, "avx2")) is None  # only the first flags line counts
    assert t.int8_dot_isa(str(tmp_path / "none")) is None
    (tmp_path / "bad").write_text("flags without colon\n")
    with pytest.raises(IndexError):
        t.int8_dot_isa(str(tmp_path / "bad"))


def _q8_bundle(tmp_path, manifest=None, **kw):
    members = t2.bundle_members("combined", q8gd=True)
    m = q8_manifest(members, **kw) if manifest is None else manifest
    if m is not False:
        members["manifest.json"] = m if isinstance(m, bytes) else json.dumps(m).encode()
    return str(t2.write_bundle(tmp_path / "b", members)), members


@pytest.mark.parametrize("case,expect", [
    ("A", ""), ("B", ""), ("C", f"[q8gd] off (TAMBERLINE2_Q8GD=off){SERVING}"),
    ("D", f"[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured 0.88-0.93x on AVX2){SERVING}"),
    ("E", f"[q8gd] FALLBACK: the header does not bind it (no members_sha256 entry / litert_q8gd block){SERVING}"),
    ("F", f"[q8gd] FALLBACK: litert_q8gd.sha256 disagrees with members_sha256{SERVING}"),
    ("G", None), ("H", None), ("I", None), ("J", None), ("K", None), ("K2", None), ("L", None), ("Lidx", None),
])
def test_select_outcomes(staging, monkeypatch, case, expect):
    tmp = staging
    flags = "avx512_vnni"
    bundle, members = _q8_bundle(tmp)
    if case == "A":
        bundle = str(t2.write_bundle(tmp / "b.imx", t2.bundle_members("combined", q8gd=True), "imx"))
    elif case == "B":
        os.remove(os.path.join(bundle, Q8))
        os.mkdir(os.path.join(bundle, Q8))
        monkeypatch.setenv("TAMBERLINE2_Q8GD", "off")  # read only after the silent tests
    elif case == "C":
        monkeypatch.setenv("TAMBERLINE2_Q8GD", "  OFF ")
    elif case == "D":
        flags = "avx2"
    elif case == "E":
        bundle, _ = _q8_bundle(tmp / "e", manifest={"members_sha256": {}})
    elif case == "F":
        bundle, _ = _q8_bundle(tmp / "f", sha256=sha(members[Q8]).upper())
    elif case == "G":
        bundle, _ = _q8_bundle(tmp / "g", base_sha256="0123456789abcdef")
        expect = f"[q8gd] FALLBACK: STALE: cut from {C} 0123456789ab, the header declares {sha(members[C])[:12]}{SERVING}"
    elif case == "H":
        bundle, _ = _q8_bundle(tmp / "h", gate="9.9.9")
        monkeypatch.setattr(t, "litert_runtime_version", lambda: None)
        expect = f"[q8gd] FALLBACK: gated on ai-edge-litert 9.9.9, this process's runtime is unreadable{SERVING}"
    elif case == "I":
        bundle, _ = _q8_bundle(tmp / "i", gate=RT + ".0")
        expect = f"[q8gd] FALLBACK: gated on ai-edge-litert {RT}.0, this process runs {RT} \u2014 re-gate it{SERVING}"
    elif case == "J":
        up = sha(members[Q8]).upper()
        m = q8_manifest(members, sha256=up)
        m["members_sha256"][Q8] = up
        bundle, _ = _q8_bundle(tmp / "j", manifest=m)
        expect = f"[q8gd] FALLBACK: bytes {sha(members[Q8])[:12]} != declared {up[:12]}{SERVING}"
    elif case == "K":
        expect = (f"[q8gd] SELECTED {Q8} (int8 decoder; cpu avx512_vnni; sha {sha(members[Q8])[:12]} bound; "
                  "gate runtime not recorded (published before 2026-10-05))")
    elif case == "K2":
        bundle, _ = _q8_bundle(tmp / "k2", gate=RT)
        expect = (f"[q8gd] SELECTED {Q8} (int8 decoder; cpu avx512_vnni; sha {sha(members[Q8])[:12]} bound; "
                  f"gated on this runtime (ai-edge-litert {RT}))")
    elif case == "L":
        bundle, _ = _q8_bundle(tmp / "l", manifest=b"\xff{")
        expect = None
    elif case == "Lidx":
        (tmp / "cpu-bad").write_text("flags no colon\n")
    got = t._select_q8gd(bundle, str(tmp / "cpu-bad") if case == "Lidx" else cpu(tmp, flags))
    if case == "L":
        assert got[0] is None and got[1].startswith("[q8gd] FALLBACK: UnicodeDecodeError: ") and got[1].endswith(SERVING)
    elif case == "Lidx":
        assert got == (None, f"[q8gd] FALLBACK: IndexError: list index out of range{SERVING}")
    else:
        assert got[1] == expect
        assert got[0] == (os.path.join(bundle, Q8) if case.startswith("K") else None)


def test_bound_and_gate_helpers():
    with pytest.raises(AttributeError):
        t._q8gd_bound([1])
    assert t._q8gd_bound({}) == (None, "the header does not bind it (no members_sha256 entry / litert_q8gd block)")
    assert t._q8gd_bound(None)[0] is None
    assert t._q8gd_runtime_ok({"litert_q8gd": {"gate": "x"}}, None)[0] is True  # a gate that is no object: none
    assert t._q8gd_runtime_ok({"litert_q8gd": {"gate": {"runtime": ""}}}, "1")[0] is True
    with pytest.raises(AttributeError):
        t._q8gd_runtime_ok({"litert_q8gd": [1]}, "1")


def test_large_file_hashes_in_blocks(staging, monkeypatch):
    members = t2.bundle_members("combined")
    members[Q8] = os.urandom(4 * 1024 * 1024 * 2)  # an exact multiple of the block
    members["manifest.json"] = json.dumps(q8_manifest(members)).encode()
    bundle = str(t2.write_bundle(staging / "big", members))
    got = t._select_q8gd(bundle, cpu(staging, "avx_vnni"))
    assert got[0] == os.path.join(bundle, Q8) and "cpu avx_vnni" in got[1]


# --- shared encoder resolution

ENC = t2.shared_encoder_model()
ENC_SHA = sha(ENC)


def split_members(declare=True, colocated=False, enc=ENC):
    m = t2.bundle_members("split")
    if not colocated:
        del m["shared-enc.tflite"]
    else:
        m["shared-enc.tflite"] = enc
    if declare:
        m["manifest.json"] = json.dumps({"dependencies": [{"id": "tamberline2-shared-enc", "sha256": ENC_SHA}]}).encode()
    return m


@pytest.mark.parametrize("form", ["dir", "zip", "imx"])
def test_declared_base(staging, form, monkeypatch):
    ext = {"dir": "", "zip": ".zip", "imx": ".imx"}[form]
    b = str(t2.write_bundle(staging / f"b{ext}", split_members(), form))
    assert t._declared_base_sha(b) == ENC_SHA
    for raw in (b"\xff", b"{", b"[1]"):
        m = split_members(declare=False)
        m["manifest.json"] = raw
        assert t._declared_base_sha(str(t2.write_bundle(staging / f"x{len(raw)}{ext}", m, form))) is None
    monkeypatch.setattr(t, "_SED", None)
    assert t._declared_base_sha(b) is None


def test_resolution_order(staging, monkeypatch):
    tmp = staging
    store = tmp / "store"
    (store / ENC_SHA[:2]).mkdir(parents=True)
    (store / ENC_SHA[:2] / ENC_SHA).write_bytes(b"trusted by name")
    monkeypatch.setenv("VANTORIX_DEPS_DIR", str(store))
    b = str(t2.write_bundle(tmp / "b", split_members(colocated=True)))
    assert t._resolve_shared_enc(b, None, ENC_SHA) == (str(store / ENC_SHA[:2] / ENC_SHA),
                                                       f"name-trusted content store {store / ENC_SHA[:2] / ENC_SHA}")
    monkeypatch.delenv("VANTORIX_DEPS_DIR")
    monkeypatch.setenv("HOME", str(tmp / "home"))
    # No digest: the bundle's own copy, unchecked.
    assert t._resolve_shared_enc(b, None, None) == (os.path.join(b, "shared-enc.tflite"), f"co-located in {b}")
    # The bundle's copy is wrong; the engine directory holds the right base.
    bad = str(t2.write_bundle(tmp / "bad", split_members(colocated=True, enc=b"other")))
    eng = tmp / "engine"
    eng.mkdir()
    (eng / "shared-enc.tflite").write_bytes(ENC)
    assert t._resolve_shared_enc(bad, str(eng), ENC_SHA) == (str(eng / "shared-enc.tflite"), f"engine dir {eng}")
    # Everything fails: one note per file, in check order.
    (eng / "shared-enc.tflite").write_bytes(b"wrong")
    path, how = t._resolve_shared_enc(bad, str(eng), ENC_SHA)
    assert path is None and how == (f"{os.path.join(bad, 'shared-enc.tflite')} (co-located in the bundle): sha mismatch; "
                                    f"{eng / 'shared-enc.tflite'} (engine dir): sha mismatch")
    # A plain model file under another name is read as a bundle and passed over; a container carrying it is staged.
    plain = tmp / "model.tflite"
    plain.write_bytes(ENC)
    monkeypatch.setenv("TAMBERLINE2_SHARED_ENC", str(plain))
    lone = str(t2.write_bundle(tmp / "lone", split_members()))
    assert t._resolve_shared_enc(lone, None, ENC_SHA) == (None, "no candidate found")
    box = t2.write_bundle(tmp / "box.imx", {"shared-enc.tflite": ENC}, "imx")
    monkeypatch.setenv("TAMBERLINE2_ENGINE_DIR", str(box))
    path, how = t._resolve_shared_enc(lone, None, ENC_SHA)
    assert how == f"container {box}" and open(path, "rb").read() == ENC and path in t._STAGED
    # The default engines folder, by sorted entry name.
    monkeypatch.delenv("TAMBERLINE2_SHARED_ENC")
    monkeypatch.delenv("TAMBERLINE2_ENGINE_DIR")
    for name in ("zz", "aa"):
        (tmp / "home" / ".vantorix" / "engines" / name).mkdir(parents=True)
        (tmp / "home" / ".vantorix" / "engines" / name / "shared-enc.tflite").write_bytes(ENC)
    got = t._resolve_shared_enc(lone, None, ENC_SHA)
    assert got == (str(tmp / "home/.vantorix/engines/aa/shared-enc.tflite"),
                   f"explicit file {tmp / 'home/.vantorix/engines/aa/shared-enc.tflite'}")


# --- load_bundle

def _exit3(capsys, bundle, engine=None):
    with pytest.raises(SystemExit) as e:
        t.load_bundle(bundle, engine)
    assert e.value.code == 3
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("[render-stream-tflhost] FATAL: ")
    return err[0][len("[render-stream-tflhost] "):]


@pytest.mark.parametrize("form", ["dir", "zip", "imx"])
def test_combined_loads(staging, form, capsys):
    ext = {"dir": "", "zip": ".zip", "imx": ".imx"}[form]
    m = t2.bundle_members("combined", canon_name="canon.f32")
    m["identity.tflite"] = b"ignored"
    b = str(t2.write_bundle(staging / f"b{ext}", m, form))
    paths, nm, canon = t.load_bundle(b, "/ignored")
    assert nm == C and len(paths) == 1 and open(paths[0], "rb").read() == m[C]
    assert canon.dtype == np.float32 and canon.shape == (74880,) and canon.flags.writeable
    assert capsys.readouterr().err == ""


def test_int8_variant_served(staging, monkeypatch, capsys):
    bundle, members = _q8_bundle(staging)
    monkeypatch.setattr(t, "_select_q8gd", lambda b: (os.path.join(b, Q8), "[q8gd] SELECTED x"))
    paths, nm, _ = t.load_bundle(bundle)
    assert paths == [os.path.join(bundle, Q8)] and nm == Q8 and t._STAGED == []
    assert capsys.readouterr().err == "[render-stream-tflhost] [q8gd] SELECTED x\n"


@pytest.mark.parametrize("members,start", [
    ({}, "FATAL: no canon.bin in {b} (per-identity canon latent required)"),
    ({"canon.bin": b""}, "FATAL: canon.bin has 0 floats, expected 74880"),
    ({"canon.f32": bytes(4 * 74879)}, "FATAL: canon.bin has 74879 floats, expected 74880"),
    ({"canon.bin": bytes(4 * 74881)}, "FATAL: canon.bin has 74881 floats, expected 74880"),
    ({"canon.bin": bytes(4 * 74880), "b.tflite": b"", "a.tflite": b"", Q8: b""},
     "FATAL: {b} carries UNEXPECTED tflite member(s) ['a.tflite', 'b.tflite', '" + Q8 + "'] and none"),
    ({"canon.bin": bytes(4 * 74880), "shared-enc.tflite": b"", "X.TFLITE": b""}, "FATAL: no LiteRT tflite member in {b} (expected"),
])
def test_refusals(staging, capsys, members, start):
    b = str(t2.write_bundle(staging / "r", members))
    line = _exit3(capsys, b)
    assert line.startswith(start.format(b=b)), line


def test_split_refusals_and_loads(staging, capsys, monkeypatch):
    tmp = staging
    b = str(t2.write_bundle(tmp / "nodecl", split_members(declare=False)))
    assert _exit3(capsys, b).startswith(f"FATAL: {b} carries identity.tflite (the two-artifact split's DELTA half) "
                                        "and declares no 'tamberline2-shared-enc' base")
    b = str(t2.write_bundle(tmp / "decl", split_members()))
    line = _exit3(capsys, b)
    assert line.startswith(f"FATAL: {b} was cut against shared-enc.tflite sha256={ENC_SHA} and that base is NOT on "
                           f"this machine. Resolution: no candidate found. Put it in the content store "
                           f"(${{VANTORIX_DEPS_DIR}} or ~/.vantorix/deps, as <store>/{ENC_SHA} or <store>/{ENC_SHA[:2]}/{ENC_SHA})")
    # Resolved through --engine: verified line, then the pair, encoder first.
    eng = tmp / "eng"
    eng.mkdir()
    (eng / "shared-enc.tflite").write_bytes(ENC)
    paths, nm, _ = t.load_bundle(b, str(eng))
    err = capsys.readouterr().err.splitlines()
    assert nm == "shared-enc.tflite+identity.tflite" and paths[0] == str(eng / "shared-enc.tflite")
    assert err == [f"[render-stream-tflhost] two-artifact split: base sha256={ENC_SHA[:12]}\u2026 VERIFIED (bytes hashed) via engine dir {eng}",
                   f"[render-stream-tflhost] two-artifact split: enc={paths[0]} + id={paths[1]}"]
    # Its own copy and no declaration: UNVERIFIED.
    b = str(t2.write_bundle(tmp / "own.zip", split_members(declare=False, colocated=True), "zip"))
    paths, nm, _ = t.load_bundle(b)
    assert capsys.readouterr().err.splitlines()[0].endswith(
        "base UNVERIFIED (artifact declares no 'tamberline2-shared-enc' dependency; using the bundle's own copy) "
        "\u2014 re-emit with tools/imx_from_bundle to bind it")
    # No policy module.
    monkeypatch.setattr(t, "_SED", None)
    monkeypatch.setattr(t, "_SED_WHY", "No module named 'shared_enc_dep'")
    assert _exit3(capsys, b).startswith(f"FATAL: {b} is a two-artifact split, but this engine has no shared_enc_dep "
                                        "(the base-verification policy) \u2014 searched the repo tools/ dir and this host's "
                                        "own directory (No module named 'shared_enc_dep').")


@pytest.mark.parametrize("raw", [b"\xff", b"{not json", b"[1, 2]", json.dumps({"dependencies": 5}).encode()])
def test_unreadable_base_declaration_is_refused(staging, capsys, raw):
    m = split_members(declare=False, colocated=True)
    m["manifest.json"] = raw
    b = str(t2.write_bundle(staging / "u", m))
    line = _exit3(capsys, b)
    assert line.startswith(f"FATAL: {b} has an unreadable base declaration (")
    assert line.endswith(") \u2014 refusing to pair shared-enc.tflite unverified")
