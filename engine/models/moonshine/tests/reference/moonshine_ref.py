"""Independent PyTorch reference of the moonshine encoder and decoder, for the
engine's moonshine graph tests.

Usage: moonshine_ref.py MODEL.gguf CASE.gguf OUT.gguf [MODEL CASE OUT ...]

Each triple is one case (PyTorch starts once for all of them). MODEL is the tiny model the test wrote; CASE holds "audio" (F32 samples) and
"tokens" (I32). OUT receives "enc" (the encoder output, ggml [d, T_enc]) and
"logits" (log-probabilities of the whole token sequence under a causal mask,
ggml [V, n_tokens]). Computed in float64 from the model definition (raw-audio
convolution stem, rotary attention, gated decoder feed-forward); shares no code
with the engine. Heads are never padded here: padding must not change results.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def layer_norm(x, w):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + 1e-5) * w


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def rotate(x, positions, n_rot, theta):
    """x: (n, H, hd); rotates adjacent pairs of the first n_rot dimensions."""
    if n_rot < 2:
        return x
    half = torch.arange(0, n_rot // 2, dtype=torch.float64)
    inv = theta ** (-2.0 * half / n_rot)
    ang = positions.to(torch.float64)[:, None] * inv[None, :]  # (n, n_rot/2)
    cos = torch.cos(ang)[:, None, :]
    sin = torch.sin(ang)[:, None, :]
    out = x.clone()
    a = x[..., 0:n_rot:2]
    b = x[..., 1:n_rot:2]
    out[..., 0:n_rot:2] = a * cos - b * sin
    out[..., 1:n_rot:2] = a * sin + b * cos
    return out


class Model:
    def __init__(self, path):
        self.kv, arrays = gguf_io.read(path)
        self.W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
        self.theta = float(self.kv.get("stt.moonshine.rope_theta", 10000.0))
        self.factor = float(self.kv.get("stt.moonshine.partial_rotary_factor", 0.9))

    def w(self, name):
        return self.W[name]

    def n_rot(self, hd):
        return int(np.float32(hd) * np.float32(self.factor)) & ~1

    def attention(self, x, src, prefix, n_heads, q_pos=None, k_pos=None, mask=None):
        q = x @ self.w(prefix + ".q.weight").T
        k = src @ self.w(prefix + ".k.weight").T
        v = src @ self.w(prefix + ".v.weight").T
        n_q, n_k, d = q.shape[0], k.shape[0], q.shape[1]
        hd = d // n_heads
        q = q.reshape(n_q, n_heads, hd)
        k = k.reshape(n_k, n_heads, hd)
        v = v.reshape(n_k, n_heads, hd)
        if q_pos is not None:
            q = rotate(q, q_pos, self.n_rot(hd), self.theta)
            k = rotate(k, k_pos, self.n_rot(hd), self.theta)
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(hd)
        if mask is not None:
            scores = scores + mask
        out = torch.softmax(scores, dim=-1) @ v
        out = out.transpose(0, 1).reshape(n_q, d)
        return out @ self.w(prefix + ".out.weight").T

    def encode(self, audio):
        kv = self.kv
        ks = kv["stt.moonshine.conv_stem.kernel_sizes"]
        st = kv["stt.moonshine.conv_stem.strides"]
        x = audio.reshape(1, 1, -1)
        x = torch.tanh(F.conv1d(x, self.w("enc.conv.0.weight"), stride=st[0]))
        x = F.group_norm(x, 1, self.w("enc.conv.norm.weight"), self.w("enc.conv.norm.bias"), eps=1e-5)
        x = gelu(F.conv1d(x, self.w("enc.conv.1.weight"), self.w("enc.conv.1.bias"), stride=st[1]))
        x = gelu(F.conv1d(x, self.w("enc.conv.2.weight"), self.w("enc.conv.2.bias"), stride=st[2]))
        x = x[0].T  # (T, d)
        assert x.shape[0] > 0 and ks
        pos = torch.arange(x.shape[0])
        heads = kv["stt.moonshine.encoder.n_heads"]
        for i in range(kv["stt.moonshine.encoder.n_layers"]):
            p = f"enc.blocks.{i}"
            h = layer_norm(x, self.w(p + ".norm_attn.weight"))
            x = x + self.attention(h, h, p + ".attn", heads, pos, pos)
            h = layer_norm(x, self.w(p + ".norm_ffn.weight"))
            h = gelu(h @ self.w(p + ".ffn.fc1.weight").T + self.w(p + ".ffn.fc1.bias"))
            x = x + h @ self.w(p + ".ffn.fc2.weight").T + self.w(p + ".ffn.fc2.bias")
        return layer_norm(x, self.w("enc.final_norm.weight"))

    def decode(self, tokens, enc):
        kv = self.kv
        n = len(tokens)
        emb = self.w("dec.token_embd.weight")
        x = emb[tokens]
        pos = torch.arange(n)
        mask = torch.triu(torch.full((n, n), -math.inf, dtype=x.dtype), diagonal=1)
        heads = kv["stt.moonshine.decoder.n_heads"]
        ffn = kv["stt.moonshine.decoder.ffn_dim"]
        for i in range(kv["stt.moonshine.decoder.n_layers"]):
            p = f"dec.blocks.{i}"
            h = layer_norm(x, self.w(p + ".norm_self.weight"))
            x = x + self.attention(h, h, p + ".self_attn", heads, pos, pos, mask)
            h = layer_norm(x, self.w(p + ".norm_cross.weight"))
            x = x + self.attention(h, enc, p + ".cross_attn", heads)
            h = layer_norm(x, self.w(p + ".norm_ffn.weight"))
            g = h @ self.w(p + ".ffn.fc1.weight").T + self.w(p + ".ffn.fc1.bias")
            value, gate = g[:, :ffn], g[:, ffn:]
            h = (F.silu(gate) * value) @ self.w(p + ".ffn.fc2.weight").T + self.w(p + ".ffn.fc2.bias")
            x = x + h
        x = layer_norm(x, self.w("dec.final_norm.weight"))
        return torch.log_softmax(x @ emb.T, dim=-1)


def main(argv):
    args = argv[1:]
    if not args or len(args) % 3 != 0:
        sys.exit("usage: moonshine_ref.py MODEL CASE OUT [MODEL CASE OUT ...]")
    for i in range(0, len(args), 3):
        model = Model(args[i])
        _, case = gguf_io.read(args[i + 1])
        audio = torch.from_numpy(case["audio"].astype(np.float64)).reshape(-1)
        tokens = torch.from_numpy(case["tokens"].astype(np.int64)).reshape(-1)
        enc = model.encode(audio)
        logits = model.decode(tokens, enc)
        out = {"enc": enc.numpy().astype(np.float32), "logits": logits.numpy().astype(np.float32)}
        gguf_io.write(args[i + 2], out)


if __name__ == "__main__":
    main(sys.argv)
