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
import torch.nn.functional as F

import gguf_io

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402
import conformer_ref  # noqa: E402

torch.set_grad_enabled(False)


def ln(x, w, b, eps=1e-5):
    return conformer_ref.layer_norm(x, w, b, eps)


def silu(x):
    return x * torch.sigmoid(x)


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def encoder(kv, W, mel):
    g = lambda k: kv["stt.granite.encoder." + k]  # noqa: E731
    L, H, heads, hd = g("n_layers"), g("hidden"), g("n_heads"), g("head_dim")
    S, P, K = g("context_size"), g("max_pos_emb"), g("conv_kernel_size")
    cat = list(kv.get("stt.granite.encoder.cat_hidden_layers", []))
    T = mel.shape[0]
    n_blocks = (T + S - 1) // S
    valid = T - S * (n_blocks - 1)
    idx = torch.tensor([[P + i - j for j in range(S)] for i in range(S)], dtype=torch.int64)
    mask = torch.zeros(n_blocks, S, S, dtype=torch.float64)
    if 0 < valid < S:
        mask[-1, :, valid:] = -math.inf
    x = mel @ W["enc.input_linear.weight"].T + W["enc.input_linear.bias"]
    kept = []
    for i in range(L):
        p = f"enc.blocks.{i}."
        w = lambda n: W[p + n]  # noqa: E731

        def half_ffn(x, f):
            h = ln(x, w(f"norm_{f}.weight"), w(f"norm_{f}.bias"))
            h = silu(h @ w(f"{f}.up.weight").T + w(f"{f}.up.bias"))
            return x + 0.5 * (h @ w(f"{f}.down.weight").T + w(f"{f}.down.bias"))

        x = half_ffn(x, "ff1")
        A = {
            "x": x[None], "norm_w": w("norm_attn.weight"), "norm_b": w("norm_attn.bias"),
            "q_w": w("attn.q.weight"), "kv_w": w("attn.kv.weight"), "rel_emb": w("attn.rel_pos_emb.weight"),
            "rel_idx": idx, "block_mask": mask, "out_w": w("attn.out.weight"), "out_b": w("attn.out.bias"),
        }
        x = x + conformer_ref.shaw(A, {"n_heads": heads, "d_head": hd, "block": S, "n_blocks": n_blocks,
                                       "eps": 1e-5})[0]
        y = ln(x, w("norm_conv.weight"), w("norm_conv.bias"))
        pw1 = w("conv.pointwise1.weight").reshape(-1, H)
        y = y @ pw1.T + w("conv.pointwise1.bias")
        E = y.shape[1] // 2
        y = y[:, :E] * torch.sigmoid(y[:, E:])
        y = F.conv1d(y.T[None], w("conv.depthwise.weight").reshape(E, 1, K), padding=(K - 1) // 2, groups=E)[0].T
        y = (y - w("conv.bn.running_mean")) / torch.sqrt(w("conv.bn.running_var") + 1e-5) * w("conv.bn.weight") \
            + w("conv.bn.bias")
        y = silu(y)
        x = x + y @ w("conv.pointwise2.weight").reshape(H, E).T + w("conv.pointwise2.bias")
        x = half_ffn(x, "ff2")
        x = ln(x, w("norm_post.weight"), w("norm_post.bias"))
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
    H, Hkv, D = g("n_heads"), g("n_kv_heads"), g("head_dim")
    eps, base = g("rms_norm_eps"), g("rope_theta")
    att, res = g("attention_multiplier"), g("residual_multiplier")
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), -math.inf, dtype=torch.float64), diagonal=1)
    group = H // Hkv
    for i in range(g("n_layers")):
        p = f"dec.blocks.{i}."
        h = causal_lm_ref.rms_norm(x, W[p + "norm_attn.weight"], eps)
        q = causal_lm_ref.rope((h @ W[p + "attn.q.weight"].T).reshape(T, H, D), pos, base)
        k = causal_lm_ref.rope((h @ W[p + "attn.k.weight"].T).reshape(T, Hkv, D), pos, base)
        v = (h @ W[p + "attn.v.weight"].T).reshape(T, Hkv, D)
        out = torch.zeros(T, H, D, dtype=torch.float64)
        for head in range(H):
            s = q[:, head] @ k[:, head // group].T * att + causal
            out[:, head] = torch.softmax(s, dim=-1) @ v[:, head // group]
        x = x + res * (out.reshape(T, H * D) @ W[p + "attn.o.weight"].T)
        h = causal_lm_ref.rms_norm(x, W[p + "norm_ffn.weight"], eps)
        f = silu(h @ W[p + "ffn.gate.weight"].T) * (h @ W[p + "ffn.up.weight"].T)
        x = x + res * (f @ W[p + "ffn.down.weight"].T)
    head = W.get("dec.output.weight", W["dec.token_embd.weight"])
    y = causal_lm_ref.rms_norm(x[-1], W["dec.output_norm.weight"], eps)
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
