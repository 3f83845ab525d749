"""Independent PyTorch reference of the Fun-ASR-Nano encoder, adaptor and
decoder, for the engine's funasr_nano tests.

Usage: funasr_nano_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "features" (the stacked
filter-bank frames, ggml [d_input, T_lfr]), "prompt" (I32 ids with t_audio
placeholders after prefix_len ids) and the metadata prefix_len, t_audio, n_gen
and eos. OUT receives "encoder" (ggml [d_model, T_lfr]), "adaptor" (ggml
[llm_dim, T_lfr]), "logits" (after the last prompt token) and "tokens"
(greedy, at most n_gen, ending early at eos).

The SAN-M layers are those of the SAN-M reference
(engine/tests/reference/san_m_ref.py); the input is scaled by sqrt(d_model)
and gets sinusoids of positions 1 .. T_lfr (sines, then cosines). The adaptor
is written here from its definition in float64: two linears with ReLU between,
then pre-norm transformer blocks with bidirectional attention and a ReLU
feed-forward. The decoder blocks are those of the causal reference
(engine/tests/reference/causal_lm_ref.py) with per-head query and key norms;
the output head is the token embedding.
"""

import math
import os
import sys

import numpy as np
import torch

import audio_llm_ref
import gguf_io

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import san_m_ref  # noqa: E402


def positions(T, d):
    half = d // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
    ang = torch.arange(1, T + 1, dtype=torch.float64)[:, None] * inv[None, :]
    pe = torch.zeros(T, d, dtype=torch.float64)
    pe[:, :half] = torch.sin(ang)
    pe[:, half:2 * half] = torch.cos(ang)
    return pe


def san_m_layer(M, p, x, kv, first):
    W = {
        "qkv_w": M[p + "attn.qkv.weight"], "qkv_b": M[p + "attn.qkv.bias"],
        "out_w": M[p + "attn.out.weight"], "out_b": M[p + "attn.out.bias"],
        "fsmn_w": M[p + "attn.fsmn.weight"].reshape(kv["d_model"], 1, kv["kernel"]),
        "ff1_w": M[p + "ffn.fc1.weight"], "ff1_b": M[p + "ffn.fc1.bias"],
        "ff2_w": M[p + "ffn.fc2.weight"], "ff2_b": M[p + "ffn.fc2.bias"],
    }
    h = san_m_ref.layer_norm(x, M[p + "norm_attn.weight"], M[p + "norm_attn.bias"])
    y = san_m_ref.self_attention(h, W, kv, None, None)
    if not first:
        y = x + y
    return y + san_m_ref.feed_forward(san_m_ref.layer_norm(y, M[p + "norm_ffn.weight"], M[p + "norm_ffn.bias"]), W)


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def adaptor(kv, M, x):
    a = lambda key: kv["stt.funasr_nano.adaptor." + key]  # noqa: E731
    y = torch.relu(x @ M["adaptor.linear1.weight"].T + M["adaptor.linear1.bias"])
    y = y @ M["adaptor.linear2.weight"].T + M["adaptor.linear2.bias"]
    H, d, eps = a("n_heads"), a("d_head"), a("layer_norm_eps")
    T = y.shape[0]
    for i in range(a("n_blocks")):
        p = f"adaptor.blocks.{i}."
        lin = lambda z, n: z @ M[p + n + ".weight"].T + M[p + n + ".bias"]  # noqa: E731
        h = layer_norm(y, M[p + "norm_attn.weight"], M[p + "norm_attn.bias"], eps)
        q, k, v = (lin(h, "attn." + n).reshape(T, H, d).transpose(0, 1) for n in ("q", "k", "v"))
        o = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d), dim=-1) @ v
        y = y + lin(o.transpose(0, 1).reshape(T, H * d), "attn.out")
        g = layer_norm(y, M[p + "norm_ffn.weight"], M[p + "norm_ffn.bias"], eps)
        y = y + lin(torch.relu(lin(g, "ffn.fc1")), "ffn.fc2")
    return y


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    M = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    e = lambda key: kv["stt.funasr_nano.encoder." + key]  # noqa: E731
    D = e("d_model")
    feats = torch.from_numpy(case["features"].astype(np.float64)).reshape(-1, e("d_input"))
    T = feats.shape[0]
    lkv = {"d_model": D, "n_heads": e("n_heads"), "kernel": e("kernel_size")}
    x = (feats * math.sqrt(D) + positions(T, e("d_input")))[None]
    x = san_m_layer(M, "enc.encoders0.0.", x, lkv, True)
    for i in range(e("n_blocks") - 1):
        x = san_m_layer(M, f"enc.encoders.{i}.", x, lkv, False)
    x = san_m_ref.layer_norm(x, M["enc.after_norm.weight"], M["enc.after_norm.bias"])
    for i in range(e("tp_blocks")):
        x = san_m_layer(M, f"enc.tp_encoders.{i}.", x, lkv, False)
    enc = san_m_ref.layer_norm(x, M["enc.tp_norm.weight"], M["enc.tp_norm.bias"])[0]
    ad = adaptor(kv, M, enc)

    dec = audio_llm_ref.decoder_params(kv, "stt.funasr_nano.decoder.")
    layers = kv["stt.funasr_nano.decoder.n_layers"]
    lw = audio_llm_ref.decoder_weights(M, layers, prefix="dec.layers.", qk_norm=True)
    table = M["dec.token_embd.weight"]

    def logits(h):
        return audio_llm_ref.last_logits(h, lw, dec, layers, M["dec.output_norm.weight"], table)

    prompt = [int(t) for t in case["prompt"]]
    prefix, t_audio = case_kv["prefix_len"], case_kv["t_audio"]
    h = table[prompt].clone()
    h[prefix:prefix + t_audio] = ad[:t_audio]
    first, tokens = audio_llm_ref.greedy(h, logits, table, case_kv["n_gen"], case_kv["eos"])
    gguf_io.write(sys.argv[3], {
        "encoder": enc.numpy().astype(np.float32),
        "adaptor": ad.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
