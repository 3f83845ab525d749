"""Independent PyTorch reference of the SenseVoice encoder and CTC head, for
the sensevoice family's tests.

Usage: sensevoice_ref.py MODEL.gguf FEATURES.f32 FRAMES LID TEXTNORM OUT.gguf [...]

Each case is six arguments; several cases share one interpreter start.

MODEL is a sensevoice model file (F32 tensors); FEATURES holds FRAMES rows of
d_input filter-bank values (raw float32). OUT receives "log_probs", the
(FRAMES + 4) x vocabulary CTC log-probabilities.

Written from the model's definition in float64: the language, event (row 1),
emotion (row 2) and normalisation queries in front of the frames, the input
scaled by sqrt(d_model) plus sine/cosine positions counted from 1, SAN-M
layers (pre-norm with epsilon 1e-12, a fused query/key/value projection, an
FSMN memory over the values, scaled dot-product attention, a ReLU
feed-forward network; the first layer has no residual around its attention),
two layer-normed stacks and a log-softmax head.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def norm(x, w, b):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-12) * w + b


def positions(n, dim):
    half = dim // 2
    inv = torch.exp(torch.arange(half, dtype=torch.float64) * (-math.log(10000.0) / (half - 1)))
    p = torch.arange(1, n + 1, dtype=torch.float64)[:, None] * inv[None, :]
    table = torch.cat([torch.sin(p), torch.cos(p)], dim=1)
    if dim % 2:
        table = torch.cat([table, torch.zeros(n, 1, dtype=torch.float64)], dim=1)
    return table


def layer(x, W, p, kv, first):
    d = kv["stt.sensevoice.encoder.d_model"]
    heads = kv["stt.sensevoice.encoder.n_heads"]
    k = kv["stt.sensevoice.encoder.kernel_size"]
    T = x.shape[0]
    h = norm(x, W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"])
    qkv = h @ W[p + ".attn.qkv.weight"].T + W[p + ".attn.qkv.bias"]
    q, key, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
    taps = W[p + ".attn.fsmn.weight"].reshape(d, 1, k)
    mem = F.conv1d(v.T[None], taps, padding=(k - 1) // 2, groups=d)[0].T + v
    dh = d // heads
    qh = q.reshape(T, heads, dh).transpose(0, 1)
    kh = key.reshape(T, heads, dh).transpose(0, 1)
    vh = v.reshape(T, heads, dh).transpose(0, 1)
    att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(dh), dim=-1) @ vh
    att = att.transpose(0, 1).reshape(T, d) @ W[p + ".attn.out.weight"].T + W[p + ".attn.out.bias"] + mem
    y = att if first else x + att
    f = norm(y, W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"])
    f = torch.relu(f @ W[p + ".ffn.fc1.weight"].T + W[p + ".ffn.fc1.bias"])
    return y + f @ W[p + ".ffn.fc2.weight"].T + W[p + ".ffn.fc2.bias"]


def run(model, feats_path, frames, lid, textnorm, out):
    kv, tensors = gguf_io.read(model)
    W = {n: torch.from_numpy(a.astype(np.float64)) for n, a in tensors.items()}
    d = kv["stt.sensevoice.encoder.d_model"]
    din = kv["stt.sensevoice.encoder.d_input"]
    feats = torch.from_numpy(np.fromfile(feats_path, dtype=np.float32).astype(np.float64)).reshape(int(frames), din)
    emb = W["enc.embed.weight"]
    queries = torch.stack([emb[int(lid)], emb[1], emb[2], emb[int(textnorm)]])
    x = torch.cat([queries, feats]) * math.sqrt(d)
    x = x + positions(x.shape[0], din)
    x = layer(x, W, "enc.encoders0.0", kv, True)
    for i in range(kv["stt.sensevoice.encoder.n_blocks"] - 1):
        x = layer(x, W, f"enc.encoders.{i}", kv, False)
    x = norm(x, W["enc.after_norm.weight"], W["enc.after_norm.bias"])
    for i in range(kv["stt.sensevoice.encoder.tp_blocks"]):
        x = layer(x, W, f"enc.tp_encoders.{i}", kv, False)
    x = norm(x, W["enc.tp_norm.weight"], W["enc.tp_norm.bias"])
    logits = x @ W["ctc.head.weight"].T + W["ctc.head.bias"]
    gguf_io.write(out, {"log_probs": torch.log_softmax(logits, dim=-1).numpy().astype(np.float32)})


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 6):
        run(*args[i:i + 6])


if __name__ == "__main__":
    main()
