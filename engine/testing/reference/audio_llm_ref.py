"""What the audio-language-model references share: the Whisper-layout audio
encoder of one window, the decoder's weights in the causal reference's
naming, and greedy decoding from a prompt whose audio rows are spliced in.

Written from the models' definitions in float64; the decoder blocks are those
of the causal reference (engine/tests/reference/causal_lm_ref.py). A family's
reference imports this module for the parts its model has in common with the
others and writes the rest itself.
"""

import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402

torch.set_grad_enabled(False)


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def whisper_window(W, mel, heads, n_layers, final_norm):
    """One window (mels, frames) through a 3-wide convolution and a stride-2
    one with exact GELU, the stored position rows, pre-norm blocks with full
    attention (no key bias) and the final layer norm "<final_norm>.weight"
    and ".bias": (frames / 2, d_model)."""
    x = gelu(F.conv1d(mel[None], W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
    x = gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
    x = x[0].T
    x = x + W["enc.pos_emb.weight"][: x.shape[0]]
    d = x.shape[1]
    hd = d // heads
    for i in range(n_layers):
        p = f"enc.blocks.{i}."
        h = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q = h @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]
        k = h @ W[p + "attn.k.weight"].T
        v = h @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]
        q, k, v = (t.reshape(-1, heads, hd).transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(-1, d) @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        h = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        x = x + gelu(h @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"]) @ W[p + "ffn.fc2.weight"].T \
            + W[p + "ffn.fc2.bias"]
    return layer_norm(x, W[final_norm + ".weight"], W[final_norm + ".bias"])


def decoder_params(kv, prefix):
    """The causal reference's settings from the keys "<prefix>n_heads" ..."""
    return {
        "n_head": kv[prefix + "n_heads"],
        "n_head_kv": kv[prefix + "n_kv_heads"],
        "head_dim": kv[prefix + "head_dim"],
        "rms_eps": kv[prefix + "rms_norm_eps"],
        "rope_base": kv[prefix + "rope_theta"],
    }


def decoder_weights(W, n_layers, prefix="dec.blocks.", qk_norm=False):
    """The decoder's blocks in the causal reference's naming."""
    lw = {}
    for i in range(n_layers):
        p, q = f"{prefix}{i}.", f"l{i}."
        lw[q + "attn_norm"] = W[p + "norm_attn.weight"]
        lw[q + "ffn_norm"] = W[p + "norm_ffn.weight"]
        names = [("wq", "q"), ("wk", "k"), ("wv", "v"), ("wo", "o")]
        if qk_norm:
            names += [("q_norm", "q_norm"), ("k_norm", "k_norm")]
        for a, b in names:
            lw[q + a] = W[p + f"attn.{b}.weight"]
        lw[q + "gate_up"] = torch.cat([W[p + "ffn.gate.weight"], W[p + "ffn.up.weight"]], dim=0)
        lw[q + "down"] = W[p + "ffn.down.weight"]
    return lw


def last_logits(x, lw, dec, n_layers, output_norm, head):
    """The logits after the last of the rows x."""
    for i in range(n_layers):
        x = causal_lm_ref.layer(x, lw, i, dec)
    return causal_lm_ref.rms_norm(x[-1], output_norm, dec["rms_eps"]) @ head.T


def greedy(x, logits, table, n_gen, eos):
    """The logits after the prompt rows x, and the greedy tokens: at most
    n_gen, ending early at eos, each fed back as its embedding row."""
    first = logits(x)
    out, tokens = first, []
    for _ in range(n_gen):
        t = int(torch.argmax(out))
        tokens.append(t)
        if t == eos:
            break
        x = torch.cat([x, table[t][None]], 0)
        out = logits(x)
    return first, tokens
