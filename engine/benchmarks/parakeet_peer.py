# The peer of the Parakeet benchmark: the FastConformer encoder forward
# (8x convolutional subsampling, relative-position attention, convolution
# module) in Debian's PyTorch with random F32 weights. Every matrix product
# goes through the oneDNN inside it, since its plain products (torch.mm,
# torch.bmm, nn.Linear) take the one-thread reference BLAS: the linear layers,
# the pointwise convolutions and each head's score, position and value
# products. Convolutions (the subsampling, the depthwise one) take torch's
# own convolution, which runs oneDNN for F32 by itself. The benchmark starts
# it with an allocator that keeps freed memory, so a rep reuses the pages the
# last one touched, as the engine reuses its buffers.
#   parakeet_peer.py threads reps layers d heads ffn kernel channels mels seconds
# prints "<encoder seconds>" of the best rep.
import math
import sys
import time

import torch
import torch.nn.functional as F

threads, reps, L, d, H, ffn, K, C, M, seconds = (int(a) for a in sys.argv[1:11])
torch.manual_seed(0)
torch.set_num_threads(threads)
lin = torch._C._nn.mkldnn_linear


class Linear:
    def __init__(self, o, i):
        self.w = (torch.randn(o, i) / math.sqrt(i)).to_mkldnn()
        self.b = (torch.randn(o) * 0.02).to_mkldnn()

    def __call__(self, x):
        shape = x.shape
        y = lin(x.reshape(-1, shape[-1]).contiguous().to_mkldnn(), self.w, self.b).to_dense()
        return y.reshape(*shape[:-1], y.shape[-1])


def ln(x):
    return F.layer_norm(x, (d,))


# The subsampling stays in oneDNN's own layout from the first convolution to
# the last: dense tensors would be reordered in and out of every call.
conv0 = (torch.randn(C, 1, 3, 3) * 0.3).to_mkldnn()
conv0_b = torch.zeros(C).to_mkldnn()
dws = [(torch.randn(C, 1, 3, 3) * 0.3).to_mkldnn() for _ in range(2)]
pws = [(torch.randn(C, C, 1, 1) / math.sqrt(C)).to_mkldnn() for _ in range(2)]
conv_b = torch.zeros(C).to_mkldnn()
f3 = M
for _ in range(3):
    f3 = (f3 - 1) // 2 + 1
pre_out = Linear(d, C * f3)

blocks = []
for _ in range(L):
    blocks.append({
        "ff1a": Linear(ffn, d), "ff1b": Linear(d, ffn), "ff2a": Linear(ffn, d), "ff2b": Linear(d, ffn),
        "q": Linear(d, d), "k": Linear(d, d), "v": Linear(d, d), "o": Linear(d, d), "pos": Linear(d, d),
        "u": torch.randn(H, d // H) * 0.1, "vb": torch.randn(H, d // H) * 0.1,
        "pw1": Linear(2 * d, d), "pw2": Linear(d, d), "dw": torch.randn(d, 1, K) * 0.3,
    })


def rel_shift(x):
    q, l = x.shape
    x = F.pad(x, (1, 0)).view(l + 1, q)
    return x[1:].view(q, l)


def mm_t(a, b):
    """a @ b.T through oneDNN: b is the product's weight, packed per call."""
    return lin(a.contiguous().to_mkldnn(), b.contiguous().to_mkldnn()).to_dense()


def attention(p, h, pos):
    T = h.shape[0]
    dh = d // H
    q, k, v, pp = p["q"](h), p["k"](h), p["v"](h), p["pos"](pos)
    o = torch.empty(T, d)
    for i in range(H):
        c = slice(i * dh, (i + 1) * dh)
        ac = mm_t(q[:, c] + p["u"][i], k[:, c])
        bd = rel_shift(mm_t(q[:, c] + p["vb"][i], pp[:, c]))[:, :T]
        a = torch.softmax((ac + bd) / math.sqrt(dh), dim=-1)
        o[:, c] = mm_t(a, v[:, c].t())
    return p["o"](o)


def block(p, x, pos):
    x = x + 0.5 * p["ff1b"](F.silu(p["ff1a"](ln(x))))
    x = x + attention(p, ln(x), pos)
    h = F.glu(p["pw1"](ln(x)), dim=-1).t()[None]
    h = F.conv1d(h, p["dw"], padding=(K - 1) // 2, groups=d)
    h = F.silu(h)[0].t()  # batch norm folded into the convolution
    x = x + p["pw2"](h)
    x = x + 0.5 * p["ff2b"](F.silu(p["ff2a"](ln(x))))
    return ln(x)


def encoder(mel):
    y = torch.relu_(F.conv2d(mel.t()[None, None].contiguous().to_mkldnn(), conv0, conv0_b, stride=2, padding=1))
    for dw, pw in zip(dws, pws):
        y = torch.relu_(F.conv2d(F.conv2d(y, dw, conv_b, stride=2, padding=1, groups=C), pw, conv_b))
    y = y.to_dense()
    b, c, t, f = y.shape
    x = pre_out(y.permute(0, 2, 1, 3).reshape(t, c * f)) * math.sqrt(d)
    T = x.shape[0]
    pos_idx = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
    pos = torch.zeros(2 * T - 1, d)
    pos[:, 0::2] = torch.sin(pos_idx * div)
    pos[:, 1::2] = torch.cos(pos_idx * div)
    for p in blocks:
        x = block(p, x, pos)
    return x


mel = torch.randn(M, seconds * 100 + 1)


def once():
    with torch.no_grad():
        t0 = time.perf_counter()
        encoder(mel)
        return time.perf_counter() - t0


once()
print(f"{min(once() for _ in range(reps)):.6f}")
