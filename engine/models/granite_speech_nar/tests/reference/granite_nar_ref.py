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


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def encoder(kv, W, mel):
    g = lambda k: kv["stt.granite_nar.encoder." + k]  # noqa: E731
    L, d, heads, hd = g("n_layers"), g("hidden"), g("n_heads"), g("head_dim")
    S, P, K = g("context_size"), g("max_pos_emb"), g("conv_kernel_size")
    indices = list(kv.get("stt.granite_nar.encoder.layer_indices", [-1]))
    blocks = [k - 1 if k > 0 else (k + L if k < 0 else 0) for k in indices]
    T = mel.shape[0]
    n_blocks = (T + S - 1) // S
    valid = T - S * (n_blocks - 1)
    idx = torch.tensor([[P + i - j for j in range(S)] for i in range(S)], dtype=torch.int64)
    mask = torch.zeros(n_blocks, S, S, dtype=torch.float64)
    if 0 < valid < S:
        mask[-1, :, valid:] = -math.inf
    x = mel @ W["enc.input_linear.weight"].T + W["enc.input_linear.bias"]
    captures = [None] * len(indices)
    out = {}
    for i in range(L):
        w = lambda n: W[f"enc.blocks.{i}." + n]  # noqa: E731

        def half_ffn(x, f):
            h = ln(x, w(f"norm_{f}.weight"), w(f"norm_{f}.bias"))
            h = silu(h @ w(f"{f}_up.weight").T + w(f"{f}_up.bias"))
            return x + 0.5 * (h @ w(f"{f}_down.weight").T + w(f"{f}_down.bias"))

        x = half_ffn(x, "ff1")
        A = {
            "x": x[None], "norm_w": w("norm_attn.weight"), "norm_b": w("norm_attn.bias"),
            "q_w": w("attn_q.weight"), "kv_w": w("attn_kv.weight"), "rel_emb": w("attn_rel_pos_emb.weight"),
            "rel_idx": idx, "block_mask": mask, "out_w": w("attn_out.weight"), "out_b": w("attn_out.bias"),
        }
        x = x + conformer_ref.shaw(A, {"n_heads": heads, "d_head": hd, "block": S, "n_blocks": n_blocks,
                                       "eps": 1e-5})[0]
        y = ln(x, w("norm_conv.weight"), w("norm_conv.bias"))
        y = y @ w("conv_pointwise1.weight").reshape(-1, d).T + w("conv_pointwise1.bias")
        E = y.shape[1] // 2
        y = y[:, :E] * torch.sigmoid(y[:, E:])
        y = F.conv1d(y.T[None], w("conv_depthwise.weight").reshape(E, 1, K), padding=(K - 1) // 2, groups=E)[0].T
        y = (y - w("conv_bn.running_mean")) / torch.sqrt(w("conv_bn.running_var") + 1e-5) * w("conv_bn.weight") \
            + w("conv_bn.bias")
        x = x + silu(y) @ w("conv_pointwise2.weight").reshape(d, E).T + w("conv_pointwise2.bias")
        x = half_ffn(x, "ff2")
        x = ln(x, w("norm_post.weight"), w("norm_post.bias"))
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
    H, Hkv, D = g("n_heads"), g("n_kv_heads"), g("head_dim")
    eps, base, att, res = g("rms_norm_eps"), g("rope_theta"), g("attention_multiplier"), g("residual_multiplier")
    table = W["dec.token_embd.weight"]
    # The audio rows enter as the projector wrote them; only text is scaled.
    x = torch.cat([audio, table[text] * g("embedding_multiplier")], 0)
    N = x.shape[0]
    pos = torch.arange(N)
    group = H // Hkv
    for i in range(g("n_layers")):
        p = f"dec.blocks.{i}."
        h = causal_lm_ref.rms_norm(x, W[p + "norm_attn.weight"], eps)
        q = causal_lm_ref.rope((h @ W[p + "attn.q.weight"].T).reshape(N, H, D), pos, base)
        k = causal_lm_ref.rope((h @ W[p + "attn.k.weight"].T).reshape(N, Hkv, D), pos, base)
        v = (h @ W[p + "attn.v.weight"].T).reshape(N, Hkv, D)
        out = torch.zeros(N, H, D, dtype=torch.float64)
        for head in range(H):
            s = torch.softmax(q[:, head] @ k[:, head // group].T * att, dim=-1)
            out[:, head] = s @ v[:, head // group]
        x = x + res * (out.reshape(N, H * D) @ W[p + "attn.o.weight"].T)
        h = causal_lm_ref.rms_norm(x, W[p + "norm_ffn.weight"], eps)
        x = x + res * ((silu(h @ W[p + "ffn.gate.weight"].T) * (h @ W[p + "ffn.up.weight"].T))
                       @ W[p + "ffn.down.weight"].T)
    y = causal_lm_ref.rms_norm(x[audio.shape[0]:], W["dec.output_norm.weight"], eps)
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
