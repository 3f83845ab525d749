"""The Granite conformer both Granite Speech references encode with, in
PyTorch: the input projection, and blocks of macaron half feed-forwards
(SiLU), Shaw relative-position attention within blocks of context_size
frames, the GLU depthwise convolution with an unfolded batch norm, and the
post norm. The two families' files name a block's parts with "." or "_"
before the part ("ff1.up" or "ff1_up"). Shares no code with the engine's
graphs.
"""

import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "reference"))
import conformer_ref  # noqa: E402


def ln(x, w, b, eps=1e-5):
    return conformer_ref.layer_norm(x, w, b, eps)


def silu(x):
    return x * torch.sigmoid(x)


class Encoder:
    """The encoder of the keys under prefix ("stt.granite.encoder.") over
    T frames, its block parts named with sep."""

    def __init__(self, kv, prefix, W, sep, T):
        g = lambda k: kv[prefix + k]  # noqa: E731
        self.n_layers, self.d, self.heads, self.hd = g("n_layers"), g("hidden"), g("n_heads"), g("head_dim")
        self.S, P, self.K = g("context_size"), g("max_pos_emb"), g("conv_kernel_size")
        self.W, self.sep = W, sep
        S = self.S
        self.n_blocks = (T + S - 1) // S
        valid = T - S * (self.n_blocks - 1)
        self.idx = torch.tensor([[P + i - j for j in range(S)] for i in range(S)], dtype=torch.int64)
        self.mask = torch.zeros(self.n_blocks, S, S, dtype=torch.float64)
        if 0 < valid < S:
            self.mask[-1, :, valid:] = -math.inf

    def inputs(self, mel):
        return mel @ self.W["enc.input_linear.weight"].T + self.W["enc.input_linear.bias"]

    def block(self, x, i):
        W, s, d, K = self.W, self.sep, self.d, self.K
        w = lambda n: W[f"enc.blocks.{i}." + n]  # noqa: E731

        def half_ffn(x, f):
            h = ln(x, w(f"norm_{f}.weight"), w(f"norm_{f}.bias"))
            h = silu(h @ w(f"{f}{s}up.weight").T + w(f"{f}{s}up.bias"))
            return x + 0.5 * (h @ w(f"{f}{s}down.weight").T + w(f"{f}{s}down.bias"))

        x = half_ffn(x, "ff1")
        A = {
            "x": x[None], "norm_w": w("norm_attn.weight"), "norm_b": w("norm_attn.bias"),
            "q_w": w(f"attn{s}q.weight"), "kv_w": w(f"attn{s}kv.weight"),
            "rel_emb": w(f"attn{s}rel_pos_emb.weight"), "rel_idx": self.idx, "block_mask": self.mask,
            "out_w": w(f"attn{s}out.weight"), "out_b": w(f"attn{s}out.bias"),
        }
        x = x + conformer_ref.shaw(A, {"n_heads": self.heads, "d_head": self.hd, "block": self.S,
                                       "n_blocks": self.n_blocks, "eps": 1e-5})[0]
        y = ln(x, w("norm_conv.weight"), w("norm_conv.bias"))
        y = y @ w(f"conv{s}pointwise1.weight").reshape(-1, d).T + w(f"conv{s}pointwise1.bias")
        E = y.shape[1] // 2
        y = y[:, :E] * torch.sigmoid(y[:, E:])
        y = F.conv1d(y.T[None], w(f"conv{s}depthwise.weight").reshape(E, 1, K), padding=(K - 1) // 2,
                     groups=E)[0].T
        y = (y - w(f"conv{s}bn.running_mean")) / torch.sqrt(w(f"conv{s}bn.running_var") + 1e-5) \
            * w(f"conv{s}bn.weight") + w(f"conv{s}bn.bias")
        x = x + silu(y) @ w(f"conv{s}pointwise2.weight").reshape(d, E).T + w(f"conv{s}pointwise2.bias")
        x = half_ffn(x, "ff2")
        return ln(x, w("norm_post.weight"), w("norm_post.bias"))
