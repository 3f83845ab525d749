# The peer of the whisper benchmarks: the same random-weight geometry written
# in plain PyTorch and exported to ONNX, for the benchmark to time through
# ONNX Runtime in its own process run. Two graphs:
#   encoder.onnx  "mel" [1, mels, 3000] -> "out" [1, 1500, d]
#   step.onnx     one decoder step with a key/value cache:
#                 "token" int64 [1, 1], "position" int64 [1],
#                 "past_k", "past_v" [layers, n_past, d] (self-attention cache),
#                 "cross_k", "cross_v" [layers, 1500, d] (cross-attention cache)
#                 -> "logits" [1, vocab], "new_k", "new_v" [layers, 1, d]
# The traces run on short inputs with the time axes left free, so exporting
# does not wait for Debian's PyTorch, whose plain products take the
# one-thread reference BLAS, to run a whole window.
#   whisper_peer.py out_dir layers d heads ffn mels
import math
import os
import sys

import torch
import torch.nn.functional as F

out_dir = sys.argv[1]
L, d, H, ffn, M = (int(a) for a in sys.argv[2:7])
V, T_ENC, T_DEC = 51865, 1500, 448
torch.manual_seed(0)
torch.set_grad_enabled(False)


def linear(o, i, bias=True):
    m = torch.nn.Linear(i, o, bias=bias)
    torch.nn.init.normal_(m.weight, std=1.0 / math.sqrt(i))
    return m


class Attention(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v, self.o = linear(d, d), linear(d, d, False), linear(d, d), linear(d, d)

    def split(self, x):  # [n, d] -> [H, n, dh]
        return x.view(x.shape[0], H, d // H).transpose(0, 1)

    def attend(self, q, k, v, mask=None):
        s = torch.matmul(self.split(q), self.split(k).transpose(1, 2)) * (1.0 / math.sqrt(d // H))
        if mask is not None:
            s = s + mask
        o = torch.matmul(s.softmax(-1), self.split(v))
        return self.o(o.transpose(0, 1).reshape(q.shape[0], d))


class EncoderBlock(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.ln1, self.ln2 = torch.nn.LayerNorm(d), torch.nn.LayerNorm(d)
        self.attn = Attention()
        self.f1, self.f2 = linear(ffn, d), linear(d, ffn)

    def forward(self, x):
        h = self.ln1(x)
        x = x + self.attn.attend(self.attn.q(h), self.attn.k(h), self.attn.v(h))
        return x + self.f2(F.gelu(self.f1(self.ln2(x))))


class Encoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv1d(M, d, 3, padding=1)
        self.conv2 = torch.nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.pos = torch.nn.Parameter(torch.randn(T_ENC, d) * 0.3)
        self.blocks = torch.nn.ModuleList(EncoderBlock() for _ in range(L))
        self.ln = torch.nn.LayerNorm(d)

    def forward(self, mel):
        x = F.gelu(self.conv2(F.gelu(self.conv1(mel))))[0].t()
        x = x + self.pos[: x.shape[0]]
        for b in self.blocks:
            x = b(x)
        return self.ln(x)[None]


class DecoderBlock(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.ln1, self.ln2, self.ln3 = torch.nn.LayerNorm(d), torch.nn.LayerNorm(d), torch.nn.LayerNorm(d)
        self.self_attn, self.cross = Attention(), Attention()
        self.f1, self.f2 = linear(ffn, d), linear(d, ffn)

    def forward(self, x, past_k, past_v, cross_k, cross_v):
        h = self.ln1(x)
        k, v = self.self_attn.k(h), self.self_attn.v(h)
        x = x + self.self_attn.attend(self.self_attn.q(h), torch.cat([past_k, k], 0), torch.cat([past_v, v], 0))
        x = x + self.cross.attend(self.cross.q(self.ln2(x)), cross_k, cross_v)
        return x + self.f2(F.gelu(self.f1(self.ln3(x)))), k, v


class Step(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.tok = torch.nn.Parameter(torch.randn(V, d) * 0.02)
        self.pos = torch.nn.Parameter(torch.randn(T_DEC, d) * 0.3)
        self.blocks = torch.nn.ModuleList(DecoderBlock() for _ in range(L))
        self.ln = torch.nn.LayerNorm(d)

    def forward(self, token, position, past_k, past_v, cross_k, cross_v):
        x = self.tok[token[0]] + self.pos[position]
        new_k, new_v = [], []
        for i, b in enumerate(self.blocks):
            x, k, v = b(x, past_k[i], past_v[i], cross_k[i], cross_v[i])
            new_k.append(k)
            new_v.append(v)
        return torch.matmul(self.ln(x), self.tok.t()), torch.stack(new_k), torch.stack(new_v)


torch.onnx.export(Encoder().eval(), (torch.randn(1, M, 300),), os.path.join(out_dir, "encoder.onnx"),
                  opset_version=14, input_names=["mel"], output_names=["out"],
                  dynamic_axes={"mel": {2: "frames"}, "out": {1: "positions"}})
step_inputs = (torch.tensor([[7]]), torch.tensor([4]), torch.randn(L, 4, d), torch.randn(L, 4, d),
               torch.randn(L, 30, d), torch.randn(L, 30, d))
torch.onnx.export(Step().eval(), step_inputs, os.path.join(out_dir, "step.onnx"), opset_version=14,
                  input_names=["token", "position", "past_k", "past_v", "cross_k", "cross_v"],
                  output_names=["logits", "new_k", "new_v"],
                  dynamic_axes={"past_k": {1: "past"}, "past_v": {1: "past"}, "cross_k": {1: "frames"},
                                "cross_v": {1: "frames"}})
