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


def stitch(stw, xs, xd):
    """An empty batch gives an empty result (reshape(0, -1) alone would refuse it)."""
    flat = [a.reshape(len(a), int(np.prod(a.shape[1:]))) if len(a) == 0 else a.reshape(len(a), -1) for a in (xs, xd)]
    x = np.concatenate(flat, axis=1).astype(np.float32)
    for i, (W, b) in enumerate(stw):
        x = x @ W.T + b
        if i < len(stw) - 1:
            x = np.maximum(x, 0)
    out = xd.reshape(-1, 21, 3).astype(np.float32)
    out += x[:, :63].reshape(-1, 21, 3)
    out[:, :, :2] += x[:, 63:65].reshape(-1, 1, 2)
    return out


def compose(pk, src, m):
    T = len(m)
    Rn = rotvec_to_rotmat(m[:, 63:66]) @ src["R"][None]
    delta = np.repeat(src["exp"].reshape(1, 63), T, axis=0).astype(np.float64)
    dims = list(pk.DRIVEN) + list(pk.EYE_DIMS)
    delta[:, dims] += m[:, dims]
    delta = delta.reshape(T, 21, 3)
    tt = np.array([src["t"][0], src["t"][1], 0.0])
    xd = src["scale"] * (np.einsum("kc,tcd->tkd", src["kp_c"], Rn) + delta) + tt
    xd = pk.stitch(np.repeat(src["x_s"][None], T, axis=0), xd)
    return xd.astype(np.float32)


class Retr:
    def __init__(self, idn, hyst=0.85):
        self.Kb = idn.bank_key
        self.proj, self.mu = idn.bank_proj, idn.bank_mu
        if self.proj is not None:
            self.Kb = (self.Kb - self.mu) @ self.proj
        self.sd, self.hyst, self.prev = idn.bank_sd, hyst, None

    def __call__(self, keys):
        Q = np.asarray(keys, np.float64)
        if self.proj is not None:
            Q = (Q - self.mu) @ self.proj
        D = np.linalg.norm((Q[:, None] - self.Kb[None]) / self.sd[None], axis=-1)
        out = []
        for t in range(len(D)):
            b = int(np.argmin(D[t]))
            if self.prev is not None and D[t, self.prev] <= D[t, b] / self.hyst:
                b = self.prev
            out.append(b)
            self.prev = b
        return np.array(out)


def composite(o, gm, roi, rgb, mask):
    import cv2
    y0, y1, x0, x1 = roi
    h, w = rgb.shape[-2:]
    S = 512.0
    ix = ((gm[..., 0] * (S / (x1 - x0)) + (S - 2 * x0) / (x1 - x0)) - 1.0 + 1.0) * w * 0.5 - 0.5
    iy = ((gm[..., 1] * (S / (y1 - y0)) + (S - 2 * y0) / (y1 - y0)) - 1.0 + 1.0) * h * 0.5 - 0.5
    inside = (ix > -1) & (ix < w) & (iy > -1) & (iy < h)
    rows, cols = np.any(inside, axis=1), np.any(inside, axis=0)
    if not rows.any():
        return None
    ra, rb = int(np.argmax(rows)), int(len(rows) - np.argmax(rows[::-1]))
    ca, cb = int(np.argmax(cols)), int(len(cols) - np.argmax(cols[::-1]))
    X = np.ascontiguousarray(ix[ra:rb, ca:cb], np.float32)
    Y = np.ascontiguousarray(iy[ra:rb, ca:cb], np.float32)
    m = cv2.remap(np.ascontiguousarray(mask[0]), X, Y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                  borderValue=0)
    wv = cv2.remap(np.ascontiguousarray(rgb.transpose(1, 2, 0)), X, Y, cv2.INTER_LINEAR,
                   borderMode=cv2.BORDER_REPLICATE).transpose(2, 0, 1)
    ob = o[:, ra:rb, ca:cb]
    ob[...] = m * wv + (1 - m) * ob
    return None


def inputs(idn, xd, sel, sL, sR):
    r = idn.r
    s, l_, r_ = np.asarray(sel), np.asarray(sL), np.asarray(sR)
    xk = r["b_x"][s].copy()
    xe = r["e_x"][l_].copy()
    for rr in (15, 16):
        xe[:, rr] = r["e_x"][r_][:, rr]
    act = (l_ > 0) | (r_ > 0)
    for rr in (11, 13, 15, 16):
        xk[act, rr] = xe[act, rr]
    return {"x_d": np.ascontiguousarray(xd, np.float32), "xk": xk, "sel": s, "sL": l_, "sR": r_,
            "eyes": bool(act.any())}


def planes4(idn):
    hwc = np.ascontiguousarray(idn.planes[0].transpose(1, 2, 0))
    return [np.ascontiguousarray(hwc[:, :, k:k + 4]) for k in (0, 4, 8)]


def warp_cone(p4, g512):
    import cv2
    xs = ((g512[..., 0] + 1.0) * 512 - 1.0) * 0.5
    ys = ((g512[..., 1] + 1.0) * 512 - 1.0) * 0.5
    sm = np.concatenate([cv2.remap(p, xs, ys, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE) for p in p4], axis=2)
    fx, fy = xs - np.floor(xs), ys - np.floor(ys)
    ax, ay = (fx * (1.0 - fx) * 0.5)[..., None], (fy * (1.0 - fy) * 0.5)[..., None]
    p, dx, dy, dxy = sm[..., 0:3], sm[..., 3:6], sm[..., 6:9], sm[..., 9:12]
    out = p - ax * dx
    out = out - ay * dy
    out = out + (ax * ay) * dxy
    return out.transpose(2, 0, 1)


def run(s_mot, s_lite, idn, feeds):
    import cv2
    r = idn.r
    s, l_, r_ = feeds["sel"], feeds["sL"], feeds["sR"]
    n = len(s)
    mf = {"f32": r["g_f32"], "x_s": r["x_s_t"], "x_d": feeds["x_d"], "bf32": r["b_f32"][s], "xk": feeds["xk"]}
    grid64, occ, z, y0, gm64 = s_mot.run(None, mf)
    p4 = planes4(idn)
    wrgb = np.empty((n, 3, 512, 512), np.float32)
    for b in range(n):
        wrgb[b] = warp_cone(p4, cv2.resize(grid64[b], (512, 512), interpolation=cv2.INTER_LINEAR))
    o = s_lite.run(None, {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0, "z": z, "f128": r["g_f128"]})[0]
    roi_m, roi_e = tuple(float(v) for v in idn.roi_m), tuple(float(v) for v in idn.roi_e)
    for b in range(n):
        gm = cv2.resize(gm64[b], (512, 512), interpolation=cv2.INTER_LINEAR)
        composite(o[b], gm, roi_m, r["b_rgb"][s[b]], r["b_mask"][s[b]])
        if feeds["eyes"]:
            composite(o[b], gm, roi_e, r["e_rgb"][l_[b]], r["e_mL"][l_[b]])
            composite(o[b], gm, roi_e, r["e_rgb"][r_[b]], r["e_mR"][r_[b]])
    return np.ascontiguousarray(np.clip(np.round((np.clip(o, -1, 1) + 1) * 127.5), 0, 255).astype(np.uint8)
                                .transpose(0, 2, 3, 1))


class NumpyNoise:
    def __init__(self, seed):
        self.rng = np.random.default_rng(int(seed))

    def code(self, pr):
        p = np.asarray(pr, np.float64)[0]
        return int(self.rng.choice(len(p), p=p / p.sum()))

    def u(self):
        return np.array([self.rng.random()], dtype=np.float32)

    def x0(self, n):
        return self.rng.standard_normal((1, n)).astype(np.float32)


def enc_block(pk, aud, b0, B, R):
    """The audio encoder's block on a package or encoder pair."""
    win_end = int(b0 + B + R) * 640
    win_start = win_end - 32000
    z = zscore(aud.window(win_start, win_end))
    tr = pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: z[None]})[0][0].astype(np.float32)
    LT = tr.shape[1]
    x = np.zeros((B, 640), np.float32)
    for j in range(B):
        gi = b0 + j
        f0 = 0 if gi < 200 else (gi // 100 - 1) * 100
        p = (f0 * 640 - win_start) / 80.0 + (gi - f0) * (1598 / 199)
        i0 = int(np.floor(p))
        al = p - i0
        i1 = min(i0 + 1, LT - 1)
        v = (1.0 - al) * tr[:, i0].astype(np.float64) + al * tr[:, i1].astype(np.float64)
        x[j] = f16rt(v.astype(np.float32))
    emb = pk.s_head.run(["emb"], {"x": x})[0]
    out = []
    for e in emb:
        r = f16rt(e)
        out.append(np.stack([r[a:b].mean(axis=0) for a, b in ((0, 4), (4, 8), (8, 12))]).astype(np.float16))
    return np.stack(out)


class DetS:
    def __init__(self, pk, idv126, noise=None):
        self.pk = pk
        a = pk.a
        self.mu, self.sd = a["det_mu"], a["det_sd"]
        self.idt = ((np.asarray(idv126) - a["det_id_mu"]) / a["det_id_sd"]).astype(np.float32)[None]
        self.feats, self.hist = [], []
        self.rec = None if noise is None else list(noise)
        self.rng = np.random.default_rng(0)

    def _x0(self):
        if self.rec is not None:
            return np.asarray(self.rec.pop(0), np.float32).reshape(1, self.pk.flow_D)
        return self.rng.standard_normal((1, self.pk.flow_D)).astype(np.float32)

    def step(self, feat4):
        pk, W, C = self.pk, self.pk.W_TOK, 4
        self.feats.append(np.asarray(feat4, np.float32)[None])
        if len(self.feats) > W:
            self.feats.pop(0)
        K = len(self.feats)
        pad = W - K
        fe = np.zeros((1, W * C, 3, 768), np.float32)
        fe[:, pad * C:] = np.concatenate(self.feats, axis=1)
        hist = np.zeros((1, W, C * pk.F), np.float32)
        valid = np.zeros((1, W), bool)
        hs = self.hist[-K:]
        for j, e in enumerate(hs):
            hist[0, W - len(hs) + j] = e
            valid[0, W - len(hs) + j] = True
        tokv = np.zeros((1, W), bool)
        tokv[0, pad:] = True
        xo, h = pk.s_det.run(None, {"feat": fe, "hist": hist, "valid": valid, "tokv": tokv, "idv": self.idt})
        x = np.zeros((C, pk.F), np.float32)
        x[:, pk.det_dims] = xo[0]
        if pk.s_dflow is not None:
            fl = pk.s_dflow.run(None, {"h": h, "x0": self._x0()})[0].reshape(-1, len(pk.flow_dims))
            x[:, pk.flow_dims] = fl[:C]
        self.hist.append(x.reshape(-1))
        if len(self.hist) > W:
            self.hist.pop(0)
        return x * self.sd + self.mu, h


class HeadL:
    def __init__(self, pk, idv129, noise, cap_tokens=1024, keep_tokens=64):
        h, a = pk.h, pk.a
        iv = np.asarray(idv129, np.float64)[None]
        self.pk, self.noise = pk, noise
        self.p, self.nk, self.S, self.D = int(h["p"]), int(h["nk"]), int(h["S"]), int(h["D"])
        self.pf, self.nkf, self.ncode, self.Lc = int(h["pf"]), int(h["nkf"]), int(h["ncode"]), int(h["Lc"])
        f32 = np.float32
        self.idt = ((iv.astype(f32) - a["h2l_id_mu"].astype(f32)) / a["h2l_id_sd"].astype(f32)).astype(f32)
        self.pose_deg = iv[:, 126:129].astype(f32)
        self.l_mu, self.l_sd = np.float32(a["h2l_l_mu"]), np.float32(a["h2l_l_sd"])
        self.cap, self.keep = int(cap_tokens), int(keep_tokens)
        self.cps = np.zeros((1, self.p + self.nk * self.cap + self.S, 3), f32)
        self.cpf = np.zeros((1, self.pf + self.nkf * self.cap + self.S, 3), f32)
        self.lprev = np.float32(math.log(float(h["eps"])))
        self.hid = np.zeros(tuple(h["hid_shape"]), f32)
        self.code = self.k = self.kb = 0
        self.nx0 = 1 + 3 * self.nkf + 3 * self.nk

    def _compact(self):
        drop = self.k - self.kb - self.keep
        if drop <= 0:
            return
        for buf, n, q in ((self.cps, self.nk, self.p), (self.cpf, self.nkf, self.pf)):
            off = n * drop
            last = self.S + n * (self.k - self.kb) + q - 1
            buf[:, 0:last + 1 - off] = buf[:, off:last + 1].copy()
            buf[:, last + 1 - off:] = 0
        self.kb += drop

    def _rows(self, buf, n, D, p):
        C = 4
        t = np.arange(C * self.k, C * self.k + C)
        j = t // D - n * self.kb
        cpn = buf[0, self.S + int(j.min()):self.S + int(j.max()) + p + 1].astype(np.float64)
        Wb = bweights((t % D) / D, p)
        jj = j - int(j.min())
        return sum(Wb[:, i:i + 1] * cpn[jj + i] for i in range(p + 1))

    def step(self, feat4, h):
        C = 4
        if self.k - self.kb >= self.cap - 1:
            self._compact()
        nk, nkf, S, p, pf, k, kb = self.nk, self.nkf, self.S, self.p, self.pf, self.k, self.kb
        last = S + nk * (k - kb) + p - 1
        lastf = S + nkf * (k - kb) + pf - 1
        feeds = {"f": np.asarray(feat4, np.float32).reshape(1, 1, C, 3, 768),
                 "hh": np.asarray(h, np.float32).reshape(1, 1, -1),
                 "shist": self.cps[:, last - S + 1:last + 1][:, None],
                 "fhist": self.cpf[:, lastf - S + 1:lastf + 1][:, None],
                 "lprev": np.full((1, 1), self.lprev, np.float32), "tok": np.full((1, 1), k, np.int64),
                 "idt": self.idt, "hid": self.hid, "pose_deg": self.pose_deg,
                 "k0": np.full((1,), 1.0 if k == 0 else 0.0, np.float32)}
        g, self.hid, pr = self.pk.s_hctx.run(None, feeds)
        if self.ncode and k % self.Lc == 0:
            self.code = self.noise.code(pr)
        u = self.noise.u()
        x0 = self.noise.x0(self.nx0)
        lpn = np.array([(self.lprev - self.l_mu) / self.l_sd], np.float32)
        dfa, dsl, lk = self.pk.s_hdraw.run(None, {"g": g, "code": np.array([self.code], np.int64), "u": u,
                                                  "x0": x0, "lpn": lpn})
        ps_, pf_ = self.cps[:, last].copy(), self.cpf[:, lastf].copy()
        for i in range(nk):
            ps_ = ps_ + dsl[:, i]
            self.cps[:, last + 1 + i] = ps_
        for i in range(nkf):
            pf_ = pf_ + dfa[:, i]
            self.cpf[:, lastf + 1 + i] = pf_
        self.lprev = np.float32(lk.reshape(-1)[0])
        out = self._rows(self.cps, nk, self.D, p) + self._rows(self.cpf, nkf, C // nkf, pf)
        self.k += 1
        return out


class AR2Noise:
    """With the module's range rule: a reversed range grows to its start,
    rows come back as copies."""
    BLOCK = 1024

    def __init__(self, res, seed):
        self.ar = [(float(r["a1"]), float(r["a2"]), float(r["sig"])) for r in res["ar"]]
        base = int(seed ^ 1515870810) % 4294967296
        self.rng = [np.random.default_rng([base, j]) for j in range(len(self.ar))]
        self.state = []
        for j, (a1, a2, sg) in enumerate(self.ar):
            x1 = x2 = 0.0
            e = self.rng[j].standard_normal(200) * sg
            for t in range(2, 200):
                x1, x2 = (a1 * x1 + a2 * x2) + e[t], x1
            self.state.append([x1, x2])
        self.buf = np.zeros((0, len(self.ar)))
        self.b0 = 0

    def _grow(self, upto):
        while self.b0 + len(self.buf) < upto:
            blk = np.zeros((self.BLOCK, len(self.ar)))
            for j, (a1, a2, sg) in enumerate(self.ar):
                e = self.rng[j].standard_normal(self.BLOCK) * sg
                x1, x2 = self.state[j]
                for t in range(self.BLOCK):
                    x1, x2 = (a1 * x1 + a2 * x2) + e[t], x1
                    blk[t, j] = x1
                self.state[j] = [x1, x2]
            self.buf = np.concatenate([self.buf, blk], axis=0)

    def rows(self, t0, t1):
        if t0 < self.b0:
            raise IndexError("AR2Noise: rows already released")
        self._grow(max(t0, t1))
        out = self.buf[t0 - self.b0:t1 - self.b0].copy()
        drop = t0 - self.b0
        if drop > 4 * self.BLOCK:
            self.buf = self.buf[drop:]
            self.b0 += drop
        return out


class EyeMap:
    def __init__(self, e_img, P, a_ref=0.73):
        self.P = np.asarray(P, np.float64)
        e = np.asarray(e_img, np.float64)
        self.knots, self.A, self.rest = [], [], []
        for s in (0, 1):
            env = np.maximum.accumulate(e[:, s])
            keep = np.r_[True, np.diff(env) > 0.001]
            self.knots.append((env[keep], self.P[keep]))
            self.rest.append(float(env[0]))
            self.A.append(float(min(a_ref, env[-1])))

    def key(self, f):
        f = np.clip(np.asarray(f, np.float64), 0.0, None)
        out = np.zeros((len(f), 2))
        for s in (0, 1):
            y = self.rest[s] + f * (self.A[s] - self.rest[s])
            ek, pk = self.knots[s]
            out[:, s] = 0.0 if len(ek) < 2 else np.interp(y, ek, pk)
        return out


class XCal:
    def __init__(self, m, P):
        self.P = np.asarray(P, np.float64)
        E = len(self.P)
        m = np.asarray(m, np.float64)
        if m.shape != (E - 1,) or not np.all(np.isfinite(m)):
            raise ValueError(f"xcal_m must hold {E - 1} finite floats")
        self.E = E
        self.a = np.r_[0.0, np.arange(1, E, dtype=np.float64)]
        self.b = np.r_[0.0, m]
        self.s = 0.5 * (self.a + self.b)

    def lev(self, p):
        return np.interp(np.asarray(p, np.float64), self.P, np.arange(self.E, dtype=np.float64))

    def par(self, lv):
        return np.interp(np.asarray(lv, np.float64), np.arange(self.E, dtype=np.float64), self.P)

    def keys(self, kfl):
        s_star = 0.5 * (self.lev(kfl[:, 0]) + self.lev(kfl[:, 1]))
        keep = np.r_[True, np.diff(self.s) > 1e-09]
        A = np.interp(s_star, self.s[keep], self.a[keep])
        B = np.interp(A, self.a, self.b)
        return np.c_[self.par(A), self.par(B)]


class M3COpen:
    """With the module's rules: a refused block changes nothing, a logit past
    exp's range gives h = 0, an onset whose pool is empty draws no position
    and writes no profile, `pend` loses its rows only once the block is built
    and a failed pop puts them back; empty windows give amin 0."""

    def __init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64):
        self.g, self.emap = g, emap
        self.P = np.asarray(P, np.float64)
        self.d, self.c = d, c
        self.shift, self.ehyst, self.noise = shift, ehyst, noise
        self.rng = np.random.default_rng(int(seed) % 4294967296)
        rest = 0.5 * (emap.rest[0] + emap.rest[1])
        nn = np.argsort(np.abs(g.pre - rest))[:g.k]
        self.pool_f = nn[g.flut[nn]]
        self.pool_s = nn[~g.flut[nn]]
        self.NX = g.lib.shape[1]
        self.B, self.V = np.asarray(g.res["B"]), np.asarray(g.res["V"])
        self.aw = g.aw
        self.amin = min((a for a, b in self.aw), default=0)
        self.f = np.zeros(4096 + self.NX)
        self.fb = 0
        self.on, self.n_on, self.last, self.th = [], 0, None, 0
        self.keep_onsets = keep_onsets
        self.cs_last = self.cs = None
        self.cb = 0
        self.pend = np.zeros((0, 69), np.float32)
        self.n = self.done = 0
        self.prev = None

    def add(self, rows, fp, fe):
        rows, fp, fe = np.asarray(rows, np.float32), np.asarray(fp, np.float64), np.asarray(fe, np.float64)
        k = len(rows)
        if k == 0 or len(fp) != k or len(fe) != k:
            raise ValueError("M3COpen.add: rows, fp and fe must hold the same number of frames")
        blk = np.c_[fp, fe[:, None]]
        if self.cs_last is None:
            self.cs_last = np.zeros((1, blk.shape[1]), np.float64)
            self.cs = self.cs_last.copy()
        cs_new = self.cs_last + np.cumsum(blk, 0)
        self.cs = np.concatenate([self.cs, cs_new])
        self.cs_last = cs_new[-1:]
        self.pend = np.concatenate([self.pend, rows])
        self.n += k

    def _f_need(self, hi):
        if hi - self.fb <= len(self.f):
            return
        keep = self.f[max(self.done - self.fb, 0):]
        self.fb = max(self.fb, self.done)
        nf = np.zeros(max(hi - self.fb + 4096, 2 * len(keep)))
        nf[:len(keep)] = keep
        self.f = nf

    def _hazard(self):
        g, cs, cb = self.g, self.cs, self.cb
        while self.th < self.n:
            t = self.th
            self.th += 1
            last = self.last
            tau = t if last is None else t - last
            if last is not None and tau < g.REF:
                continue
            ws = []
            for a, b in self.aw:
                lo, hi = min(max(t + a, 0), self.n), min(max(t + b, 0), self.n)
                ws.append((cs[hi - cb] - cs[lo - cb]) / max(hi - lo, 1))
            x = (np.concatenate([tau_feat(tau, last is not None)] + ws) - g.mu_x) / g.sd_x
            logit = float(x @ g.w) + g.b + self.shift
            try:
                h = 1.0 / (1.0 + math.exp(-logit))
            except OverflowError:
                h = 0.0
            if not self.rng.random() < h:
                continue
            pool = self.pool_s
            if g.q is not None and len(self.pool_f):
                pool = self.pool_f if self.rng.random() < g.q else self.pool_s
            if len(pool):
                seg = g.lib[int(pool[self.rng.integers(len(pool))])]
                self._f_need(t + len(seg))
                a0 = t - self.fb
                self.f[a0:a0 + len(seg)] = np.maximum(self.f[a0:a0 + len(seg)], seg)
            self.on.append(t)
            self.n_on += 1
            if len(self.on) > self.keep_onsets:
                self.on = self.on[-self.keep_onsets:]
            self.last = t
        lo_keep = max(self.th + self.amin - 1, 0)
        if lo_keep - self.cb > 2048:
            self.cs = self.cs[lo_keep - self.cb:]
            self.cb = lo_keep

    def _base(self):
        self._hazard()
        t0, t1 = self.done, self.n
        if t1 <= t0:
            return None
        out = np.array(self.pend[:t1 - t0], dtype=np.float32, copy=True)
        pose = np.asarray(out[:, 63:66], np.float64)
        Rr = pose @ self.B + self.noise.rows(t0, t1) @ self.V
        self._f_need(t1)
        f = self.f[t0 - self.fb:t1 - self.fb]
        self.pend = self.pend[t1 - t0:]
        return out, Rr, f, t1

    def _eyes(self, out, Rr, keys, EYE4):
        dL = path_delta(keys[:, 0], self.d, self.c, self.g.u)[:, 0:6]
        dR = path_delta(keys[:, 1], self.d, self.c, self.g.u)[:, 6:12]
        out[:, EYE4] = (Rr + np.c_[dL, dR]).astype(np.float32)

    def _pop(self, body):
        pend, prev = self.pend, self.prev
        try:
            b = self._base()
            return None if b is None else body(*b)
        except BaseException:
            self.pend, self.prev = pend, prev
            raise

    def pop(self, EYE4):
        def body(out, Rr, f, t1):
            keys = self.emap.key(f)
            self._eyes(out, Rr, keys, EYE4)
            sL, sR = [], []
            for t in range(len(out)):
                DL_, DR_ = np.abs(keys[t, 0] - self.P), np.abs(keys[t, 1] - self.P)
                bl, br = int(DL_.argmin()), int(DR_.argmin())
                if self.prev is not None:
                    if DL_[self.prev[0]] <= DL_[bl] / self.ehyst:
                        bl = self.prev[0]
                    if DR_[self.prev[1]] <= DR_[br] / self.ehyst:
                        br = self.prev[1]
                self.prev = (bl, br)
                sL.append(bl)
                sR.append(br)
            self.done = t1
            return out, np.array(sL), np.array(sR)
        return self._pop(body)


class M3XBOpen(M3COpen):
    def __init__(self, *a, xc, **kw):
        super().__init__(*a, **kw)
        self.xc = xc

    def pop(self, EYE4):
        def body(out, Rr, f, t1):
            keys = self.emap.key(f)
            kc = self.xc.keys(keys)
            sstar = 0.5 * (self.xc.lev(keys[:, 0]) + self.xc.lev(keys[:, 1]))
            self._eyes(out, Rr, kc, EYE4)
            E = len(self.P)
            sel = []
            for t in range(len(sstar)):
                D = np.abs(sstar[t] - np.arange(E))
                b = int(D.argmin())
                if self.prev is not None and D[self.prev[0]] <= D[b] / self.ehyst:
                    b = self.prev[0]
                self.prev = (b, b)
                sel.append(b)
            bst = np.array(sel)
            self.done = t1
            return out, bst, bst.copy()
        return self._pop(body)
