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
import sys

import numpy as np
import torch
import torch.nn.functional as F

import audio_llm_ref
import gguf_io
from audio_llm_ref import gelu, layer_norm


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

    def logits(self, embeds, lw, kv):
        return audio_llm_ref.last_logits(embeds, lw, kv, self.k("decoder.n_layers"), self.W["dec.output_norm.weight"],
                                         self.W["dec.token_embd.weight"])


def main():
    model = Model(sys.argv[1])
    case_kv, case = gguf_io.read(sys.argv[2])
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    prompt = [int(t) for t in case["prompt"]]
    prefix = case_kv["prefix_len"]
    enc = model.encode(mel)

    kv = audio_llm_ref.decoder_params(model.kv, "stt.qwen3_asr.decoder.")
    lw = audio_llm_ref.decoder_weights(model.W, model.k("decoder.n_layers"), qk_norm=True)
    table = model.W["dec.token_embd.weight"]
    embeds = table[prompt].clone()
    embeds[prefix:prefix + enc.shape[0]] = enc
    first, tokens = audio_llm_ref.greedy(embeds, lambda x: model.logits(x, lw, kv), table, case_kv["n_gen"],
                                         case_kv["eos"])
    gguf_io.write(sys.argv[3], {
        "enc": enc.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
