"""The m2u building blocks written plainly in NumPy, for the tests of
vantorix._m2u.host: every result of the native module must equal these bit
for bit. Nothing here imports the module under test."""
import hashlib
import math

import numpy as np

TBINS = [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]


def md5_head(s):
    return int(hashlib.md5(s.encode()).hexdigest()[:8], 16)


def item_seed(key):
    return md5_head(key) % 2147483648


def seed_of(tag, key):
    return md5_head(f"{tag}:{key}")


def f16rt(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def zscore(buf):
    b64 = buf.astype(np.float64)
    mean = b64.mean()
    var = ((b64 - mean) ** 2).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-07))
    return ((b64 - mean) * np.float64(inv)).astype(np.float32)


def basis(x, p):
    x = np.asarray(x, dtype=np.float64)
    s = np.zeros_like(x)
    for k in range(p + 2):
        s += (-1) ** k * math.comb(p + 1, k) * np.clip(x - k, 0, None) ** p
    return s / math.factorial(p)


def bweights(u, p=3):
    u = np.asarray(u, dtype=np.float64)
    if p == 3:
        return np.stack([(1 - u) ** 3, 3 * u ** 3 - 6 * u ** 2 + 4,
                         -3 * u ** 3 + 3 * u ** 2 + 3 * u + 1, u ** 3], axis=-1) / 6.0
    return np.stack([basis(u + p - i, p) for i in range(p + 1)], axis=-1)


def tau_feat(tau, started):
    """With the module's range rule: negative or NaN refused, the last edge
    and beyond in the last bin."""
    nb = len(TBINS) - 1
    if not tau >= 0:
        raise ValueError("tau_feat: tau out of range")
    v = np.zeros(2 * nb, np.float32)
    k = min(int(np.searchsorted(TBINS, tau, side="right")) - 1, nb - 1)
    v[k + nb if started else k] = 1.0
    return v


def path_delta(p, d, c, u):
    p = np.atleast_1d(np.asarray(p, np.float64))
    d = np.asarray(d)
    out = np.zeros((len(p), d.shape[1]), np.float64)
    for i, q in enumerate(p):
        if q <= 0:
            out[i] = q / max(c[1], 1e-9) * d[1]
        elif q >= c[-1]:
            out[i] = d[-1] + (q - c[-1]) * u
        else:
            j = int(np.searchsorted(c, q))
            w = (q - c[j - 1]) / max(c[j] - c[j - 1], 1e-12)
            out[i] = d[j - 1] + w * (d[j] - d[j - 1])
    return out


def rotvec_to_rotmat(w):
    w = np.asarray(w, np.float64).reshape(-1, 3)
    th = np.linalg.norm(w, axis=1)[:, None, None]
    x, y, z = w[:, 0], w[:, 1], w[:, 2]
    K = np.zeros((len(w), 3, 3))
    K[:, 0, 1], K[:, 0, 2] = -z, y
    K[:, 1, 0], K[:, 1, 2] = z, -x
    K[:, 2, 0], K[:, 2, 1] = -y, x
    small = th < 1e-08
    ths = np.where(small, 1.0, th)
    A = np.where(small, 1.0, np.sin(ths) / ths)
    B = np.where(small, 0.5, (1 - np.cos(ths)) / ths ** 2)
    return np.eye(3)[None] + A * K + B * (K @ K)


def trunk_exact(trunk_crop_r, R, R0=None):
    c = 5 if trunk_crop_r is None else int(trunk_crop_r)
    return all(c < 0 or c == r for r in (R, R if R0 is None else R0))


def m3params(r, cal="eo"):
    """The eye-event parameters as a dict, in attribute order."""
    hz = r["hazard"]
    lib = np.asarray(r["lib_rel"], dtype=np.float64)
    pre = np.asarray(r["lib_pre"], dtype=np.float64)
    flut = np.asarray(r["lib_flut"], dtype=bool)
    ok = np.abs(lib[:, -1]) <= 0.05
    return {"w": np.asarray(hz["w"]), "b": float(hz["b"]) + float(hz["cal"][cal]["delta"]),
            "mu_x": np.asarray(hz["mu_x"]), "sd_x": np.asarray(hz["sd_x"]),
            "lib": lib[ok], "pre": pre[ok], "flut": flut[ok], "q": float(r["q_flut_val"]), "k": 150,
            "u": np.asarray(r["u"]), "res": r["resid"], "REF": int(r["REFRACT"]),
            "aw": [tuple(e) for e in r["causal"]["AWIN"]]}


def cone(P):
    q = np.pad(P, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    c = q[:, :, 1:-1, 1:-1]
    d2x = q[:, :, 1:-1, :-2] - 2.0 * c + q[:, :, 1:-1, 2:]
    d2y_full = q[:, :, :-2, :] - 2.0 * q[:, :, 1:-1, :] + q[:, :, 2:, :]
    d2y = d2y_full[:, :, :, 1:-1]
    d2xy = d2y_full[:, :, :, :-2] - 2.0 * d2y + d2y_full[:, :, :, 2:]
    return np.ascontiguousarray(np.concatenate([P, d2x, d2y, d2xy], axis=1).astype(np.float32))


R_KEYS = ["g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x"]


def identity(npz, doc):
    """An identity's attributes as a dict, in attribute order."""
    with np.load(npz, allow_pickle=False) as z:
        a = {k: z[k] for k in z.files}

    def f64(k):
        return a[k].astype(np.float64)

    def f32(k):
        return np.ascontiguousarray(a[k].astype(np.float32))

    def opt(k):
        return f64(k) if a[k].size else None

    out = {"doc": doc,
           "src": {"kp_c": f64("src_kp_c"), "R": f64("src_R"), "exp": f64("src_exp"), "t": f64("src_t"),
                   "scale": float(a["src_scale"]), "x_s": f32("src_x_s")},
           "idv": f64("idv"), "pose": f64("pose"), "shift": float(a["shift"]), "e_img": f64("e_img"),
           "xcal_m": opt("xcal_m"), "bank_key": f64("bank_key"), "bank_sd": f64("bank_sd"),
           "bank_proj": opt("bank_proj"), "bank_mu": opt("bank_mu"),
           "roi_m": a["bank_roi"].astype(np.float32), "roi_e": a["eb_roi"].astype(np.float32),
           "r": {k: f32(k) for k in R_KEYS}}
    out["planes"] = cone(out["r"]["g_src"])
    return out
