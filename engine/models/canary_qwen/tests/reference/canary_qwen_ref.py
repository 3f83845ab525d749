"""Independent PyTorch reference of the Canary-Qwen encoder, projector and
decoder, for the engine's canary_qwen tests.

Usage: canary_qwen_ref.py MODEL.gguf CASE.gguf OUT.gguf

MODEL is the tiny model the test wrote. CASE holds "mel" (the utterance's
log-mel features, ggml [n_frames, 128], band-major), "prompt" (I32 ids with
the audio placeholders after prefix_len ids) and the metadata prefix_len,
n_gen and eos. OUT receives "audio" (ggml [output_dim, T'], the projected
embeddings), "logits" (after the last prompt token), "tokens" (greedy, at
most n_gen, ending early at eos), and "bn_scale.N" and "bn_shift.N", block N's
batch norm folded in numpy's single precision.

The subsampling and the conformer blocks are the FastConformer encoder of the
conformer reference (engine/tests/reference/conformer_ref.py) with the batch
norm folded from the file's statistics; the relative positions run from T' - 1 down to
-(T' - 1). The decoder blocks are those of the causal reference
(engine/tests/reference/causal_lm_ref.py) with per-head query and key norms;
the output head is the token embedding. The decoder weights and greedy loop
come from audio_llm_ref.
"""

import os
import sys

import numpy as np
import torch

import audio_llm_ref
import gguf_io

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import conformer_ref  # noqa: E402


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    M = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    enc = conformer_ref.fast_conformer_encoder(M, kv, "stt.canary_qwen.", mel)
    audio = enc @ M["enc.proj.weight"].T + M["enc.proj.bias"]

    dec = audio_llm_ref.decoder_params(kv, "stt.canary_qwen.decoder.")
    layers = kv["stt.canary_qwen.decoder.n_layers"]
    lw = audio_llm_ref.decoder_weights(M, layers, qk_norm=True)
    table = M["dec.token_embd.weight"]

    def logits(x):
        return audio_llm_ref.last_logits(x, lw, dec, layers, M["dec.output_norm.weight"], table)

    prompt = [int(t) for t in case["prompt"]]
    prefix = case_kv["prefix_len"]
    x = table[prompt].clone()
    x[prefix:prefix + audio.shape[0]] = audio
    first, tokens = audio_llm_ref.greedy(x, logits, table, case_kv["n_gen"], case_kv["eos"])
    out = {
        "audio": audio.numpy().astype(np.float32),
        "logits": first.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32),
    }
    for i in range(kv["stt.canary_qwen.encoder.n_layers"]):
        p = f"enc.blocks.{i}.conv.bn."
        scale = arrays[p + "weight"] / np.sqrt(arrays[p + "running_var"] + np.float32(1e-5))
        out[f"bn_scale.{i}"] = scale.astype(np.float32)
        out[f"bn_shift.{i}"] = (arrays[p + "bias"] - arrays[p + "running_mean"] * scale).astype(np.float32)
    gguf_io.write(sys.argv[3], out)


if __name__ == "__main__":
    main()
