# The peer of the whisper benchmarks: the same encoder forward and greedy
# decoder steps with a key/value cache in Debian's PyTorch, every product
# routed through the oneDNN inside it (its plain products take the one-thread
# reference BLAS). Decoder steps multiply one row, where oneDNN's linear
# repacks its weight on every call: their weights are packed once as 1x1
# convolution weights, and attention over a few query rows is a vectorised
# multiply-and-sum.
#   whisper_peer.py threads steps reps layers d heads ffn
# prints "<encoder seconds> <seconds per decoder step>" of the best rep.
import math
import sys
import time

import torch
import torch.nn.functional as F

threads, steps, reps, L, d, H, ffn = (int(a) for a in sys.argv[1:8])
torch.manual_seed(0)
torch.set_num_threads(threads)
V, M, T = 51865, 80, 1500
lin = torch._C._nn.mkldnn_linear
NO_PAD, ONE = [0, 0], [1, 1]


class Linear:
    def __init__(self, o, i, bias=True):
        w = torch.randn(o, i) * 0.02
        self.b = torch.randn(o) * 0.02 if bias else torch.zeros(o)
        self.w = w.to_mkldnn()
        self.bm = self.b.to_mkldnn()
        self.conv = torch._C._nn.mkldnn_reorder_conv2d_weight(w.view(o, i, 1, 1).to_mkldnn(), NO_PAD, ONE, ONE, 1)
        self.o, self.i = o, i

    def __call__(self, x):
        if x.shape[0] > 4:
            return lin(x.to_mkldnn(), self.w, self.bm).to_dense()
        y = torch.mkldnn_convolution(x.reshape(x.shape[0], self.i, 1, 1).to_mkldnn(), self.conv, self.b, NO_PAD, ONE, ONE, 1)
        return y.to_dense().reshape(x.shape[0], self.o)


def ln(x, g, b):
    return F.layer_norm(x, (d,), g, b)


def block(with_cross):
    p = {k: Linear(d, d, k != "k") for k in ("q", "k", "v", "o")}
    p.update({"f1": Linear(ffn, d), "f2": Linear(d, ffn)})
    if with_cross:
        p.update({"c" + k: Linear(d, d, k != "k") for k in ("q", "k", "v", "o")})
    for n in ("ln1", "ln2", "ln3"):
        p[n] = (torch.ones(d), torch.zeros(d))
    return p


def heads(x):
    return x.view(x.shape[0], H, d // H).transpose(0, 1)


def mm_t(a, b):
    # a [n, i] times b [m, i] transposed, through oneDNN
    return lin(a.contiguous().to_mkldnn(), b.contiguous().to_mkldnn(), torch.zeros(b.shape[0]).to_mkldnn()).to_dense()


def attn(q, k, v, mask=None):
    scale = 1.0 / math.sqrt(d // H)
    if q.shape[1] <= 4:
        # [H, n, 1, dh] * [H, 1, T, dh] summed over dh
        s = (q.unsqueeze(2) * k.unsqueeze(1)).sum(-1) * scale
        if mask is not None:
            s = s + mask
        o = (s.softmax(-1).unsqueeze(-1) * v.unsqueeze(1)).sum(2)
        return o.transpose(0, 1).reshape(q.shape[1], d)
    outs = []
    for h in range(H):
        s = mm_t(q[h], k[h]) * scale
        if mask is not None:
            s = s + mask
        outs.append(mm_t(s.softmax(-1), v[h].t()))
    return torch.stack(outs, 0).transpose(0, 1).reshape(q.shape[1], d)


conv1 = torch.nn.Conv1d(M, d, 3, padding=1)
conv2 = torch.nn.Conv1d(d, d, 3, stride=2, padding=1)
enc_pos = torch.randn(T, d) * 0.02
enc = [block(False) for _ in range(L)]
enc_ln = (torch.ones(d), torch.zeros(d))
tok = torch.randn(V, d) * 0.02
head = Linear(V, d, False)
dec_pos = torch.randn(448, d) * 0.02
dec = [block(True) for _ in range(L)]
dec_ln = (torch.ones(d), torch.zeros(d))


def encoder(mel):
    x = F.gelu(conv1(mel.unsqueeze(0)))
    x = F.gelu(conv2(x))[0].t() + enc_pos
    for p in enc:
        h = ln(x, *p["ln1"])
        q, k, v = (heads(p[n](h)) for n in ("q", "k", "v"))
        x = x + p["o"](attn(q, k, v))
        h = ln(x, *p["ln2"])
        x = x + p["f2"](F.gelu(p["f1"](h)))
    return ln(x, *enc_ln)


def cross_kv(xa):
    return [(heads(p["ck"](xa)), heads(p["cv"](xa))) for p in dec]


def decoder(ids, pos0, cache, ckv):
    x = tok[ids] + dec_pos[pos0:pos0 + len(ids)]
    n = len(ids)
    for l, p in enumerate(dec):
        h = ln(x, *p["ln1"])
        q, k, v = (heads(p[nm](h)) for nm in ("q", "k", "v"))
        if cache[l] is not None:
            k = torch.cat([cache[l][0], k], 1)
            v = torch.cat([cache[l][1], v], 1)
        cache[l] = (k, v)
        mask = torch.full((n, n), float("-inf")).triu(1) if n > 1 else None
        x = x + p["o"](attn(q, k, v, mask))
        h = ln(x, *p["ln2"])
        q = heads(p["cq"](h))
        x = x + p["co"](attn(q, *ckv[l]))
        h = ln(x, *p["ln3"])
        x = x + p["f2"](F.gelu(p["f1"](h)))
    return head(ln(x, *dec_ln)[-1:])[0]


mel = torch.randn(M, 3000)


def once():
    with torch.no_grad():
        t0 = time.perf_counter()
        xa = encoder(mel)
        t1 = time.perf_counter()
        ckv = cross_kv(xa)
        cache = [None] * L
        ids = [50258, 50259, 50359, 50363]
        logits = decoder(torch.tensor(ids), 0, cache, ckv)
        t2 = time.perf_counter()
        for i in range(steps):
            t = int(logits.argmax())
            logits = decoder(torch.tensor([t]), len(ids) + i, cache, ckv)
        t3 = time.perf_counter()
        return t1 - t0, (t3 - t2) / max(steps, 1)


once()
runs = [once() for _ in range(reps)]
print(f"{min(r[0] for r in runs):.6f} {min(r[1] for r in runs):.6f}")
