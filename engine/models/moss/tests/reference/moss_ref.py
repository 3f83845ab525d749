"""Independent PyTorch reference of the MOSS audio encoder, adaptor and
decoder, for the engine's moss tests.

Usage: moss_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "mel" (the log-mel
features of every window one after another, ggml [frames, n_mels] per window,
band-major within a window), "keep" (I32, audio tokens kept per window),
"prompt" (I32 ids), "audio_pos" (I32 prompt indices of the audio tokens) and
the metadata windows, n_gen and eos. OUT receives "audio" (the adaptor
output, ggml [hidden, tokens]), "logits" (after the last prompt token) and
"tokens" (greedy, at most n_gen, ending early at eos).

Written from the model's definition in float64: per window a 3-wide
convolution and a stride-2 one with exact GELU, the stored position rows,
pre-norm blocks with full attention (no key bias) and a final layer norm;
the frames that cover real audio are kept, merge frames laid end to end
form one token, then fc1, SiLU, fc2 and a layer norm with the decoder's
epsilon. The decoder blocks (with per-head query and key RMS norms) are
those of the causal reference (engine/tests/reference/causal_lm_ref.py); the
head is the token embedding.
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


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    k = lambda name: kv["stt.moss." + name]  # noqa: E731
    windows = case_kv["windows"]
    mels = k("encoder.num_mel_bins")
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(windows, mels, -1)
    heads = k("encoder.n_heads")
    merge = k("audio_merge_size")
    kept = []
    for w in range(windows):
        x = mel[w][None]  # (1, mels, frames)
        x = gelu(F.conv1d(x, W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
        x = gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T
        x = x + W["enc.pos_emb.weight"][: x.shape[0]]
        d = x.shape[1]
        hd = d // heads
        for i in range(k("encoder.n_layers")):
            p = f"enc.blocks.{i}."
            h = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
            q = h @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]
            kk = h @ W[p + "attn.k.weight"].T
            v = h @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]
            q, kk, v = (t.reshape(-1, heads, hd).transpose(0, 1) for t in (q, kk, v))
            a = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
            x = x + a.transpose(0, 1).reshape(-1, d) @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
            h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
            x = x + gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T \
                + W[p + "ffn.fc2.bias"]
        x = layer_norm(x, W["enc.final_norm.weight"], W["enc.final_norm.bias"])
        kept.append(x[: int(case["keep"][w]) * merge])
    x = torch.cat(kept, 0)
    x = x.reshape(-1, x.shape[1] * merge)
    eps = k("decoder.rms_norm_eps")
    y = F.silu(x @ W["adaptor.fc1.weight"].T + W["adaptor.fc1.bias"]) @ W["adaptor.fc2.weight"].T \
        + W["adaptor.fc2.bias"]
    audio = layer_norm(y, W["adaptor.norm_out.weight"], W["adaptor.norm_out.bias"], eps)

    dec = {
        "n_head": k("decoder.n_heads"),
        "n_head_kv": k("decoder.n_kv_heads"),
        "head_dim": k("decoder.head_dim"),
        "rms_eps": eps,
        "rope_base": k("decoder.rope_theta"),
    }
    lw = {}
    for i in range(k("decoder.n_layers")):
        p, q = f"dec.blocks.{i}.", f"l{i}."
        lw[q + "attn_norm"] = W[p + "norm_attn.weight"]
        lw[q + "ffn_norm"] = W[p + "norm_ffn.weight"]
        for a, b in (("wq", "q"), ("wk", "k"), ("wv", "v"), ("wo", "o")):
            lw[q + a] = W[p + f"attn.{b}.weight"]
        lw[q + "q_norm"] = W[p + "attn.q_norm.weight"]
        lw[q + "k_norm"] = W[p + "attn.k_norm.weight"]
        lw[q + "gate_up"] = torch.cat([W[p + "ffn.gate.weight"], W[p + "ffn.up.weight"]], dim=0)
        lw[q + "down"] = W[p + "ffn.down.weight"]
    table = W["dec.token_embd.weight"]

    def logits(x):
        for i in range(k("decoder.n_layers")):
            x = causal_lm_ref.layer(x, lw, i, dec)
        return causal_lm_ref.rms_norm(x[-1], W["dec.output_norm.weight"], eps) @ table.T

    prompt = [int(t) for t in case["prompt"]]
    x = table[prompt].clone()
    for i, p in enumerate(case["audio_pos"]):
        x[int(p)] = audio[i]
    first = logits(x)
    out, tokens = first, []
    for _ in range(case_kv["n_gen"]):
        t = int(torch.argmax(out))
        tokens.append(t)
        if t == case_kv["eos"]:
            break
        x = torch.cat([x, table[t][None]], 0)
        out = logits(x)
    gguf_io.write(sys.argv[3], {
        "audio": audio.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
