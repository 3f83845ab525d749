"""Independent references of the GigaAM front end (numpy), encoder (PyTorch)
and host head (numpy), for the gigaam family's tests.

Usage:
  gigaam_ref.py frontend SAMPLES.f32 WINDOW.f32 FILTERBANK.f32 N_FFT HOP N_MELS OUT.gguf
      OUT: "features" (N_MELS, frames): frames cut every HOP samples with the
      window at the start of an N_FFT transform (numpy's rfft), power
      spectra, the filterbank (N_MELS rows of N_FFT/2+1), ln of the values
      clipped to [1e-9, 1e9].
  gigaam_ref.py encoder MODEL.gguf FEATURES.f32 FRAMES OUT.gguf
      FEATURES: num_mels rows of FRAMES values. OUT: "encoded" (T', d).
  gigaam_ref.py head MODEL.gguf ENC.f32 FRAMES STATE.f32 OUT.gguf
      ENC: FRAMES rows of d. STATE: x, h and c of the first LSTM layer.
      OUT: "h", "c" (one LSTM step), "ids", "frames" (greedy RNN-T, at most
      10 symbols per frame, blank = the last class).
Several commands may follow each other on one command line.

The encoder is written from the model's definition in float64: two
stride-2 convolutions with ReLU, then per block a half-step feed-forward
module, attention whose queries and keys are projected from the normalised
input rotated by position (NeoX halves, base 5000) and whose values come
from the unrotated input, a convolution module (pointwise, GLU, depthwise,
layer norm, SiLU, pointwise), a second half-step and a layer norm.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def frontend(samples, window, filterbank, n_fft, hop, n_mels, out):
    x = np.fromfile(samples, dtype=np.float32).astype(np.float64)
    w = np.fromfile(window, dtype=np.float32).astype(np.float64)
    bins = int(n_fft) // 2 + 1
    fb = np.fromfile(filterbank, dtype=np.float32).astype(np.float64).reshape(int(n_mels), bins)
    win, hop = len(w), int(hop)
    frames = (len(x) - win) // hop + 1
    power = np.empty((frames, bins))
    for f in range(frames):
        buf = np.zeros(int(n_fft))
        buf[:win] = x[f * hop:f * hop + win] * w
        spectrum = np.fft.rfft(buf)
        power[f] = spectrum.real ** 2 + spectrum.imag ** 2
    feats = np.log(np.clip(fb @ power.T, 1e-9, 1e9))
    gguf_io.write(out, {"features": feats.astype(np.float32)})


def ln(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def rotate(x, base):
    T, _, hd = x.shape
    half = hd // 2
    freq = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * freq[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:2 * half]
    return torch.cat([a * cos - b * sin, b * cos + a * sin, x[..., 2 * half:]], dim=-1)


def encoder(model, features, frames, out):
    kv, tensors = gguf_io.read(model)
    W = {n: torch.from_numpy(a.astype(np.float64)) for n, a in tensors.items()}
    e = "stt.gigaam.encoder."
    d, heads, K, C = kv[e + "d_model"], kv[e + "n_heads"], kv[e + "subs_kernel_size"], kv[e + "conv_kernel"]
    mels = kv["stt.frontend.num_mels"]
    x = torch.from_numpy(np.fromfile(features, dtype=np.float32).astype(np.float64)).reshape(1, mels, int(frames))
    for i in (0, 2):
        p = f"enc.pre_encode.conv.{i}."
        x = torch.relu(F.conv1d(x, W[p + "weight"], W[p + "bias"], stride=2, padding=(K - 1) // 2))
    x = x[0].T
    T, hd = x.shape[0], d // heads

    def half_step(h, p, n):
        y = F.silu(ln(h, W[p + f"norm_{n}.weight"], W[p + f"norm_{n}.bias"]) @ W[p + f"{n}.linear1.weight"].T
                   + W[p + f"{n}.linear1.bias"])
        return h + 0.5 * (y @ W[p + f"{n}.linear2.weight"].T + W[p + f"{n}.linear2.bias"])

    def proj(h, p, name):
        return h @ W[p + f"attn.{name}.weight"].T + W[p + f"attn.{name}.bias"]

    for i in range(kv[e + "n_layers"]):
        p = f"enc.blocks.{i}."
        x1 = half_step(x, p, "ff1")
        y = ln(x1, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        yr = rotate(y.reshape(T, heads, hd), 5000.0).reshape(T, d)
        q = proj(yr, p, "linear_q").reshape(T, heads, hd)
        k = proj(yr, p, "linear_k").reshape(T, heads, hd)
        v = proj(y, p, "linear_v").reshape(T, heads, hd)
        att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd), dim=-1)
        x2 = x1 + proj(torch.einsum("hqk,khd->qhd", att, v).reshape(T, d), p, "linear_out")
        g = ln(x2, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"]).T[None]
        g = F.glu(F.conv1d(g, W[p + "conv.pointwise1.weight"], W[p + "conv.pointwise1.bias"]), dim=1)
        g = F.conv1d(g, W[p + "conv.depthwise.weight"], W[p + "conv.depthwise.bias"], padding=(C - 1) // 2, groups=d)
        g = F.silu(ln(g[0].T, W[p + "conv.ln.weight"], W[p + "conv.ln.bias"])).T[None]
        g = F.conv1d(g, W[p + "conv.pointwise2.weight"], W[p + "conv.pointwise2.bias"])
        x3 = x2 + g[0].T
        x = ln(half_step(x3, p, "ff2"), W[p + "norm_out.weight"], W[p + "norm_out.bias"])
    gguf_io.write(out, {"encoded": x.numpy().astype(np.float32)})


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def lstm(x, h, c, wx, wh, b):
    H = h.shape[0]
    g = b + wx @ x + wh @ h
    i, f, gg, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
    c2 = f * c + i * gg
    return o * np.tanh(c2), c2


def head(model, enc_path, frames, state_path, out):
    kv, t = gguf_io.read(model)
    A = {n: a.astype(np.float64) for n, a in t.items()}
    d = kv["stt.gigaam.encoder.d_model"]
    H = kv["stt.gigaam.predictor.hidden"]
    V = kv["stt.gigaam.joint.num_classes"]
    layers = kv["stt.gigaam.predictor.n_layers"]
    enc = np.fromfile(enc_path, dtype=np.float32).astype(np.float64).reshape(int(frames), d)
    st = np.fromfile(state_path, dtype=np.float32).astype(np.float64).reshape(3, H)
    L = [(A[f"pred.lstm.{i}.Wx"], A[f"pred.lstm.{i}.Wh"], A[f"pred.lstm.{i}.bias"]) for i in range(layers)]
    h1, c1 = lstm(st[0], st[1], st[2], *L[0])

    blank = V - 1
    E = enc @ A["joint.enc.weight"].T + A["joint.enc.bias"]
    hs, cs = [np.zeros(H) for _ in L], [np.zeros(H) for _ in L]

    def predict(token):
        x = np.zeros(H) if token is None else A["pred.embed.weight"][token]
        nh, nc = [], []
        for (wx, wh, b), h, c in zip(L, hs, cs):
            x, cc = lstm(x, h, c, wx, wh, b)
            nh.append(x)
            nc.append(cc)
        return nh, nc, A["joint.pred.weight"] @ x + A["joint.pred.bias"]

    def joint(t, p):
        return int(np.argmax(A["joint.out.weight"] @ np.maximum(E[t] + p, 0) + A["joint.out.bias"]))

    ids, at = [], []
    cand = predict(None)
    for t in range(int(frames)):
        for _ in range(10):
            k = joint(t, cand[2])
            if k == blank:
                break
            ids.append(k)
            at.append(t)
            hs, cs = cand[0], cand[1]
            cand = predict(k)
    gguf_io.write(out, {
        "h": h1.astype(np.float32), "c": c1.astype(np.float32),
        "ids": np.array(ids + [-1], dtype=np.int32), "frames": np.array(at + [-1], dtype=np.int32),
    })


def main():
    args = sys.argv[1:]
    counts = {"frontend": 7, "encoder": 4, "head": 5}
    commands = {"frontend": frontend, "encoder": encoder, "head": head}
    i = 0
    while i < len(args):
        n = counts[args[i]]
        commands[args[i]](*args[i + 1:i + 1 + n])
        i += 1 + n


if __name__ == "__main__":
    main()
