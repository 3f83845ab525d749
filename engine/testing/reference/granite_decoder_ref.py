"""The Granite decoder's layers both Granite Speech references run, in
PyTorch float64: RMS-normed grouped-query attention with rotary positions and
the attention multiplier on its scores, a SiLU-gated feed-forward, and the
residual multiplier on both branches. Shares no code with the engine's
graphs.
"""

import math
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402
from granite_conformer_ref import silu  # noqa: E402


def layers(g, W, x, causal):
    """x (N, D), the embeddings as they enter -> the last layer's output,
    before the output norm. g reads a decoder key by its short name; causal
    hides every later position from a query, else all positions see all."""
    H, Hkv, D = g("n_heads"), g("n_kv_heads"), g("head_dim")
    eps, base = g("rms_norm_eps"), g("rope_theta")
    att, res = g("attention_multiplier"), g("residual_multiplier")
    N = x.shape[0]
    pos = torch.arange(N)
    mask = torch.triu(torch.full((N, N), -math.inf, dtype=torch.float64), diagonal=1) if causal else None
    group = H // Hkv
    for i in range(g("n_layers")):
        p = f"dec.blocks.{i}."
        h = causal_lm_ref.rms_norm(x, W[p + "norm_attn.weight"], eps)
        q = causal_lm_ref.rope((h @ W[p + "attn.q.weight"].T).reshape(N, H, D), pos, base)
        k = causal_lm_ref.rope((h @ W[p + "attn.k.weight"].T).reshape(N, Hkv, D), pos, base)
        v = (h @ W[p + "attn.v.weight"].T).reshape(N, Hkv, D)
        out = torch.zeros(N, H, D, dtype=torch.float64)
        for head in range(H):
            s = q[:, head] @ k[:, head // group].T * att
            if mask is not None:
                s = s + mask
            out[:, head] = torch.softmax(s, dim=-1) @ v[:, head // group]
        x = x + res * (out.reshape(N, H * D) @ W[p + "attn.o.weight"].T)
        h = causal_lm_ref.rms_norm(x, W[p + "norm_ffn.weight"], eps)
        f = silu(h @ W[p + "ffn.gate.weight"].T) * (h @ W[p + "ffn.up.weight"].T)
        x = x + res * (f @ W[p + "ffn.down.weight"].T)
    return x
