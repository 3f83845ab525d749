# The peer of the Parakeet benchmark: the FastConformer encoder forward (8x
# convolutional subsampling, relative-position attention, convolution module)
# with random F32 weights, written in plain PyTorch and exported to ONNX for
# the benchmark to time through ONNX Runtime:
#   encoder.onnx  "mel" [1, mels, frames] -> "out" [1, frames / 8, d]
# The trace runs on two seconds of features with the time axis left free, so
# exporting does not wait for Debian's PyTorch, whose plain products take the
# one-thread reference BLAS, to run the whole input. Past 2 GB the weights go
# to files beside the graph.
#   parakeet_peer.py out_dir layers d heads ffn kernel channels mels
import math
import os
import sys

import torch
import torch.nn.functional as F

out_dir = sys.argv[1]
L, d, H, ffn, K, C, M = (int(a) for a in sys.argv[2:9])
torch.manual_seed(0)
torch.set_grad_enabled(False)


def linear(o, i, bias=True):
    m = torch.nn.Linear(i, o, bias=bias)
    torch.nn.init.uniform_(m.weight, -1.0 / math.sqrt(i), 1.0 / math.sqrt(i))
    return m


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norms = torch.nn.ModuleList(torch.nn.LayerNorm(d) for _ in range(5))
        self.ff1a, self.ff1b, self.ff2a, self.ff2b = linear(ffn, d), linear(d, ffn), linear(ffn, d), linear(d, ffn)
        self.q, self.k, self.v, self.o = linear(d, d), linear(d, d), linear(d, d), linear(d, d)
        self.pos = linear(d, d, False)
        self.u = torch.nn.Parameter(torch.randn(H, 1, d // H) * 0.1)
        self.vb = torch.nn.Parameter(torch.randn(H, 1, d // H) * 0.1)
        self.pw1, self.pw2 = linear(2 * d, d), linear(d, d)
        self.dw = torch.nn.Conv1d(d, d, K, padding=(K - 1) // 2, groups=d)  # batch norm folded in

    def attention(self, h, pos):
        T, dh = h.shape[0], d // H

        def split(x):
            return x.view(x.shape[0], H, dh).transpose(0, 1)

        q, k, v, p = split(self.q(h)), split(self.k(h)), split(self.v(h)), split(self.pos(pos))
        ac = torch.matmul(q + self.u, k.transpose(1, 2))
        bd = torch.matmul(q + self.vb, p.transpose(1, 2))  # [H, T, 2T - 1]
        # relative shift: row i keeps positions T - 1 - i ... 2T - 2 - i
        bd = F.pad(bd, (1, 0)).view(H, -1, T)[:, 1:].reshape(H, T, -1)[:, :, :T]
        a = torch.softmax((ac + bd) * (1.0 / math.sqrt(dh)), dim=-1)
        return self.o(torch.matmul(a, v).transpose(0, 1).reshape(T, d))

    def forward(self, x, pos):
        x = x + 0.5 * self.ff1b(F.silu(self.ff1a(self.norms[0](x))))
        x = x + self.attention(self.norms[1](x), pos)
        h = F.glu(self.pw1(self.norms[2](x)), dim=-1).t()[None]
        x = x + self.pw2(F.silu(self.dw(h))[0].t())
        x = x + 0.5 * self.ff2b(F.silu(self.ff2a(self.norms[3](x))))
        return self.norms[4](x)


class Encoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0 = torch.nn.Conv2d(1, C, 3, stride=2, padding=1)
        self.dws = torch.nn.ModuleList(torch.nn.Conv2d(C, C, 3, stride=2, padding=1, groups=C) for _ in range(2))
        self.pws = torch.nn.ModuleList(torch.nn.Conv2d(C, C, 1) for _ in range(2))
        f3 = M
        for _ in range(3):
            f3 = (f3 - 1) // 2 + 1
        self.out = linear(d, C * f3)
        self.blocks = torch.nn.ModuleList(Block() for _ in range(L))

    def forward(self, mel):
        y = torch.relu(self.conv0(mel.transpose(1, 2)[:, None]))
        for dw, pw in zip(self.dws, self.pws):
            y = torch.relu(pw(dw(y)))
        _, c, t, f = y.shape
        x = self.out(y[0].transpose(0, 1).reshape(t, c * f)) * math.sqrt(d)
        T = x.shape[0]
        rel = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
        div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
        pos = torch.stack([torch.sin(rel * div), torch.cos(rel * div)], dim=-1).reshape(2 * T - 1, d)
        for b in self.blocks:
            x = b(x, pos)
        return x[None]


torch.onnx.export(Encoder().eval(), (torch.randn(1, M, 201),), os.path.join(out_dir, "encoder.onnx"),
                  opset_version=14, input_names=["mel"], output_names=["out"],
                  dynamic_axes={"mel": {2: "frames"}, "out": {1: "positions"}})
