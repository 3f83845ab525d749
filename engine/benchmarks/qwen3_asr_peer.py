# The peer of the qwen3_asr benchmark: the audio encoder of qwen3-asr-0.6b
# geometry (three stride-2 convolutions per 100-frame chunk, a linear layer,
# a sinusoid table restarting in every chunk, 18 pre-norm blocks with full
# attention over the utterance, a final norm and a two-layer projector) with
# random F32 weights, written in plain PyTorch and exported to ONNX for the
# benchmark to time through ONNX Runtime:
#   encoder.onnx  "chunks" [n, 1, 128, 100] (the features cut into chunks, as
#                 the engine cuts them) -> "out" [n * 13, 1024]
# The trace runs on two chunks with the chunk count left free, so exporting
# does not wait for Debian's PyTorch, whose plain products take the
# one-thread reference BLAS, to run the whole input.
#   qwen3_asr_peer.py out_dir
import math
import os
import sys

import torch
import torch.nn.functional as F

out_dir = sys.argv[1]
EL, E, EH, EF, M, C, W, O = 18, 896, 14, 3584, 128, 480, 100, 1024
PER_CHUNK = 13
torch.manual_seed(0)
torch.set_grad_enabled(False)


def linear(o, i, bias=True):
    m = torch.nn.Linear(i, o, bias=bias)
    torch.nn.init.uniform_(m.weight, -1.0 / math.sqrt(i), 1.0 / math.sqrt(i))
    return m


def sinusoids(channels, positions):
    half = channels // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
    t = torch.arange(positions, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1).float()


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.ln1, self.ln2 = torch.nn.LayerNorm(E), torch.nn.LayerNorm(E)
        self.q, self.k, self.v, self.o = linear(E, E), linear(E, E), linear(E, E), linear(E, E)
        self.f1, self.f2 = linear(EF, E), linear(E, EF)

    def forward(self, x):
        dh = E // EH
        h = self.ln1(x)
        q, k, v = (m(h).view(-1, EH, dh).transpose(0, 1) for m in (self.q, self.k, self.v))
        a = torch.softmax(torch.matmul(q, k.transpose(1, 2)) * (1.0 / math.sqrt(dh)), dim=-1)
        x = x + self.o(torch.matmul(a, v).transpose(0, 1).reshape(-1, E))
        return x + self.f2(F.gelu(self.f1(self.ln2(x))))


class Encoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.convs = torch.nn.ModuleList([torch.nn.Conv2d(1, C, 3, stride=2, padding=1),
                                          torch.nn.Conv2d(C, C, 3, stride=2, padding=1),
                                          torch.nn.Conv2d(C, C, 3, stride=2, padding=1)])
        self.conv_out = linear(E, C * 16, bias=False)
        self.register_buffer("pos", sinusoids(E, PER_CHUNK))
        self.blocks = torch.nn.ModuleList(Block() for _ in range(EL))
        self.ln_post = torch.nn.LayerNorm(E)
        self.proj1, self.proj2 = linear(E, E), linear(O, E)

    def forward(self, chunks):
        x = chunks
        for c in self.convs:
            x = F.gelu(c(x))
        n, ch, m3, t = x.shape
        x = self.conv_out(x.permute(0, 3, 1, 2).reshape(n * t, ch * m3)).reshape(n, t, E) + self.pos
        x = x.reshape(n * t, E)
        for b in self.blocks:
            x = b(x)
        return self.proj2(F.gelu(self.proj1(self.ln_post(x))))


torch.onnx.export(Encoder().eval(), (torch.randn(2, 1, M, W),), os.path.join(out_dir, "encoder.onnx"),
                  opset_version=14, input_names=["chunks"], output_names=["out"],
                  dynamic_axes={"chunks": {0: "chunks"}, "out": {0: "positions"}})
