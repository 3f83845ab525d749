"""Independent PyTorch reference of the whisper encoder and decoder, for the
engine's whisper graph tests.

Usage: whisper_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote; CASE holds "mel" (ggml [n_mels,
n_frames], frame-major) and "tokens" (I32). OUT receives "enc" (the encoder
output, ggml [d, n_frames/2]) and "logits" (log-probabilities of the whole
token sequence under a causal mask, ggml [V, n_tokens]). Computed in float64
from the model definition; shares no code with the engine.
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
    return (x - mean) / torch.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


class Model:
    def __init__(self, path):
        self.kv, arrays = gguf_io.read(path)
        self.W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}

    def w(self, name):
        return self.W[name]

    def attention(self, x, src, prefix, n_heads, mask=None):
        q = x @ self.w(prefix + ".q.weight").T + self.w(prefix + ".q.bias")
        k = src @ self.w(prefix + ".k.weight").T
        v = src @ self.w(prefix + ".v.weight").T + self.w(prefix + ".v.bias")
        n_q, n_k, d = q.shape[0], k.shape[0], q.shape[1]
        D = d // n_heads
        q = q.reshape(n_q, n_heads, D).transpose(0, 1)
        k = k.reshape(n_k, n_heads, D).transpose(0, 1)
        v = v.reshape(n_k, n_heads, D).transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(D)
        if mask is not None:
            scores = scores + mask
        out = torch.softmax(scores, dim=-1) @ v  # (H, n_q, D)
        out = out.transpose(0, 1).reshape(n_q, d)
        return out @ self.w(prefix + ".out.weight").T + self.w(prefix + ".out.bias")

    def ffn(self, x, prefix):
        h = layer_norm(x, self.w(prefix + ".norm_ffn.weight"), self.w(prefix + ".norm_ffn.bias"))
        h = gelu(h @ self.w(prefix + ".ffn.fc1.weight").T + self.w(prefix + ".ffn.fc1.bias"))
        return x + h @ self.w(prefix + ".ffn.fc2.weight").T + self.w(prefix + ".ffn.fc2.bias")

    def encode(self, mel):
        """mel: (n_frames, n_mels) -> (n_frames/2, d)."""
        kv = self.kv
        x = mel.T.unsqueeze(0)  # (1, n_mels, T)
        x = gelu(F.conv1d(x, self.w("enc.conv.0.weight"), self.w("enc.conv.0.bias"), padding=1))
        x = gelu(F.conv1d(x, self.w("enc.conv.1.weight"), self.w("enc.conv.1.bias"), stride=2, padding=1))
        x = x[0].T  # (T, d)
        x = x + self.w("enc.pos_emb.weight")[: x.shape[0]]
        heads = kv["stt.whisper.encoder.n_heads"]
        for i in range(kv["stt.whisper.encoder.n_layers"]):
            p = f"enc.blocks.{i}"
            h = layer_norm(x, self.w(p + ".norm_attn.weight"), self.w(p + ".norm_attn.bias"))
            x = x + self.attention(h, h, p + ".attn", heads)
            x = self.ffn(x, p)
        return layer_norm(x, self.w("enc.final_norm.weight"), self.w("enc.final_norm.bias"))

    def decode(self, tokens, enc):
        kv = self.kv
        n = len(tokens)
        emb = self.w("dec.token_embd.weight")
        x = emb[tokens] + self.w("dec.pos_emb.weight")[:n]
        mask = torch.triu(torch.full((n, n), -math.inf, dtype=x.dtype), diagonal=1)
        heads = kv["stt.whisper.decoder.n_heads"]
        for i in range(kv["stt.whisper.decoder.n_layers"]):
            p = f"dec.blocks.{i}"
            h = layer_norm(x, self.w(p + ".norm_self.weight"), self.w(p + ".norm_self.bias"))
            x = x + self.attention(h, h, p + ".self_attn", heads, mask)
            h = layer_norm(x, self.w(p + ".norm_cross.weight"), self.w(p + ".norm_cross.bias"))
            x = x + self.attention(h, enc, p + ".cross_attn", heads)
            x = self.ffn(x, p)
        x = layer_norm(x, self.w("dec.final_norm.weight"), self.w("dec.final_norm.bias"))
        return torch.log_softmax(x @ emb.T, dim=-1)


def main(argv):
    model = Model(argv[1])
    _, case = gguf_io.read(argv[2])
    n_mels = model.kv["stt.whisper.encoder.num_mel_bins"]
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(-1, n_mels)
    tokens = torch.from_numpy(case["tokens"].astype(np.int64)).reshape(-1)
    enc = model.encode(mel)
    logits = model.decode(tokens, enc)
    gguf_io.write(argv[3], {"enc": enc.numpy().astype(np.float32), "logits": logits.numpy().astype(np.float32)})


if __name__ == "__main__":
    main(sys.argv)
