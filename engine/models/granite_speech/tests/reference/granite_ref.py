"""Independent PyTorch reference of the Granite Speech encoder, Q-Former
projector and decoder, for the engine's granite_speech tests.

Usage: granite_ref.py MODEL.gguf CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

MODEL is the tiny model the test wrote. CASE holds "mel" (the stacked mel
rows, ggml [2 x n_mels, T]), "prefix" and "suffix" (I32 prompt ids around
the audio) and the metadata n_gen and eos. OUT receives "enc" (the encoder
output, ggml [C, T]), "audio" (the projector output, ggml [D, n_audio]),
"logits" (after the last prompt token) and "tokens" (greedy, at most n_gen,
ending early at eos, each step recomputed over the whole sequence).

Written from the model's definition in float64: the conformer blocks with
the block-local Shaw attention of engine/tests/reference/conformer_ref.py
and an unfolded batch norm, the CTC bypass after the middle block, the
windowed Q-Former with learned queries, and the Granite decoder with its
embedding, attention, residual and logits multipliers. It shares no code
with the engine's graphs.
"""

import math
import os
import sys

import numpy as np
import torch

import gguf_io
import granite_conformer_ref
import granite_decoder_ref
from granite_conformer_ref import ln

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402

torch.set_grad_enabled(False)


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def encoder(kv, W, mel):
    enc = granite_conformer_ref.Encoder(kv, "stt.granite.encoder.", W, ".", mel.shape[0])
    L = enc.n_layers
    cat = list(kv.get("stt.granite.encoder.cat_hidden_layers", []))
    x = enc.inputs(mel)
    kept = []
    for i in range(L):
        x = enc.block(x, i)
        if i + 1 in cat:
            kept.append(x)
        if i + 1 == L // 2:
            probs = torch.softmax(x @ W["enc.ctc_proj.weight"].T + W["enc.ctc_proj.bias"], dim=-1)
            x = x + probs @ W["enc.ctc_bypass.weight"].T + W["enc.ctc_bypass.bias"]
    return torch.cat(kept + [x], dim=-1)


def mha(q, k, v, heads):
    """q (B, n_q, A), k and v (B, n_kv, A), no mask."""
    B, nq, A = q.shape
    hd = A // heads
    split = lambda t: t.reshape(B, t.shape[1], heads, hd)  # noqa: E731
    s = torch.einsum("bihd,bjhd->bhij", split(q), split(k)) / math.sqrt(hd)
    return torch.einsum("bhij,bjhd->bihd", torch.softmax(s, dim=-1), split(v)).reshape(B, nq, A)


def projector(kv, W, enc):
    g = lambda k: kv["stt.granite." + k]  # noqa: E731
    win, ds, heads = g("window_size"), g("downsample_rate"), g("projector.n_heads")
    eps = g("projector.layer_norm_eps")
    T, C = enc.shape
    n_w = (T + win - 1) // win
    frames = torch.cat([enc, torch.zeros(n_w * win - T, C, dtype=enc.dtype)], 0).reshape(n_w, win, C)
    e = win // ds
    query = W["proj.query"].reshape(-1, W["proj.query"].shape[-1])[:e]
    h = ln(query, W["proj.qformer.final_norm.weight"], W["proj.qformer.final_norm.bias"], eps)
    h = h[None].repeat(n_w, 1, 1)
    lin = lambda x, n: x @ W[n + ".weight"].T + W[n + ".bias"]  # noqa: E731
    for i in range(g("projector.n_layers")):
        p = f"proj.qformer.blocks.{i}."
        a = mha(lin(h, p + "self_attn.q"), lin(h, p + "self_attn.k"), lin(h, p + "self_attn.v"), heads)
        h = ln(lin(a, p + "self_attn.out") + h, W[p + "norm_self_attn.weight"], W[p + "norm_self_attn.bias"], eps)
        a = mha(lin(h, p + "cross_attn.q"), lin(frames, p + "cross_attn.k"), lin(frames, p + "cross_attn.v"), heads)
        h = ln(lin(a, p + "cross_attn.out") + h, W[p + "norm_cross_attn.weight"], W[p + "norm_cross_attn.bias"], eps)
        f = lin(gelu(lin(h, p + "ffn.up")), p + "ffn.down")
        h = ln(f + h, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"], eps)
    return lin(h.reshape(n_w * e, -1), "proj.linear")


def decoder_logits(kv, W, x):
    """x (T, D) already scaled input embeddings -> logits of the last position."""
    g = lambda k: kv["stt.granite.decoder." + k]  # noqa: E731
    x = granite_decoder_ref.layers(g, W, x, causal=True)
    head = W.get("dec.output.weight", W["dec.token_embd.weight"])
    y = causal_lm_ref.rms_norm(x[-1], W["dec.output_norm.weight"], g("rms_norm_eps"))
    return y @ head.T / g("logits_scaling")


def run(kv, W, case_path, out_path):
    case_kv, case = gguf_io.read(case_path)
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(-1, kv["stt.granite.encoder.input_dim"])
    enc = encoder(kv, W, mel)
    audio = projector(kv, W, enc)
    table = W["dec.token_embd.weight"]
    mult = kv["stt.granite.decoder.embedding_multiplier"]
    prefix = [int(t) for t in case["prefix"].reshape(-1)]
    suffix = [int(t) for t in case["suffix"].reshape(-1)]
    x = torch.cat([table[prefix], audio, table[suffix]], 0) * mult
    first = decoder_logits(kv, W, x)
    out, tokens = first, []
    for _ in range(case_kv["n_gen"]):
        t = int(torch.argmax(out))
        tokens.append(t)
        if t == case_kv["eos"]:
            break
        x = torch.cat([x, table[t][None] * mult], 0)
        out = decoder_logits(kv, W, x)
    gguf_io.write(out_path, {
        "enc": enc.numpy().astype(np.float32),
        "audio": audio.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


def main(argv):
    kv, arrays = gguf_io.read(argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    for i in range(2, len(argv), 2):
        run(kv, W, argv[i], argv[i + 1])


if __name__ == "__main__":
    main(sys.argv)
