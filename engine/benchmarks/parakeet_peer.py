# The peer of the Parakeet benchmark: the FastConformer encoder forward
# (8x convolutional subsampling, relative-position attention, convolution
# module) in Debian's PyTorch with random F32 weights, every linear product
# routed through the oneDNN inside it (its plain products take the one-thread
# reference BLAS); convolutions take oneDNN by themselves.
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


conv0 = torch.randn(C, 1, 3, 3) * 0.3
dws = [torch.randn(C, 1, 3, 3) * 0.3 for _ in range(2)]
pws = [torch.randn(C, C, 1, 1) / math.sqrt(C) for _ in range(2)]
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
    b, h, q, l = x.shape
    x = F.pad(x, (1, 0)).view(b, h, l + 1, q)
    return x[:, :, 1:].view(b, h, q, l)


def block(p, x, pos):
    x = x + 0.5 * p["ff1b"](F.silu(p["ff1a"](ln(x))))
    h = ln(x)
    T = h.shape[1]
    dh = d // H
    q = p["q"](h).view(1, T, H, dh)
    k = p["k"](h).view(1, T, H, dh).transpose(1, 2)
    v = p["v"](h).view(1, T, H, dh).transpose(1, 2)
    pp = p["pos"](pos).view(1, -1, H, dh).transpose(1, 2)
    ac = torch.matmul((q + p["u"]).transpose(1, 2), k.transpose(-1, -2))
    bd = rel_shift(torch.matmul((q + p["vb"]).transpose(1, 2), pp.transpose(-1, -2)))[..., :T]
    a = torch.softmax((ac + bd) / math.sqrt(dh), dim=-1)
    o = torch.matmul(a, v).transpose(1, 2).reshape(1, T, d)
    x = x + p["o"](o)
    h = F.glu(p["pw1"](ln(x)), dim=-1).transpose(1, 2)
    h = F.conv1d(h, p["dw"], padding=(K - 1) // 2, groups=d)
    h = F.silu(h).transpose(1, 2)  # batch norm folded into the convolution
    x = x + p["pw2"](h)
    x = x + 0.5 * p["ff2b"](F.silu(p["ff2a"](ln(x))))
    return ln(x)


def encoder(mel):
    y = F.relu(F.conv2d(mel.t()[None, None], conv0, stride=2, padding=1))
    for dw, pw in zip(dws, pws):
        y = F.relu(F.conv2d(F.conv2d(y, dw, stride=2, padding=1, groups=C), pw))
    b, c, t, f = y.shape
    x = pre_out(y.permute(0, 2, 1, 3).reshape(b, t, c * f)) * math.sqrt(d)
    T = x.shape[1]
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
