"""Independent PyTorch reference of a small decoder-only language model, for
the engine's causal decoder block tests.

Usage: causal_lm_ref.py CASE.gguf OUT.gguf

CASE holds the weights of every layer ("l{i}.attn_norm", "l{i}.wq", ...,
"l{i}.gate_up" with the gate rows first, optional "l{i}.q_norm" and
"l{i}.k_norm"), the final "norm" and "head", the input rows "x.{s}" of each
sequence s and the metadata n_layers, n_head, n_head_kv, head_dim, rms_eps,
rope_base and n_seq. OUT receives "logits.{s}": for every token of sequence s
the logits after full causal attention over that sequence alone.

Written from the model's definition in float64: RMS norm, rotary embedding
over the two halves of each head, grouped-query attention with a causal mask,
SwiGLU feed-forward. It shares no code with the engine's graphs.
"""

import math
import sys

import numpy as np
import torch

import gguf_io

torch.set_grad_enabled(False)


def rms_norm(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, pos, base):
    """x (T, H, D): the first half of each head rotates against the second."""
    d = x.shape[-1]
    half = d // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / d)
    ang = pos[:, None].double() * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def layer(x, W, i, kv):
    p = f"l{i}."
    H, Hkv, D, eps = kv["n_head"], kv["n_head_kv"], kv["head_dim"], kv["rms_eps"]
    T = x.shape[0]
    pos = torch.arange(T)
    h = rms_norm(x, W[p + "attn_norm"], eps)
    q = (h @ W[p + "wq"].T).reshape(T, H, D)
    k = (h @ W[p + "wk"].T).reshape(T, Hkv, D)
    v = (h @ W[p + "wv"].T).reshape(T, Hkv, D)
    if p + "q_norm" in W:
        q = rms_norm(q, W[p + "q_norm"], eps)
        k = rms_norm(k, W[p + "k_norm"], eps)
    q = rope(q, pos, kv["rope_base"])
    k = rope(k, pos, kv["rope_base"])
    group = H // Hkv
    out = torch.zeros(T, H, D, dtype=torch.float64)
    causal = torch.triu(torch.full((T, T), -math.inf, dtype=torch.float64), diagonal=1)
    for head in range(H):
        kh, vh = k[:, head // group], v[:, head // group]
        scores = q[:, head] @ kh.T / math.sqrt(D) + causal
        out[:, head] = torch.softmax(scores, dim=-1) @ vh
    x1 = x + out.reshape(T, H * D) @ W[p + "wo"].T
    g = rms_norm(x1, W[p + "ffn_norm"], eps) @ W[p + "gate_up"].T
    n_ff = g.shape[-1] // 2
    s = torch.nn.functional.silu(g[:, :n_ff]) * g[:, n_ff:]
    return x1 + s @ W[p + "down"].T


def main():
    kv, tensors = gguf_io.read(sys.argv[1])
    W = {name: torch.from_numpy(a.astype(np.float64)) for name, a in tensors.items()}
    out = {}
    for s in range(kv["n_seq"]):
        x = W[f"x.{s}"].reshape(-1, W["norm"].shape[0])
        for i in range(kv["n_layers"]):
            x = layer(x, W, i, kv)
        logits = rms_norm(x, W["norm"], kv["rms_eps"]) @ W["head"].T
        out[f"logits.{s}"] = logits.numpy().astype(np.float32)
    gguf_io.write(sys.argv[2], out)


if __name__ == "__main__":
    main()
