# The peer of the qwen3_asr benchmark: the encoder forward over 30 s of
# features, the decoder prefill over the prompt with the audio embeddings and
# greedy steps with a key/value cache, in Debian's PyTorch with every product
# routed through the oneDNN inside it (its plain products take the one-thread
# reference BLAS). Steps multiply one row, where oneDNN's linear repacks its
# weight on every call: their weights are packed once as 1x1 convolution
# weights, and attention over one query row is a vectorised multiply-and-sum.
#   qwen3_asr_peer.py threads steps reps
# prints "<encoder seconds> <prefill + steps seconds>" of the best rep.
import math
import sys
import time

import torch
import torch.nn.functional as F

START = time.perf_counter()
threads, steps, reps = (int(a) for a in sys.argv[1:4])
torch.manual_seed(0)
torch.set_num_threads(threads)
torch.set_grad_enabled(False)

# qwen3-asr-0.6b geometry.
EL, E, EH, EF, M, C, NW = 18, 896, 14, 3584, 128, 480, 50
DL, H, NH, NKV, HD, I, V = 28, 1024, 16, 8, 128, 3072, 151936
lin = torch._C._nn.mkldnn_linear
NO_PAD, ONE = [0, 0], [1, 1]


class Linear:
    """A weight [o, i] packed for many rows (linear) and for one row (1x1 conv)."""

    def __init__(self, o, i, bias=True, rows=True, row=True):
        w = torch.randn(o, i) * (1.0 / math.sqrt(i))
        self.b = torch.randn(o) * 0.02 if bias else torch.zeros(o)
        self.bm = self.b.to_mkldnn()
        self.w = w.to_mkldnn() if rows else None
        self.conv = (torch._C._nn.mkldnn_reorder_conv2d_weight(w.view(o, i, 1, 1).to_mkldnn(), NO_PAD, ONE, ONE, 1)
                     if row else None)
        self.o, self.i = o, i

    def __call__(self, x):
        if x.shape[0] > 4:
            return lin(x.to_mkldnn(), self.w, self.bm).to_dense()
        y = torch.mkldnn_convolution(x.reshape(x.shape[0], self.i, 1, 1).to_mkldnn(), self.conv, self.b, NO_PAD,
                                     ONE, ONE, 1)
        return y.to_dense().reshape(x.shape[0], self.o)


def mm_t(a, b):
    return lin(a.contiguous().to_mkldnn(), b.contiguous().to_mkldnn(), torch.zeros(b.shape[0]).to_mkldnn()).to_dense()


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


convs = [torch.nn.Conv2d(1, C, 3, stride=2, padding=1), torch.nn.Conv2d(C, C, 3, stride=2, padding=1),
         torch.nn.Conv2d(C, C, 3, stride=2, padding=1)]
conv_out = Linear(E, C * 16, bias=False, row=False)
enc = [{"q": Linear(E, E, row=False), "k": Linear(E, E, row=False), "v": Linear(E, E, row=False),
        "o": Linear(E, E, row=False), "f1": Linear(EF, E, row=False), "f2": Linear(E, EF, row=False)}
       for _ in range(EL)]
proj1, proj2 = Linear(E, E, row=False), Linear(H, E, row=False)
dec = [{"q": Linear(NH * HD, H, False), "k": Linear(NKV * HD, H, False), "v": Linear(NKV * HD, H, False),
        "o": Linear(H, NH * HD, False), "gu": Linear(2 * I, H, False), "d": Linear(H, I, False),
        "qn": torch.ones(HD), "kn": torch.ones(HD), "n1": torch.ones(H), "n2": torch.ones(H)} for _ in range(DL)]
table = torch.randn(V, H) * 0.02
head = Linear(V, H, False, rows=False)
out_norm = torch.ones(H)


def sinusoids(channels, positions):
    half = channels // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half) / (half - 1))
    t = torch.arange(positions)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)


def encoder(mel):
    w = 2 * NW
    n = mel.shape[1] // w
    x = mel[:, :n * w].reshape(M, n, w).permute(1, 0, 2)[:, None]
    for c in convs:
        x = F.gelu(c(x))
    n, ch, m3, t = x.shape
    x = conv_out(x.permute(0, 3, 1, 2).reshape(n * t, ch * m3)).reshape(n, t, E) + sinusoids(E, t)
    x = x.reshape(n * t, E)
    dh = E // EH
    for p in enc:
        h = F.layer_norm(x, (E,))
        q, k, v = (p[m](h).view(-1, EH, dh).transpose(0, 1) for m in ("q", "k", "v"))
        outs = [mm_t(mm_t(q[i], k[i]).mul(1.0 / math.sqrt(dh)).softmax(-1), v[i].t()) for i in range(EH)]
        x = x + p["o"](torch.stack(outs, 0).transpose(0, 1).reshape(-1, E))
        x = x + p["f2"](F.gelu(p["f1"](F.layer_norm(x, (E,)))))
    x = F.layer_norm(x, (E,))
    return proj2(F.gelu(proj1(x)))


def rope(x, pos):
    half = HD // 2
    inv = 1000000.0 ** (-torch.arange(half, dtype=torch.float32) * 2.0 / HD)
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def decoder(x, pos0, cache):
    n = x.shape[0]
    pos = torch.arange(pos0, pos0 + n)
    for l, p in enumerate(dec):
        h = rms(x, p["n1"])
        q = rope(rms(p["q"](h).view(n, NH, HD), p["qn"]), pos)
        k = rope(rms(p["k"](h).view(n, NKV, HD), p["kn"]), pos)
        v = p["v"](h).view(n, NKV, HD)
        if cache[l] is not None:
            k = torch.cat([cache[l][0], k], 0)
            v = torch.cat([cache[l][1], v], 0)
        cache[l] = (k, v)
        kr = k.repeat_interleave(NH // NKV, dim=1).transpose(0, 1)  # [NH, T, HD]
        vr = v.repeat_interleave(NH // NKV, dim=1).transpose(0, 1)
        qh = q.transpose(0, 1)
        scale = 1.0 / math.sqrt(HD)
        if n == 1:
            s = (qh * kr).sum(-1, keepdim=True).transpose(1, 2) * scale  # [NH, 1, T]
            o = (s.softmax(-1).transpose(1, 2) * vr).sum(1)  # [NH, HD]
            o = o.reshape(1, NH * HD)
        else:
            mask = torch.full((n, n), float("-inf")).triu(1)
            outs = [mm_t((mm_t(qh[i], kr[i]) * scale + mask).softmax(-1), vr[i].t()) for i in range(NH)]
            o = torch.stack(outs, 0).transpose(0, 1).reshape(n, NH * HD)
        x = x + p["o"](o)
        g = p["gu"](rms(x, p["n2"]))
        x = x + p["d"](F.silu(g[:, :I]) * g[:, I:])
    return head(rms(x[-1:], out_norm))[0]


mel = torch.randn(M, 3000)


def once():
    t0 = time.perf_counter()
    audio = encoder(mel)
    t1 = time.perf_counter()
    prompt = torch.randint(0, V, (audio.shape[0] + 15,))
    x = table[prompt].clone()
    x[9:9 + audio.shape[0]] = audio
    cache = [None] * DL
    logits = decoder(x, 0, cache)
    for i in range(steps):
        t = int(logits.argmax())
        logits = decoder(table[t:t + 1], x.shape[0] + i, cache)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


print(f"qwen3_asr peer: weights ready after {time.perf_counter() - START:.1f} s", file=sys.stderr)
warm = once()
print(f"qwen3_asr peer: first run encoder {warm[0]:.3f} s, decoder {warm[1]:.3f} s", file=sys.stderr)
runs = [once() for _ in range(reps)]
print(f"{min(r[0] for r in runs):.6f} {min(r[1] for r in runs):.6f}")
