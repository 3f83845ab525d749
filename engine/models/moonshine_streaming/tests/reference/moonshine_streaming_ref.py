"""Independent PyTorch reference of the streaming moonshine encoder, adapter
and decoder, for the engine's streaming graph tests.

Usage: moonshine_streaming_ref.py MODEL.gguf CASE.gguf OUT.gguf [MODEL CASE OUT ...]

Each triple is one case (PyTorch starts once for all of them).
MODEL is the tiny model the test wrote; CASE holds "audio" (F32 samples, a
whole number of frames) and "tokens" (I32). OUT receives "linear" (the
embedder's projection, ggml [d, F]), "conv2" (the embedder's output, ggml
[d, T]), "enc" (the encoder output), "adapted" (the adapter output from
position 0, ggml [D, T]) and "logits" (log-probabilities of the whole token
sequence under a causal mask, ggml [V, n_tokens]). Computed in float64 from
the model definition; shares no code with the engine. Heads are never padded
here: padding must not change results.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)
P = "stt.moonshine_streaming."


def layer_norm(x, w, eps=1e-5):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def rotate(x, positions, n_rot, theta):
    """x: (n, H, hd); rotates adjacent pairs of the first n_rot dimensions."""
    if n_rot < 2:
        return x
    inv = theta ** (-2.0 * torch.arange(0, n_rot // 2, dtype=torch.float64) / n_rot)
    ang = positions.to(torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    out = x.clone()
    a, b = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    out[..., 0:n_rot:2] = a * cos - b * sin
    out[..., 1:n_rot:2] = a * sin + b * cos
    return out


def window_mask(t, left, right):
    i = torch.arange(t)[:, None]
    j = torch.arange(t)[None, :]
    seen = ((j <= i) & (i - j < left)) | ((j > i) & (j - i < right))
    return torch.where(seen, 0.0, -math.inf).to(torch.float64)


class Model:
    def __init__(self, path):
        self.kv, arrays = gguf_io.read(path)
        self.W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}

    def w(self, name):
        return self.W[name]

    def attention(self, x, src, prefix, n_heads, hd, mask=None, pos=None):
        q = x @ self.w(prefix + ".q.weight").T
        k = src @ self.w(prefix + ".k.weight").T
        v = src @ self.w(prefix + ".v.weight").T
        q = q.reshape(q.shape[0], n_heads, hd)
        k = k.reshape(k.shape[0], n_heads, hd)
        v = v.reshape(v.shape[0], n_heads, hd)
        if pos is not None:
            factor = np.float32(self.kv.get(P + "partial_rotary_factor", 0.8))
            n_rot = int(np.float32(hd) * factor) & ~1
            theta = float(self.kv.get(P + "rope_theta", 10000.0))
            q = rotate(q, pos, n_rot, theta)
            k = rotate(k, pos, n_rot, theta)
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(hd)
        if mask is not None:
            scores = scores + mask
        out = (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(x.shape[0], n_heads * hd)
        return out @ self.w(prefix + ".out.weight").T

    def embed(self, audio):
        kv = self.kv
        frame_len = kv[P + "encoder.frame_len"]
        x = audio.reshape(-1, frame_len)
        mean = x.mean(-1, keepdim=True)
        var = ((x - mean) ** 2).mean(-1, keepdim=True)
        x = (x - mean) / torch.sqrt(var + float(kv.get(P + "cmvn_eps", 1e-6)))
        x = torch.asinh(torch.exp(self.w("enc.embedder.comp.log_k")) * x)
        linear = F.silu(x @ self.w("enc.embedder.linear.weight").T)  # (F, d)
        y = F.pad(linear.T[None], (4, 0))
        y = F.silu(F.conv1d(y, self.w("enc.embedder.conv1.weight"), self.w("enc.embedder.conv1.bias"), stride=2))
        y = F.pad(y, (4, 0))
        y = F.conv1d(y, self.w("enc.embedder.conv2.weight"), self.w("enc.embedder.conv2.bias"), stride=2)
        return linear, y[0].T  # (F, d), (T, d)

    def encode(self, x):
        kv = self.kv
        windows = kv[P + "encoder.sliding_windows"]
        heads, hd = kv[P + "encoder.n_heads"], kv[P + "encoder.head_dim"]
        for i in range(kv[P + "encoder.n_layers"]):
            p = f"enc.blocks.{i}"
            mask = window_mask(x.shape[0], windows[2 * i], windows[2 * i + 1])
            h = layer_norm(x, self.w(p + ".norm_attn.weight"))
            x = x + self.attention(h, h, p + ".attn", heads, hd, mask)
            h = layer_norm(x, self.w(p + ".norm_ffn.weight"))
            h = gelu(h @ self.w(p + ".ffn.fc1.weight").T + self.w(p + ".ffn.fc1.bias"))
            x = x + h @ self.w(p + ".ffn.fc2.weight").T + self.w(p + ".ffn.fc2.bias")
        return layer_norm(x, self.w("enc.final_norm.weight"))

    def adapt(self, enc):
        x = enc + self.w("adapter.pos_emb.weight")[: enc.shape[0]]
        if "adapter.proj.weight" in self.W:
            x = x @ self.w("adapter.proj.weight").T
        return x

    def decode(self, tokens, enc):
        kv = self.kv
        n = len(tokens)
        x = self.w("dec.token_embd.weight")[tokens]
        pos = torch.arange(n)
        mask = torch.triu(torch.full((n, n), -math.inf, dtype=x.dtype), diagonal=1)
        heads, hd = kv[P + "decoder.n_heads"], kv[P + "decoder.head_dim"]
        ffn = kv[P + "decoder.ffn_dim"]
        for i in range(kv[P + "decoder.n_layers"]):
            p = f"dec.blocks.{i}"
            h = layer_norm(x, self.w(p + ".norm_self.weight"))
            x = x + self.attention(h, h, p + ".self_attn", heads, hd, mask, pos)
            h = layer_norm(x, self.w(p + ".norm_cross.weight"))
            x = x + self.attention(h, enc, p + ".cross_attn", heads, hd)
            h = layer_norm(x, self.w(p + ".norm_ffn.weight"))
            g = h @ self.w(p + ".ffn.fc1.weight").T + self.w(p + ".ffn.fc1.bias")
            value, gate = g[:, :ffn], g[:, ffn:]
            x = x + (F.silu(gate) * value) @ self.w(p + ".ffn.fc2.weight").T + self.w(p + ".ffn.fc2.bias")
        x = layer_norm(x, self.w("dec.final_norm.weight"))
        return torch.log_softmax(x @ self.w("dec.lm_head.weight").T, dim=-1)


def run_case(model_path, case_path, out_path):
    model = Model(model_path)
    _, case = gguf_io.read(case_path)
    audio = torch.from_numpy(case["audio"].astype(np.float64)).reshape(-1)
    tokens = torch.from_numpy(case["tokens"].astype(np.int64)).reshape(-1)
    linear, conv2 = model.embed(audio)
    enc = model.encode(conv2)
    adapted = model.adapt(enc)
    logits = model.decode(tokens, adapted)
    out = {name: t.numpy().astype(np.float32) for name, t in
           (("linear", linear), ("conv2", conv2), ("enc", enc), ("adapted", adapted), ("logits", logits))}
    gguf_io.write(out_path, out)


def main(argv):
    args = argv[1:]
    if not args or len(args) % 3 != 0:
        sys.exit("usage: moonshine_streaming_ref.py MODEL CASE OUT [MODEL CASE OUT ...]")
    for i in range(0, len(args), 3):
        run_case(*args[i:i + 3])


if __name__ == "__main__":
    main(sys.argv)
