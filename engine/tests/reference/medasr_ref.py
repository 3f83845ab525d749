"""Independent PyTorch reference of the MedASR encoder and CTC projection,
for the medasr family's tests.

Usage: medasr_ref.py MODEL.gguf FEATURES.f32 FRAMES OUT.gguf [...]

Each case is four arguments. MODEL is a medasr model file (F32 tensors);
FEATURES holds FRAMES rows of num_mels log-mel values (raw float32). OUT
receives "logits", the (T', vocabulary) CTC logits.

Written from the model's definition in float64: a dense layer with ReLU, two
unpadded stride-2 convolutions with ReLU, a dense layer; then per block a
feed-forward module with weighted residual, rotary self-attention (NeoX
halves, positions from 0) with a plain residual, a convolution module
(pointwise to 2d, GLU, depthwise with the extra padding on the right, batch
norm from its running statistics with epsilon 1e-5, SiLU, pointwise) with a
weighted residual, a second feed-forward module and a layer norm; a final
layer norm and the projection. Layer norms have weights only.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def ln(x, w, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w


def rotate(x, theta):
    """x (T, H, hd): rotates the pairs (i, i + hd/2) by position * theta^(-2i/hd)."""
    T, _, hd = x.shape
    half = hd // 2
    freq = theta ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:2 * half]
    return torch.cat([a * cos - b * sin, b * cos + a * sin, x[..., 2 * half:]], dim=-1)


def run(model, feats_path, frames, out):
    kv, tensors = gguf_io.read(model)
    W = {n: torch.from_numpy(a.astype(np.float64)) for n, a in tensors.items()}
    e = "stt.medasr.encoder."
    d, heads, eps = kv[e + "hidden"], kv[e + "n_heads"], kv[e + "layer_norm_eps"]
    K, kc = kv[e + "conv_kernel"], kv[e + "sub_kernel"]
    fw0, fw1 = kv[e + "ff_residual_w0"], kv[e + "ff_residual_w1"]
    cw0, cw1 = kv[e + "conv_residual_w0"], kv[e + "conv_residual_w1"]
    mels = kv[e + "num_mel_bins"]
    x = torch.from_numpy(np.fromfile(feats_path, dtype=np.float32).astype(np.float64)).reshape(int(frames), mels)

    s = "enc.subsampling."
    x = torch.relu(x @ W[s + "dense_0.weight"].T + W[s + "dense_0.bias"])
    x = x.T[None]
    x = torch.relu(F.conv1d(x, W[s + "conv_0.weight"], W[s + "conv_0.bias"], stride=2))
    x = torch.relu(F.conv1d(x, W[s + "conv_1.weight"], W[s + "conv_1.bias"], stride=2))
    x = x[0].T @ W[s + "dense_1.weight"].T + W[s + "dense_1.bias"]
    T = x.shape[0]
    hd = d // heads

    def ff(h, p, n):
        y = torch.nn.functional.silu(ln(h, W[p + f"norm_{n}.weight"], eps) @ W[p + f"{n}_up.weight"].T)
        return fw0 * h + fw1 * (y @ W[p + f"{n}_down.weight"].T)

    for i in range(kv[e + "n_layers"]):
        p = f"enc.blocks.{i}."
        c = ff(x, p, "ff1")
        h = ln(c, W[p + "norm_attn.weight"], eps)
        q = rotate((h @ W[p + "attn_q.weight"].T).reshape(T, heads, hd), kv[e + "rope_theta"])
        k = rotate((h @ W[p + "attn_k.weight"].T).reshape(T, heads, hd), kv[e + "rope_theta"])
        v = (h @ W[p + "attn_v.weight"].T).reshape(T, heads, hd)
        att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd), dim=-1)
        ctx = torch.einsum("hqk,khd->qhd", att, v).reshape(T, d)
        L = c + ctx @ W[p + "attn_o.weight"].T

        g = ln(L, W[p + "norm_conv.weight"], eps).T[None]
        g = F.glu(F.conv1d(g, W[p + "conv_pointwise1.weight"]), dim=1)
        left = (K - 1) // 2
        g = F.pad(g, (left, K - 1 - left))
        g = F.conv1d(g, W[p + "conv_depthwise.weight"], groups=d)
        mean, var = W[p + "conv_bn.running_mean"], W[p + "conv_bn.running_var"]
        g = (g - mean[:, None]) / torch.sqrt(var[:, None] + 1e-5) * W[p + "conv_bn.weight"][:, None] \
            + W[p + "conv_bn.bias"][:, None]
        g = F.conv1d(F.silu(g), W[p + "conv_pointwise2.weight"])
        Q = cw0 * L + cw1 * g[0].T
        x = ln(ff(Q, p, "ff2"), W[p + "norm_post.weight"], eps)
    x = ln(x, W["enc.out_norm.weight"], eps)
    logits = x @ W["ctc.proj.weight"].reshape(-1, d).T + W["ctc.proj.bias"]
    gguf_io.write(out, {"logits": logits.numpy().astype(np.float32)})


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 4):
        run(*args[i:i + 4])


if __name__ == "__main__":
    main()
