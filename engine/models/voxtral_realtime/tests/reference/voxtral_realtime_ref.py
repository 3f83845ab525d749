"""Independent PyTorch reference of the Voxtral Realtime encoder, time
conditioning and decoder, for the engine's voxtral_realtime tests.

Usage: voxtral_realtime_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "mel" (log-mel frames,
ggml [n_mels, frames], frame-major) and "prompt" (I32 ids) with the metadata
delay and n_gen. OUT receives "audio" (the audio tokens, ggml [hidden,
tokens]), "ada" (the per-layer feed-forward scale, ggml [hidden, layers],
computed with numpy), "logits" (after the last prompt position) and
"tokens" (greedy, one per audio token after the prompt, at most n_gen,
ending early at the end token).

Written from the model's definition in float64: causal convolutions (two
zero frames before the 3-wide one, one before the stride-2 one) with exact
GELU, pre-norm layers with RMS norms, rotary positions over the two halves
of each head, attention to the last sliding_window frames, a SiLU-gated
feed-forward with a down bias, a final RMS norm, downsample_factor frames
stacked into one token and two linears with GELU between. The decoder
blocks are those of the causal reference (engine/tests/reference/
causal_lm_ref.py) with the time-conditioned norm; each position adds its
audio token to its token embedding; the head is the token embedding.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

import audio_llm_ref
import gguf_io
from audio_llm_ref import gelu

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402

torch.set_grad_enabled(False)


def gelu_np(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    raw = {k: v.astype(np.float64) for k, v in arrays.items()}
    W = {k: torch.from_numpy(v) for k, v in raw.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    k = lambda name: kv["stt.voxtral_realtime." + name]  # noqa: E731
    mels = k("encoder.num_mel_bins")
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(-1, mels)  # (frames, mels)

    x = mel.T[None]
    x = gelu(F.conv1d(F.pad(x, (2, 0)), W["enc.conv.0.weight"], W["enc.conv.0.bias"]))
    x = gelu(F.conv1d(F.pad(x, (1, 0)), W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2))
    x = x[0].T  # (T, d)
    T, d = x.shape
    heads, hd = k("encoder.n_heads"), k("encoder.head_dim")
    eps = k("encoder.rms_norm_eps")
    window = k("encoder.sliding_window")
    pos = torch.arange(T)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    mask = torch.where((j <= i) & (i - j < window), 0.0, -math.inf).double()
    for layer in range(k("encoder.n_layers")):
        p = f"enc.blocks.{layer}."
        a = causal_lm_ref.rms_norm(x, W[p + "norm_attn.weight"], eps)
        q = (a @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]).reshape(T, heads, hd)
        kk = (a @ W[p + "attn.k.weight"].T).reshape(T, heads, hd)
        v = (a @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]).reshape(T, heads, hd)
        q = causal_lm_ref.rope(q, pos, k("encoder.rope_theta"))
        kk = causal_lm_ref.rope(kk, pos, k("encoder.rope_theta"))
        out = torch.zeros(T, heads, hd, dtype=torch.float64)
        for h in range(heads):
            s = q[:, h] @ kk[:, h].T / math.sqrt(hd) + mask
            out[:, h] = torch.softmax(s, dim=-1) @ v[:, h]
        x = x + out.reshape(T, heads * hd) @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        f = causal_lm_ref.rms_norm(x, W[p + "norm_ffn.weight"], eps)
        g = F.silu(f @ W[p + "ffn.gate.weight"].T) * (f @ W[p + "ffn.up.weight"].T)
        x = x + g @ W[p + "ffn.down.weight"].T + W[p + "ffn.down.bias"]
    x = causal_lm_ref.rms_norm(x, W["enc.final_norm.weight"], eps)
    down = k("projector.downsample_factor")
    n_audio = T // down
    x = x[: n_audio * down].reshape(n_audio, d * down)
    audio = gelu(x @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T

    # Time conditioning, in numpy.
    delay = case_kv["delay"]
    H = k("decoder.hidden_size")
    layers = k("decoder.n_layers")
    inv = raw["dec.time_embed.inv_freq"]
    emb = np.concatenate([np.cos(delay * inv), np.sin(delay * inv)])
    ada = np.zeros((layers, H))
    for layer in range(layers):
        p = f"dec.blocks.{layer}."
        hidden = gelu_np(raw[p + "ada.linear_1.weight"] @ emb)
        ada[layer] = (1.0 + raw[p + "ada.linear_2.weight"] @ hidden) * raw[p + "norm_ffn.weight"]

    dec = audio_llm_ref.decoder_params(kv, "stt.voxtral_realtime.decoder.")
    lw = audio_llm_ref.decoder_weights(W, layers)
    for layer in range(layers):
        lw[f"l{layer}.ffn_norm"] = torch.from_numpy(ada[layer])
    table = W["dec.token_embd.weight"]

    def logits(x):
        return audio_llm_ref.last_logits(x, lw, dec, layers, W["dec.output_norm.weight"], table)

    prompt = [int(t) for t in case["prompt"]]
    P = len(prompt)
    x = table[prompt] + audio[:P]
    first = logits(x)
    out, tokens = first, []
    eos = kv["tokenizer.ggml.eos_token_id"]
    position = P
    while len(tokens) < case_kv["n_gen"]:
        t = int(torch.argmax(out))
        tokens.append(t)
        if t == eos or position >= n_audio:
            break
        x = torch.cat([x, (table[t] + audio[position])[None]], 0)
        position += 1
        out = logits(x)
    gguf_io.write(sys.argv[3], {
        "audio": audio.numpy().astype(np.float32),
        "ada": ada.astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
