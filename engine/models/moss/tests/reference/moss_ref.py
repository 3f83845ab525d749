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
head is the token embedding. The encoder window, decoder weights and greedy
loop come from audio_llm_ref.
"""

import sys

import numpy as np
import torch
import torch.nn.functional as F

import audio_llm_ref
import gguf_io


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    k = lambda name: kv["stt.moss." + name]  # noqa: E731
    windows = case_kv["windows"]
    mel = torch.from_numpy(case["mel"].astype(np.float64)).reshape(windows, k("encoder.num_mel_bins"), -1)
    merge = k("audio_merge_size")
    kept = []
    for w in range(windows):
        x = audio_llm_ref.whisper_window(W, mel[w], k("encoder.n_heads"), k("encoder.n_layers"), "enc.final_norm")
        kept.append(x[: int(case["keep"][w]) * merge])
    x = torch.cat(kept, 0)
    x = x.reshape(-1, x.shape[1] * merge)
    eps = k("decoder.rms_norm_eps")
    y = F.silu(x @ W["adaptor.fc1.weight"].T + W["adaptor.fc1.bias"]) @ W["adaptor.fc2.weight"].T \
        + W["adaptor.fc2.bias"]
    audio = audio_llm_ref.layer_norm(y, W["adaptor.norm_out.weight"], W["adaptor.norm_out.bias"], eps)

    dec = audio_llm_ref.decoder_params(kv, "stt.moss.decoder.")
    layers = k("decoder.n_layers")
    lw = audio_llm_ref.decoder_weights(W, layers, qk_norm=True)
    table = W["dec.token_embd.weight"]

    def logits(x):
        return audio_llm_ref.last_logits(x, lw, dec, layers, W["dec.output_norm.weight"], table)

    prompt = [int(t) for t in case["prompt"]]
    x = table[prompt].clone()
    for i, p in enumerate(case["audio_pos"]):
        x[int(p)] = audio[i]
    first, tokens = audio_llm_ref.greedy(x, logits, table, case_kv["n_gen"], case_kv["eos"])
    gguf_io.write(sys.argv[3], {
        "audio": audio.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
