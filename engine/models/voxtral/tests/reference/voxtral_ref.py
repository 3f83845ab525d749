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
those of the causal reference (engine/tests/reference/causal_lm_ref.py); the
encoder, decoder weights and greedy loop come from audio_llm_ref.
"""

import sys

import numpy as np
import torch

import audio_llm_ref
import gguf_io


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    W = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    k = lambda name: kv["stt.voxtral." + name]  # noqa: E731
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    frames = 2 * k("encoder.max_source_positions")
    down = k("projector.downsample_factor")
    audio = []
    for w in range(case_kv["windows"]):
        x = audio_llm_ref.whisper_window(W, mel[:, w * frames:(w + 1) * frames], k("encoder.n_heads"),
                                         k("encoder.n_layers"), "enc.ln_post")
        x = x.reshape(-1, x.shape[1] * down)
        audio.append(audio_llm_ref.gelu(x @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T)
    audio = torch.cat(audio, 0)

    dec = audio_llm_ref.decoder_params(kv, "stt.voxtral.decoder.")
    layers = k("decoder.n_layers")
    lw = audio_llm_ref.decoder_weights(W, layers)

    def logits(x):
        return audio_llm_ref.last_logits(x, lw, dec, layers, W["dec.output_norm.weight"], W["dec.output.weight"])

    prompt = [int(t) for t in case["prompt"]]
    table = W["dec.token_embd.weight"]
    x = table[prompt].clone()
    x[3:3 + audio.shape[0]] = audio
    first, tokens = audio_llm_ref.greedy(x, logits, table, case_kv["n_gen"], case_kv["eos"])
    gguf_io.write(sys.argv[3], {
        "audio": audio.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    })


if __name__ == "__main__":
    main()
