"""Independent PyTorch reference of the Voxtral audio encoder, projector and
decoder, for the engine's voxtral tests.

Usage: voxtral_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "mel" (the log-mel
features of the padded utterance, ggml [n_frames, n_mels], band-major),
"prompt" (I32 ids with the audio placeholders from position 3) and the
metadata windows, n_gen and eos. OUT receives "audio" (the audio tokens,
ggml [hidden, windows x tokens per window]), "logits" (after the last prompt
token) and "tokens" (greedy, at most n_gen, ending early at eos).

The encoder is written from the model's definition in float64: per window of
2 x max_source_positions frames, a 3-wide convolution and a stride-2 one with
exact GELU, the learned position table, pre-norm blocks with full attention
(no key bias), a final layer norm; the projector stacks downsample_factor
frames and applies two linears with GELU between. The decoder blocks are
those of the causal reference (engine/tests/reference/causal_lm_ref.py).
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


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    k = lambda name: kv["stt.voxtral." + name]  # noqa: E731
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    positions = k("encoder.max_source_positions")
    frames = 2 * positions
    heads = k("encoder.n_heads")
    down = k("projector.downsample_factor")
    audio = []
    for w in range(case_kv["windows"]):
        x = mel[:, w * frames:(w + 1) * frames][None]  # (1, mels, frames)
        x = gelu(F.conv1d(x, W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
        x = gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T + W["enc.pos_emb.weight"]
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
        x = layer_norm(x, W["enc.ln_post.weight"], W["enc.ln_post.bias"])
        x = x.reshape(-1, d * down)
        audio.append(gelu(x @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T)
    audio = torch.cat(audio, 0)

    dec = {
        "n_head": k("decoder.n_heads"),
        "n_head_kv": k("decoder.n_kv_heads"),
        "head_dim": k("decoder.head_dim"),
        "rms_eps": k("decoder.rms_norm_eps"),
        "rope_base": k("decoder.rope_theta"),
    }
    lw = {}
    for i in range(k("decoder.n_layers")):
        p, q = f"dec.blocks.{i}.", f"l{i}."
        lw[q + "attn_norm"] = W[p + "norm_attn.weight"]
        lw[q + "ffn_norm"] = W[p + "norm_ffn.weight"]
        for a, b in (("wq", "q"), ("wk", "k"), ("wv", "v"), ("wo", "o")):
            lw[q + a] = W[p + f"attn.{b}.weight"]
        lw[q + "gate_up"] = torch.cat([W[p + "ffn.gate.weight"], W[p + "ffn.up.weight"]], dim=0)
        lw[q + "down"] = W[p + "ffn.down.weight"]

    def logits(x):
        for i in range(k("decoder.n_layers")):
            x = causal_lm_ref.layer(x, lw, i, dec)
        return causal_lm_ref.rms_norm(x[-1], W["dec.output_norm.weight"], dec["rms_eps"]) @ W["dec.output.weight"].T

    prompt = [int(t) for t in case["prompt"]]
    table = W["dec.token_embd.weight"]
    x = table[prompt].clone()
    x[3:3 + audio.shape[0]] = audio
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
