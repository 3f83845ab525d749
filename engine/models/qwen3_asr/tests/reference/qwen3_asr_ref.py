"""Independent PyTorch reference of the Qwen3-ASR audio encoder and decoder,
for the engine's qwen3_asr tests.

Usage: qwen3_asr_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "mel" (the log-mel
features, ggml [n_frames, n_mels], band-major), "prompt" (I32 token ids with
the audio placeholders) and the metadata prefix_len, n_gen and eos. OUT
receives "enc" (the audio embeddings, ggml [output_dim, T_enc]), "logits"
(the logits after the last prompt token) and "tokens" (greedy tokens, at most
n_gen, ending early at eos).

The encoder is written from the model's definition in float64: the features
cut into chunks of 2 x n_window frames (the last one zero-padded), three
stride-2 convolutions with exact GELU per chunk, a linear map of the
flattened channels, a sinusoidal table that starts again in every chunk,
padding tokens of the last chunk dropped, pre-norm blocks with full
attention, a final layer norm and a two-layer projector. The decoder blocks
are those of the causal reference (engine/tests/reference/causal_lm_ref.py).
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402

torch.set_grad_enabled(False)


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + 1e-5) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def sinusoids(channels, positions):
    half = channels // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
    t = torch.arange(positions, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)


def out_len(n):
    return (n - 1) // 2 + 1  # a 3-wide kernel, stride 2, padding 1


class Model:
    def __init__(self, path):
        self.kv, arrays = gguf_io.read(path)
        self.W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}

    def k(self, name):
        return self.kv["stt.qwen3_asr." + name]

    def encode(self, mel):
        W = self.W
        n_mels, n_frames = mel.shape
        width = 2 * self.k("encoder.n_window")
        n_chunks = (n_frames + width - 1) // width
        padded = torch.zeros(n_mels, n_chunks * width, dtype=torch.float64)
        padded[:, :n_frames] = mel
        x = padded.reshape(n_mels, n_chunks, width).permute(1, 0, 2)[:, None]  # (N, 1, mels, time)
        for i in range(3):
            x = gelu(F.conv2d(x, W[f"enc.conv.{i}.weight"], W[f"enc.conv.{i}.bias"], stride=2, padding=1))
        n, c, m3, steps = x.shape
        x = x.permute(0, 3, 1, 2).reshape(n, steps, c * m3) @ W["enc.conv_out.weight"].T
        d = x.shape[-1]
        x = (x + sinusoids(d, steps)[None]).reshape(n * steps, d)
        last = n_frames - (n_chunks - 1) * width
        valid = (n_chunks - 1) * steps + out_len(out_len(out_len(last)))
        x = x[:valid]
        heads = self.k("encoder.n_heads")
        hd = d // heads
        for i in range(self.k("encoder.n_layers")):
            p = f"enc.blocks.{i}."
            h = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
            q, k, v = (
                (h @ W[p + f"attn.{m}.weight"].T + W[p + f"attn.{m}.bias"]).reshape(-1, heads, hd).transpose(0, 1)
                for m in ("q", "k", "v")
            )
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
            a = a.transpose(0, 1).reshape(-1, d)
            x = x + a @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
            h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
            f = gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"])
            x = x + f @ W[p + "ffn.fc2.weight"].T + W[p + "ffn.fc2.bias"]
        x = layer_norm(x, W["enc.ln_post.weight"], W["enc.ln_post.bias"])
        x = gelu(x @ W["enc.proj1.weight"].T + W["enc.proj1.bias"])
        return x @ W["enc.proj2.weight"].T + W["enc.proj2.bias"]

    def decoder_weights(self):
        """The decoder in the causal reference's naming."""
        W, out = self.W, {}
        for i in range(self.k("decoder.n_layers")):
            p, q = f"dec.blocks.{i}.", f"l{i}."
            out[q + "attn_norm"] = W[p + "norm_attn.weight"]
            out[q + "ffn_norm"] = W[p + "norm_ffn.weight"]
            for a, b in (("wq", "q"), ("wk", "k"), ("wv", "v"), ("wo", "o"), ("q_norm", "q_norm"), ("k_norm", "k_norm")):
                out[q + a] = W[p + f"attn.{b}.weight"]
            out[q + "gate_up"] = torch.cat([W[p + "ffn.gate.weight"], W[p + "ffn.up.weight"]], dim=0)
            out[q + "down"] = W[p + "ffn.down.weight"]
        return out

    def logits(self, embeds, lw, kv):
        x = embeds
        for i in range(self.k("decoder.n_layers")):
            x = causal_lm_ref.layer(x, lw, i, kv)
        h = causal_lm_ref.rms_norm(x[-1], self.W["dec.output_norm.weight"], kv["rms_eps"])
        return h @ self.W["dec.token_embd.weight"].T


def main():
    model = Model(sys.argv[1])
    case_kv, case = gguf_io.read(sys.argv[2])
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    prompt = [int(t) for t in case["prompt"]]
    prefix = case_kv["prefix_len"]
    enc = model.encode(mel)

    kv = {
        "n_head": model.k("decoder.n_heads"),
        "n_head_kv": model.k("decoder.n_kv_heads"),
        "head_dim": model.k("decoder.head_dim"),
        "rms_eps": model.k("decoder.rms_norm_eps"),
        "rope_base": model.k("decoder.rope_theta"),
    }
    lw = model.decoder_weights()
    table = model.W["dec.token_embd.weight"]
    embeds = table[prompt].clone()
    embeds[prefix:prefix + enc.shape[0]] = enc
    first = model.logits(embeds, lw, kv)
    tokens = []
    logits = first
    for _ in range(case_kv["n_gen"]):
        t = int(torch.argmax(logits))
        tokens.append(t)
        if t == case_kv["eos"]:
            break
        embeds = torch.cat([embeds, table[t][None]], dim=0)
        logits = model.logits(embeds, lw, kv)
    gguf_io.write(sys.argv[3], {
        "enc": enc.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
