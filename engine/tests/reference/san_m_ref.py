"""Independent PyTorch reference of the SAN-M encoder layers, for the engine's
SAN-M tests.

Usage: san_m_ref.py CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

Each case holds one layer's weights under their field names (norm1_w,
qkv_w, fsmn_w, ...), the input "x" and optionally "fsmn_mask" and "att_bias",
and the metadata n_heads, d_model, kernel, first (1 for the first layer),
batch and frames. OUT receives "out", the layer's output.

Written from the layer's definition in float64: layer norm (epsilon 1e-12),
one fused projection split into queries, keys and values, an FSMN memory
(a centred depthwise convolution over time of the masked values, plus the
values), scaled dot-product attention with the bias added to the raw scores,
and a ReLU feed-forward network. It shares no code with the engine's graphs.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    y = (x - mean) / torch.sqrt(var + 1e-12) * w
    return y + b if b is not None else y


def fsmn(v, kernel, k, mask):
    """v (B, T, d); kernel (d, 1, k); mask (B, T, 1) or None."""
    m = v * mask if mask is not None else v
    c = F.conv1d(m.transpose(1, 2), kernel, padding=(k - 1) // 2, groups=v.shape[-1])
    return c.transpose(1, 2) + v


def self_attention(x, W, kv, mask, bias):
    d, H, k = kv["d_model"], kv["n_heads"], kv["kernel"]
    B, T = x.shape[0], x.shape[1]
    D = d // H
    qkv = x @ W["qkv_w"].T + W["qkv_b"]
    q, key, v = qkv[..., :d], qkv[..., d:2 * d], qkv[..., 2 * d:]
    memory = fsmn(v, W["fsmn_w"], k, mask)
    qh = q.reshape(B, T, H, D).transpose(1, 2)
    kh = key.reshape(B, T, H, D).transpose(1, 2)
    vh = v.reshape(B, T, H, D).transpose(1, 2)
    scores = qh @ kh.transpose(-1, -2)
    if bias is not None:
        scores = scores + bias
    probs = torch.softmax(scores / math.sqrt(D), dim=-1)
    o = (probs @ vh).transpose(1, 2).reshape(B, T, d)
    return o @ W["out_w"].T + W["out_b"] + memory


def feed_forward(x, W):
    h = torch.relu(x @ W["ff1_w"].T + W["ff1_b"])
    return h @ W["ff2_w"].T + W["ff2_b"]


def run(case, out_path):
    kv, tensors = gguf_io.read(case)
    W = {n: torch.from_numpy(a.astype(np.float64)) for n, a in tensors.items()}
    B, T, d = kv["batch"], kv["frames"], kv["d_model"]
    W["fsmn_w"] = W["fsmn_w"].reshape(d, 1, kv["kernel"])
    x = W["x"].reshape(B, T, -1)
    mask = W["fsmn_mask"].reshape(B, T, 1) if "fsmn_mask" in W else None
    bias = W["att_bias"].reshape(B, 1, T, T) if "att_bias" in W else None
    h = layer_norm(x, W["norm1_w"], W.get("norm1_b"))
    if kv["first"]:
        y = self_attention(h, W, kv, mask, bias)
    else:
        y = x + self_attention(h, W, kv, mask, bias)
    y = y + feed_forward(layer_norm(y, W["norm2_w"], W.get("norm2_b")), W)
    gguf_io.write(out_path, {"out": y.numpy().astype(np.float32)})


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 2):
        run(args[i], args[i + 1])


if __name__ == "__main__":
    main()
