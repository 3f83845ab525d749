"""Independent PyTorch reference of the FastConformer blocks, the Shaw
block attention and the whole Parakeet encoder, for the engine's tests.

Usage: conformer_ref.py CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

Each case file holds the weights and inputs under their field names and the
options as metadata ("case" names the function). The mathematics is written
from the model definition in float64 with explicit index arithmetic; it shares
no code with the engine's graphs.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

import gguf_io

torch.set_grad_enabled(False)


def t(tensors, name):
    a = tensors.get(name)
    return None if a is None else torch.from_numpy(a.astype(np.float64))


def act(a, rank=3):
    """GGUF drops trailing extents of 1: restore the leading numpy axes."""
    return a.reshape((1,) * (rank - a.dim()) + tuple(a.shape)) if a.dim() < rank else a


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    y = (x - mean) / torch.sqrt(var + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y


def linear(x, w, b):
    y = x @ w.reshape(w.shape[0], -1).T
    return y + b if b is not None else y


def ffn(x, W, p):
    h = layer_norm(x, W[p + "norm_w"], W[p + "norm_b"])
    h = linear(h, W[p + "linear1_w"], W[p + "linear1_b"])
    h = h * torch.sigmoid(h)
    h = linear(h, W[p + "linear2_w"], W[p + "linear2_b"])
    return x + 0.5 * h


def rel_pos_mhsa(W, kv, x, pos, q_src, k, v):
    """x (B, T_x, d); q_src (B, T_q, d); k, v (B, T_kv, d) or None."""
    d, H = kv["d_model"], kv["n_heads"]
    D = d // H
    q = linear(q_src, W["q_w"], W["q_b"])
    if k is None:
        k = linear(x, W["k_w"], W["k_b"])
        v = linear(x, W["v_w"], W["v_b"])
    p = W["pos_proj"] if "pos_proj" in W else pos @ W["pos_w"].T
    B, Tq, Tkv, L = q.shape[0], q.shape[1], k.shape[1], p.shape[0]
    q = q.reshape(B, Tq, H, D)
    qu = q + W["pos_bias_u"]
    qv = q + W["pos_bias_v"]
    kh = k.reshape(B, Tkv, H, D)
    vh = v.reshape(B, Tkv, H, D)
    ph = p.reshape(L, H, D)
    ac = torch.einsum("bihd,bjhd->bhij", qu, kh)
    table = torch.einsum("bihd,khd->bhik", qv, ph)  # row k of the positional table
    left, right = kv["att_context_left"], kv["att_context_right"]
    if kv["att_mask_mode"] != 1 and left >= 0 and right >= 0:
        # Positional row k stands for distance left - k; outside the window -inf.
        full = torch.full((B, H, Tq, 2 * Tq - 1), -math.inf, dtype=table.dtype)
        for kf in range(2 * Tq - 1):
            k_row = kf - (Tq - 1 - left)
            if 0 <= k_row < L:
                full[..., kf] = table[..., k_row]
        table = full
    # Query i and key j read positional row Tq - 1 - i + j.
    bd = torch.empty(B, H, Tq, Tkv, dtype=table.dtype)
    for i in range(Tq):
        for j in range(Tkv):
            bd[:, :, i, j] = table[:, :, i, Tq - 1 - i + j]
    if kv["att_mask_mode"] == 1 and "att_mask" in W:
        bd = bd + W["att_mask"].reshape(-1, 1, Tq, Tkv)
    if "att_bias" in W:
        bd = bd + W["att_bias"].reshape(-1, 1, Tq, Tkv)
    scores = (ac + bd) / math.sqrt(D)
    # A query that may see no key at all (a padded frame) attends to nothing.
    attn = torch.nan_to_num(torch.softmax(scores, dim=-1), nan=0.0)
    o = torch.einsum("bhij,bjhd->bihd", attn, vh).reshape(B, Tq, d)
    return linear(o, W["out_w"], W["out_b"])


def conv_module(W, kv, x, outputs):
    B, T, d = x.shape
    K = kv["conv_kernel"]
    y = linear(x, W["pw1_w"], W["pw1_b"])
    g = y[..., :d] * torch.sigmoid(y[..., d:])
    if "conv_time_mask" in W:
        g = g * W["conv_time_mask"].reshape(B, T, 1)
    left, right = kv["conv_pad_left"], kv["conv_pad_right"]
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    g = g.transpose(1, 2)  # (B, d, T)
    if left != right:
        if "conv_cache" in W:
            if left > 0:
                g = torch.cat([W["conv_cache"], g], dim=2)
            outputs["conv_cache_dst"] = g[:, :, g.shape[2] - left:]
        elif left > 0:
            g = F.pad(g, (left, 0))
        if right > 0:
            g = F.pad(g, (0, right))
        pad = 0
    else:
        pad = left
    y = F.conv1d(g, W["dw_w"], W.get("dw_b"), padding=pad, groups=d)  # (B, d, T)
    y = y.transpose(1, 2)
    if kv["conv_norm"] == 1:
        y = layer_norm(y, W["conv_ln_w"], W["conv_ln_b"])
    else:
        y = y * W["bn_scale"] + W["bn_shift"]
    y = y * torch.sigmoid(y)
    return linear(y, W["pw2_w"], W["pw2_b"])


def block(W, kv, x, pos, outputs):
    x = ffn(x, W, "ff1_")
    h = layer_norm(x, W["attn_norm_w"], W["attn_norm_b"])
    if "x_cache" not in W:
        a = rel_pos_mhsa(W, kv, h, pos, h, None, None)
    elif "k_cache" not in W:
        xc = torch.cat([W["x_cache"], h], dim=1)
        outputs["x_cache_dst"] = xc[:, xc.shape[1] - W["x_cache"].shape[1]:]
        a = rel_pos_mhsa(W, kv, xc, pos, h, None, None)
    else:
        k = torch.cat([W["k_cache"], linear(h, W["k_w"], W["k_b"])], dim=1)
        v = torch.cat([W["v_cache"], linear(h, W["v_w"], W["v_b"])], dim=1)
        s = W["k_cache"].shape[1]
        outputs["k_cache_dst"] = k[:, k.shape[1] - s:]
        outputs["v_cache_dst"] = v[:, v.shape[1] - s:]
        a = rel_pos_mhsa(W, kv, h, pos, h, k, v)
    x = x + a
    outputs["after_attn"] = x
    x = x + conv_module(W, kv, layer_norm(x, W["conv_norm_w"], W["conv_norm_b"]), outputs)
    x = ffn(x, W, "ff2_")
    return layer_norm(x, W["out_norm_w"], W["out_norm_b"])


def pre_encode(W, kv, outputs):
    mel = W["mel"]  # (B, 1, n_mels, T)
    x = mel.transpose(-1, -2)  # image (B, 1, H=T, W=n_mels)
    causal = kv["causal"] == 1
    c = 0 if causal else 1

    def pad(z):
        return F.pad(z, (2, 1, 2, 1)) if causal else z

    C = W["conv0_w"].shape[0]
    y = torch.relu(F.conv2d(pad(x), W["conv0_w"], W.get("conv0_b"), stride=2, padding=c))
    if "mask_s1" in W:
        y = y * W["mask_s1"].reshape(y.shape[0], 1, y.shape[2], 1)
    for dw, pw, m in (("conv2", "conv3", "mask_s2"), ("conv5", "conv6", "mask_s3")):
        y = F.conv2d(pad(y), W[dw + "_w"], W.get(dw + "_b"), stride=2, padding=c, groups=C)
        y = torch.relu(F.conv2d(y, W[pw + "_w"], W.get(pw + "_b")))
        if m in W:
            y = y * W[m].reshape(y.shape[0], 1, y.shape[2], 1)
    B, C, T2, F2 = y.shape
    y = y.permute(0, 2, 1, 3).reshape(B, T2, C * F2)
    return linear(y, W["out_w"], W.get("out_b"))


def shaw(W, kv):
    x = W["x"]
    B, T_enc, d = x.shape
    H, D, S, n_blocks = kv["n_heads"], kv["d_head"], kv["block"], kv["n_blocks"]
    h = layer_norm(x, W["norm_w"], W["norm_b"], eps=kv["eps"])
    T_pad = S * n_blocks
    h = torch.cat([h, torch.zeros(B, T_pad - T_enc, d, dtype=h.dtype)], dim=1)
    hd = H * D
    q = h @ W["q_w"].T
    kvp = h @ W["kv_w"].T
    k, v = kvp[..., :hd], kvp[..., hd:]
    shape = (B, n_blocks, S, H, D)
    q, k, v = q.reshape(shape), k.reshape(shape), v.reshape(shape)
    idx = W["rel_idx"].long().reshape(S, S)  # [query, key]
    R = W["rel_emb"][idx]  # (S_q, S_k, D)
    content = torch.einsum("bnihd,bnjhd->bnhij", q, k)
    position = torch.einsum("bnihd,ijd->bnhij", q, R)
    mask = W["block_mask"].reshape(B, n_blocks, 1, S, S)  # block n of batch b at n + n_blocks*b
    attn = torch.softmax((content + position) / math.sqrt(D) + mask, dim=-1)
    o = torch.einsum("bnhij,bnjhd->bnihd", attn, v).reshape(B, T_pad, hd)[:, :T_enc]
    return o @ W["out_w"].T + W["out_b"]


def sinusoid_rows(positions, d):
    """Row i: sin and cos of positions[i] at the even and odd columns."""
    pe = torch.zeros(len(positions), d, dtype=torch.float64)
    pos = torch.tensor(positions, dtype=torch.float64).unsqueeze(1)
    div = torch.exp(torch.arange(0, d - d % 2, 2, dtype=torch.float64) * -(math.log(10000.0) / d))
    pe[:, 0:d - d % 2:2] = torch.sin(pos * div)
    pe[:, 1:d - d % 2:2] = torch.cos(pos * div)
    return pe


def chunked_attention_mask(T, left, right):
    """0 where query i may see key j (its chunk and left_chunks before), else -inf."""
    chunk = right + 1
    left_chunks = left // chunk if right >= 0 else 0
    mask = torch.full((T, T), -math.inf, dtype=torch.float64)
    for i in range(T):
        c = i // chunk if right >= 0 else 0
        lo = max(c - left_chunks, 0) * chunk
        hi = (c + 1) * chunk if right >= 0 else T
        mask[i, lo:min(hi, T)] = 0.0
    return mask


def chunked_rc_mask(T, left, chunk, right, n_valid):
    """Buffered windows: query i (a valid frame) sees the valid keys from L
    before its chunk to R after it, chunks of C counted from frame 0."""
    mask = torch.full((T, T), -math.inf, dtype=torch.float64)
    for i in range(min(T, n_valid)):
        start = (i // chunk) * chunk
        for j in range(min(T, n_valid)):
            if start - left <= j < start + chunk + right:
                mask[i, j] = 0.0
    return mask


def parakeet_encoder(kv, case_arrays):
    """The whole encoder of a Parakeet model file over one utterance's mel."""
    mkv, mt = gguf_io.read(kv["model"])
    M = {name: torch.from_numpy(a.astype(np.float64)) for name, a in mt.items()}
    g = lambda key, default=None: mkv.get("stt.parakeet.encoder." + key, default)
    D, H, K = g("d_model"), g("n_heads"), g("conv_kernel")
    style = g("att_context_style", "regular")
    left, right = g("att_context_left", -1), g("att_context_right", -1)
    chunked = style == "chunked_limited"
    # A buffered-streaming window: rc_left, rc_chunk, rc_right in encoder
    # frames and rc_valid, the frames of real audio.
    rc = kv.get("rc_chunk", 0) > 0

    pe = "enc.pre_encode."
    W = {"mel": torch.from_numpy(case_arrays["mel"].astype(np.float64)).reshape(1, 1, -1, case_arrays["mel"].shape[-1])}
    for i in (0, 2, 3, 5, 6):
        W[f"conv{i}_w"] = M[pe + f"conv.{i}.weight"]
        W[f"conv{i}_b"] = M[pe + f"conv.{i}.bias"]
    W["out_w"], W["out_b"] = M[pe + "out.weight"], M[pe + "out.bias"]
    x = pre_encode(W, {"causal": 1 if chunked else 0}, {})
    if g("xscaling", False):
        x = x * math.sqrt(D)

    for prefix in ("enc.spk_kernel.0.", "enc.bg_spk_kernel.0."):
        if prefix + "0.weight" not in M:
            continue
        w0, b0, w3, b3 = (M[prefix + s] for s in ("0.weight", "0.bias", "3.weight", "3.bias"))
        if prefix.startswith("enc.spk"):
            x = x + linear(torch.relu(linear(x, w0, b0)), w3, b3)
        else:  # no background activity: only the biases reach the output
            x = x + linear(torch.relu(b0), w3, b3)

    T = x.shape[1]
    if not chunked and not rc and left >= 0 and right >= 0:
        pos = sinusoid_rows(list(range(left, -right - 1, -1)), D)
    else:
        pos = sinusoid_rows(list(range(T - 1, -T, -1)), D)
    bkv = {
        "d_model": D, "n_heads": H, "conv_kernel": K,
        "att_context_left": left, "att_context_right": right,
        "att_mask_mode": 1 if chunked or rc else 0,
        "conv_pad_left": g("conv_context_left", -1), "conv_pad_right": g("conv_context_right", -1),
        "conv_norm": 1 if g("conv_norm_type", "batch_norm") == "layer_norm" else 0,
    }
    names = {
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
    for layer in range(g("n_layers")):
        p = f"enc.blocks.{layer}."
        LW = {key: M.get(p + name) for key, name in names.items()}
        gamma, beta = M[p + "conv.bn.weight"], M[p + "conv.bn.bias"]
        if bkv["conv_norm"] == 1:
            LW["conv_ln_w"], LW["conv_ln_b"] = gamma, beta
        else:
            inv = 1.0 / torch.sqrt(M[p + "conv.bn.running_var"] + 1e-5)
            LW["bn_scale"] = gamma * inv
            LW["bn_shift"] = beta - M[p + "conv.bn.running_mean"] * gamma * inv
        if chunked:
            LW["att_mask"] = chunked_attention_mask(T, left, right)
        if rc:
            n_valid = kv["rc_valid"]
            LW["att_mask"] = chunked_rc_mask(T, kv["rc_left"], kv["rc_chunk"], kv["rc_right"], n_valid)
            LW["conv_time_mask"] = (torch.arange(T) < n_valid).to(torch.float64)
        LW = {k: v for k, v in LW.items() if v is not None or k.endswith("_b")}
        x = block(LW, bkv, x, pos, {})
    outputs = {"final": x[0]}
    n_prompts = mkv.get("stt.parakeet.prompt.num_prompts", 0)
    if n_prompts > 0:
        one_hot = torch.zeros(1, T, n_prompts, dtype=torch.float64)
        one_hot[..., kv["prompt_id"]] = 1.0
        h = torch.cat([x, one_hot], dim=-1)
        h = torch.relu(linear(h, M["prompt.mlp.0.weight"], M["prompt.mlp.0.bias"]))
        x = linear(h, M["prompt.mlp.2.weight"], M["prompt.mlp.2.bias"])
    outputs["out"] = x[0]
    return outputs


def run(case_path, out_path):
    kv, arrays = gguf_io.read(case_path)
    if kv["case"] == "parakeet_encoder":
        outputs = parakeet_encoder(kv, arrays)
        gguf_io.write(out_path, {k: v.numpy().astype(np.float32) for k, v in outputs.items()})
        return
    if kv["case"] == "encdec_prompt":
        outputs = encdec_prompt(kv, arrays)
        gguf_io.write(out_path, {k: v.numpy().astype(np.float32) for k, v in outputs.items()})
        return
    W = {name: t(arrays, name) for name in arrays}
    for name in ("x", "x_cache", "k_cache", "v_cache", "conv_cache"):
        if name in W:
            W[name] = act(W[name])
    for name in ("pos", "pos_proj"):
        if name in W:
            W[name] = act(W[name], 2)
    if "mel" in W:
        W["mel"] = act(W["mel"], 4)
    outputs = {}
    case = kv["case"]
    if case == "block":
        outputs["out"] = block(W, kv, W["x"], W["pos"], outputs)
    elif case == "conv_module":
        outputs["out"] = conv_module(W, kv, W["x"], outputs)
    elif case == "pre_encode":
        outputs["out"] = pre_encode(W, kv, outputs)
    elif case == "shaw":
        outputs["out"] = shaw(W, kv)
    else:
        raise ValueError(f"unknown case {case}")
    gguf_io.write(out_path, {k: v.numpy().astype(np.float32) for k, v in outputs.items()})


CONFORMER_NAMES = {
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


def fast_conformer_encoder(M, mkv, prefix, mel):
    """Subsampling and blocks of a FastConformer with batch norm in its
    convolution module and whole-sequence relative attention; mel (n_mels, T)."""
    g = lambda key: mkv[prefix + "encoder." + key]
    D, H, K = g("d_model"), g("n_heads"), g("conv_kernel")
    pe = "enc.pre_encode."
    W = {"mel": mel.reshape(1, 1, mel.shape[0], mel.shape[1])}
    for i in (0, 2, 3, 5, 6):
        W[f"conv{i}_w"] = M[pe + f"conv.{i}.weight"]
        W[f"conv{i}_b"] = M[pe + f"conv.{i}.bias"]
    W["out_w"], W["out_b"] = M[pe + "out.weight"], M[pe + "out.bias"]
    x = pre_encode(W, {"causal": 0}, {})
    T = x.shape[1]
    pos = sinusoid_rows(list(range(T - 1, -T, -1)), D)
    bkv = {
        "d_model": D, "n_heads": H, "conv_kernel": K, "att_context_left": -1, "att_context_right": -1,
        "att_mask_mode": 0, "conv_pad_left": -1, "conv_pad_right": -1, "conv_norm": 0,
    }
    for layer in range(g("n_layers")):
        p = f"enc.blocks.{layer}."
        LW = {key: M.get(p + name) for key, name in CONFORMER_NAMES.items()}
        inv = 1.0 / torch.sqrt(M[p + "conv.bn.running_var"] + 1e-5)
        LW["bn_scale"] = M[p + "conv.bn.weight"] * inv
        LW["bn_shift"] = M[p + "conv.bn.bias"] - M[p + "conv.bn.running_mean"] * M[p + "conv.bn.weight"] * inv
        x = block(LW, bkv, x, pos, {})
    return x[0]


def heads_attention(q, k, v, H, mask=None):
    """q (W, D), k and v (L, D) -> (W, D); mask (W, L) additive or None."""
    Wq, D = q.shape
    hd = D // H
    qh = q.reshape(Wq, H, hd).transpose(0, 1)
    kh = k.reshape(-1, H, hd).transpose(0, 1)
    vh = v.reshape(-1, H, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(Wq, D)


def encdec_prompt(kv, arrays):
    """Encoder, projection and the prompt's log-probabilities of a canary or
    cohere model file: the pre-norm decoder with learned positions, causal
    self attention and cross attention over the encoder output."""
    mkv, mt = gguf_io.read(kv["model"])
    M = {name: torch.from_numpy(a.astype(np.float64)) for name, a in mt.items()}
    cohere = mkv["general.architecture"] == "cohere_asr"
    prefix = "stt.cohere." if cohere else "stt.canary."
    mel = torch.from_numpy(arrays["mel"].astype(np.float64))
    enc = fast_conformer_encoder(M, mkv, prefix, mel)
    proj = "enc_dec_proj" if cohere else "enc.proj"
    if proj + ".weight" in M:
        enc = linear(enc, M[proj + ".weight"], M[proj + ".bias"])

    ids = torch.from_numpy(arrays["prompt"].astype(np.int64)).reshape(-1)
    Wn = ids.shape[0]
    H = mkv[prefix + "decoder.n_heads"]
    relu = mkv[prefix + "decoder.activation"] == "relu"
    x = M["dec.embed.token.weight"][ids] + M["dec.embed.pos_enc"][torch.arange(Wn)]
    x = layer_norm(x, M["dec.embed.norm.weight"], M["dec.embed.norm.bias"])
    causal = torch.triu(torch.full((Wn, Wn), -math.inf, dtype=torch.float64), diagonal=1)
    n = mkv[prefix + "decoder.n_layers"]
    if cohere:
        names = ("dec.blocks.%d.", "norm_self", "self_attn.out", "norm_cross", "cross_attn.out", "norm_ff",
                 "ff.dense_in", "ff.dense_out")
    else:
        names = ("dec.layer.%d.", "norm1", "self_attn.o", "norm2", "cross_attn.o", "norm3", "ffn.up", "ffn.down")
    for layer in range(n):
        p = names[0] % layer
        L = lambda s: (M[p + s + ".weight"], M[p + s + ".bias"])
        h = layer_norm(x, *L(names[1]))
        a = heads_attention(linear(h, *L("self_attn.q")), linear(h, *L("self_attn.k")),
                            linear(h, *L("self_attn.v")), H, causal)
        x = x + linear(a, *L(names[2]))
        h = layer_norm(x, *L(names[3]))
        a = heads_attention(linear(h, *L("cross_attn.q")), linear(enc, *L("cross_attn.k")),
                            linear(enc, *L("cross_attn.v")), H)
        x = x + linear(a, *L(names[4]))
        h = linear(layer_norm(x, *L(names[5])), *L(names[6]))
        h = torch.relu(h) if relu else h * torch.sigmoid(h)
        x = x + linear(h, *L(names[7]))
    final = "dec.final_norm" if cohere else "dec.norm"
    y = layer_norm(x, M[final + ".weight"], M[final + ".bias"])
    if cohere:
        logits = y @ M["dec.embed.token.weight"].T + M["head.bias"]
    else:
        logits = linear(y, M["dec.head.weight"], M["dec.head.bias"])
    return {"enc": enc, "logits": torch.log_softmax(logits, dim=-1)}


def main(argv):
    for i in range(1, len(argv), 2):
        run(argv[i], argv[i + 1])


if __name__ == "__main__":
    main(sys.argv)
