"""Independent PyTorch reference of the Granite Speech NAR encoder, projector
and bidirectional decoder, for the engine's granite_speech_nar tests.

Usage: granite_nar_ref.py MODEL.gguf CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

MODEL is the tiny model the test wrote. CASE holds "mel" (the stacked mel
rows, ggml [2 x n_mels, T]) and "text" (the I32 text slots the decoder
reads). OUT receives "cat" (the captured block outputs, ggml [d x N_c, T]),
"ctc" (the character CTC logits), "importance" (1 - its blank probability),
"bpe" (the BPE CTC logits), "audio" (the first min(windows x queries, T / R)
projector outputs) and "logits" (the decoder's, one row per text slot).

Written from the model's definition in float64: the conformer blocks with
the block-local Shaw attention of engine/tests/reference/conformer_ref.py
and an unfolded batch norm, self-conditioning on the character CTC head
after block L/2, the windowed Q-Former whose queries start from the mean of
each group of frames, and the Granite decoder with every position seeing
every other. It shares no code with the engine's graphs.
"""

import math
import os
import sys

import numpy as np
import torch

import gguf_io
import granite_conformer_ref
import granite_decoder_ref
from granite_conformer_ref import ln, silu

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402

torch.set_grad_enabled(False)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def encoder(kv, W, mel):
    enc = granite_conformer_ref.Encoder(kv, "stt.granite_nar.encoder.", W, "_", mel.shape[0])
    L = enc.n_layers
    indices = list(kv.get("stt.granite_nar.encoder.layer_indices", [-1]))
    blocks = [k - 1 if k > 0 else (k + L if k < 0 else 0) for k in indices]
    x = enc.inputs(mel)
    captures = [None] * len(indices)
    out = {}
    for i in range(L):
        x = enc.block(x, i)
        if i + 1 == L // 2:
            z = x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"]
            p = torch.softmax(z, dim=-1)
            out["ctc"] = z
            out["importance"] = 1.0 - p[:, 0]
            x = x + p @ W["enc.ctc_bypass.weight"].T + W["enc.ctc_bypass.bias"]
        for j, b in enumerate(blocks):
            if b == i:
                captures[j] = x
    out["bpe"] = x @ W["enc.ctc_bpe.weight"].T + W["enc.ctc_bpe.bias"]
    out["cat"] = torch.cat(captures, dim=-1)
    return out


def projector(kv, W, cat):
    g = lambda k: kv["stt.granite_nar.projector." + k]  # noqa: E731
    B, R, heads, eps, de = g("block_size"), g("downsample_rate"), g("n_heads"), g("layernorm_eps"), g("encoder_dim")
    T = cat.shape[0]
    Q = B // R
    n_w = (T + B - 1) // B
    parts = [ln(cat[:, l * de:(l + 1) * de], W[f"prj.layer_norms.{l}.weight"], W[f"prj.layer_norms.{l}.bias"], eps)
             for l in range(cat.shape[1] // de)]
    h = gelu_tanh(torch.cat(parts, -1) @ W["prj.layer_projector.weight"].T + W["prj.layer_projector.bias"])
    dp = h.shape[1]
    h = torch.cat([h, torch.zeros(n_w * B - T, dp, dtype=h.dtype)], 0)
    frames = h.reshape(n_w, B, dp)
    kvs = frames + W["prj.window_positions"].reshape(B, dp)
    q = frames.reshape(n_w, Q, R, dp).mean(2) + W["prj.query"].reshape(Q, dp)
    lin = lambda x, n: x @ W[n + ".weight"].T + W[n + ".bias"]  # noqa: E731
    hd = dp // heads
    for i in range(g("n_layers")):
        p = f"prj.blocks.{i}."
        a = ln(q, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"], eps)
        qq = lin(a, p + "cross_attn_q").reshape(n_w, Q, heads, hd)
        kk = lin(kvs, p + "cross_attn_k").reshape(n_w, B, heads, hd)
        vv = lin(kvs, p + "cross_attn_v").reshape(n_w, B, heads, hd)
        s = torch.softmax(torch.einsum("nqhd,nkhd->nhqk", qq, kk) / math.sqrt(hd), dim=-1)
        o = torch.einsum("nhqk,nkhd->nqhd", s, vv).reshape(n_w, Q, dp)
        q = q + lin(o, p + "cross_attn_o")
        f = ln(q, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], eps)
        q = q + lin(silu(lin(f, p + "ffn_fc1")), p + "ffn_fc2")
    y = ln(q, W["prj.out_norm.weight"], W["prj.out_norm.bias"], eps).reshape(n_w * Q, dp)
    return lin(y, "prj.out_linear")[:min(n_w * Q, T // R)]


def decoder(kv, W, audio, text):
    g = lambda k: kv["stt.granite_nar.text." + k]  # noqa: E731
    table = W["dec.token_embd.weight"]
    # The audio rows enter as the projector wrote them; only text is scaled.
    x = torch.cat([audio, table[text] * g("embedding_multiplier")], 0)
    # Every position sees every other: the transcript is written in one pass.
    x = granite_decoder_ref.layers(g, W, x, causal=False)
    y = causal_lm_ref.rms_norm(x[audio.shape[0]:], W["dec.output_norm.weight"], g("rms_norm_eps"))
    logits = y @ table.T
    scaling = g("logits_scaling")
    return logits / scaling if scaling > 0 and scaling != 1 else logits


def run(kv, W, case_path, out_path):
    _, case = gguf_io.read(case_path)
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(-1, kv["stt.granite_nar.encoder.input_dim"])
    out = encoder(kv, W, mel)
    out["audio"] = projector(kv, W, out["cat"])
    out["logits"] = decoder(kv, W, out["audio"], [int(t) for t in case["text"].reshape(-1)])
    gguf_io.write(out_path, {k: v.numpy().astype(np.float32) for k, v in out.items()})


def main(argv):
    kv, arrays = gguf_io.read(argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    for i in range(2, len(argv), 2):
        run(kv, W, argv[i], argv[i + 1])


if __name__ == "__main__":
    main(sys.argv)
