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

The subsampling and the conformer blocks are those of the FastConformer
reference (engine/tests/reference/conformer_ref.py) with the batch norm folded
from the file's statistics; the relative positions run from T' - 1 down to
-(T' - 1). The decoder blocks are those of the causal reference
(engine/tests/reference/causal_lm_ref.py) with per-head query and key norms;
the output head is the token embedding.
"""

import os
import sys

import numpy as np
import torch

import gguf_io

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "reference"))
import causal_lm_ref  # noqa: E402
import conformer_ref  # noqa: E402

torch.set_grad_enabled(False)

BLOCK_NAMES = {
    "ff1_norm_w": "norm_ff1.weight", "ff1_norm_b": "norm_ff1.bias",
    "ff1_linear1_w": "ff1.linear1.weight", "ff1_linear1_b": "ff1.linear1.bias",
    "ff1_linear2_w": "ff1.linear2.weight", "ff1_linear2_b": "ff1.linear2.bias",
    "attn_norm_w": "norm_attn.weight", "attn_norm_b": "norm_attn.bias",
    "q_w": "attn.linear_q.weight", "q_b": "attn.linear_q.bias",
    "k_w": "attn.linear_k.weight", "k_b": "attn.linear_k.bias",
    "v_w": "attn.linear_v.weight", "v_b": "attn.linear_v.bias",
    "out_w": "attn.linear_out.weight", "out_b": "attn.linear_out.bias",
    "pos_w": "attn.linear_pos.weight", "pos_bias_u": "attn.pos_bias_u", "pos_bias_v": "attn.pos_bias_v",
    "conv_norm_w": "norm_conv.weight", "conv_norm_b": "norm_conv.bias",
    "pw1_w": "conv.pointwise1.weight", "pw1_b": "conv.pointwise1.bias",
    "dw_w": "conv.depthwise.weight", "dw_b": "conv.depthwise.bias",
    "pw2_w": "conv.pointwise2.weight", "pw2_b": "conv.pointwise2.bias",
    "ff2_norm_w": "norm_ff2.weight", "ff2_norm_b": "norm_ff2.bias",
    "ff2_linear1_w": "ff2.linear1.weight", "ff2_linear1_b": "ff2.linear1.bias",
    "ff2_linear2_w": "ff2.linear2.weight", "ff2_linear2_b": "ff2.linear2.bias",
    "out_norm_w": "norm_out.weight", "out_norm_b": "norm_out.bias",
}


def encoder(kv, M, mel):
    g = lambda key: kv["stt.canary_qwen.encoder." + key]  # noqa: E731
    D = g("d_model")
    W = {"mel": mel.reshape(1, 1, mel.shape[0], mel.shape[1])}
    for i in (0, 2, 3, 5, 6):
        W[f"conv{i}_w"] = M[f"enc.pre_encode.conv.{i}.weight"]
        W[f"conv{i}_b"] = M[f"enc.pre_encode.conv.{i}.bias"]
    W["out_w"], W["out_b"] = M["enc.pre_encode.out.weight"], M["enc.pre_encode.out.bias"]
    x = conformer_ref.pre_encode(W, {"causal": 0}, {})
    T = x.shape[1]
    pos = conformer_ref.sinusoid_rows(list(range(T - 1, -T, -1)), D)
    bkv = {
        "d_model": D, "n_heads": g("n_heads"), "conv_kernel": g("conv_kernel"),
        "att_context_left": -1, "att_context_right": -1, "att_mask_mode": 0,
        "conv_pad_left": -1, "conv_pad_right": -1, "conv_norm": 0,
    }
    for layer in range(g("n_layers")):
        p = f"enc.blocks.{layer}."
        LW = {key: M[p + name] for key, name in BLOCK_NAMES.items()}
        LW["pos_bias_u"] = LW["pos_bias_u"].reshape(g("n_heads"), -1)
        LW["pos_bias_v"] = LW["pos_bias_v"].reshape(g("n_heads"), -1)
        scale = M[p + "conv.bn.weight"] / torch.sqrt(M[p + "conv.bn.running_var"] + 1e-5)
        LW["bn_scale"] = scale
        LW["bn_shift"] = M[p + "conv.bn.bias"] - M[p + "conv.bn.running_mean"] * scale
        x = conformer_ref.block(LW, bkv, x, pos, {})
    return x[0] @ M["enc.proj.weight"].T + M["enc.proj.bias"]


def main():
    kv, arrays = gguf_io.read(sys.argv[1])
    M = {k: torch.from_numpy(v.astype(np.float64)) for k, v in arrays.items()}
    case_kv, case = gguf_io.read(sys.argv[2])
    mel = torch.from_numpy(case["mel"].astype(np.float64))
    audio = encoder(kv, M, mel)

    d = lambda key: kv["stt.canary_qwen.decoder." + key]  # noqa: E731
    dec = {
        "n_head": d("n_heads"), "n_head_kv": d("n_kv_heads"), "head_dim": d("head_dim"),
        "rms_eps": d("rms_norm_eps"), "rope_base": d("rope_theta"),
    }
    lw = {}
    for i in range(d("n_layers")):
        p, q = f"dec.blocks.{i}.", f"l{i}."
        lw[q + "attn_norm"] = M[p + "norm_attn.weight"]
        lw[q + "ffn_norm"] = M[p + "norm_ffn.weight"]
        for a, b in (("wq", "q"), ("wk", "k"), ("wv", "v"), ("wo", "o"), ("q_norm", "q_norm"), ("k_norm", "k_norm")):
            lw[q + a] = M[p + f"attn.{b}.weight"]
        lw[q + "gate_up"] = torch.cat([M[p + "ffn.gate.weight"], M[p + "ffn.up.weight"]], dim=0)
        lw[q + "down"] = M[p + "ffn.down.weight"]
    table = M["dec.token_embd.weight"]

    def logits(x):
        for i in range(d("n_layers")):
            x = causal_lm_ref.layer(x, lw, i, dec)
        return causal_lm_ref.rms_norm(x[-1], M["dec.output_norm.weight"], dec["rms_eps"]) @ table.T

    prompt = [int(t) for t in case["prompt"]]
    prefix = case_kv["prefix_len"]
    x = table[prompt].clone()
    x[prefix:prefix + audio.shape[0]] = audio
    first = logits(x)
    out, tokens = first, []
    for _ in range(case_kv["n_gen"]):
        t = int(torch.argmax(out))
        tokens.append(t)
        if t == case_kv["eos"]:
            break
        x = torch.cat([x, table[t][None]], 0)
        out = logits(x)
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
