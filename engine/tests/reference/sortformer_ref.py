"""Independent reference of the Sortformer diariser for the engine's tests:
the whole network over one utterance's features in float64 PyTorch, and the
streaming state update with speaker-cache compression in float32 numpy.

Usage: sortformer_ref.py CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

"case" in the case file's metadata is "network" (a model file and its mel
features) or "streaming" (a configuration and random chunks).
"""

import math
import sys

import numpy as np
import torch

import gguf_io
from conformer_ref import CONFORMER_NAMES, block, layer_norm, linear, pre_encode, sinusoid_rows

torch.set_grad_enabled(False)


def transformer_block(x, M, p, heads):
    """Post-LN block over x (f, H)."""
    f, H = x.shape
    d = H // heads
    q = linear(x, M[p + "attn.q.weight"], M[p + "attn.q.bias"]).reshape(f, heads, d).transpose(0, 1)
    k = linear(x, M[p + "attn.k.weight"], M[p + "attn.k.bias"]).reshape(f, heads, d).transpose(0, 1)
    v = linear(x, M[p + "attn.v.weight"], M[p + "attn.v.bias"]).reshape(f, heads, d).transpose(0, 1)
    w = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d), dim=-1)
    ctx = (w @ v).transpose(0, 1).reshape(f, H)
    a = layer_norm(linear(ctx, M[p + "attn.out.weight"], M[p + "attn.out.bias"]) + x,
                   M[p + "norm_1.weight"], M[p + "norm_1.bias"])
    m = linear(torch.relu(linear(a, M[p + "ff.in.weight"], M[p + "ff.in.bias"])),
               M[p + "ff.out.weight"], M[p + "ff.out.bias"])
    return layer_norm(m + a, M[p + "norm_2.weight"], M[p + "norm_2.bias"])


def network(kv, arrays):
    mkv, mt = gguf_io.read(kv["model"])
    prefix = kv.get("prefix", "")
    M = {name[len(prefix):]: torch.from_numpy(a.astype(np.float64))
         for name, a in mt.items() if name.startswith(prefix)}
    g = lambda key: mkv["stt.sortformer." + key]
    D, H, K = g("encoder.d_model"), g("encoder.n_heads"), g("encoder.conv_kernel")
    mel = torch.from_numpy(arrays["mel"].astype(np.float64))  # (n_mels, T)
    W = {"mel": mel.reshape(1, 1, mel.shape[0], mel.shape[1])}
    pe = "enc.pre_encode."
    for i in (0, 2, 3, 5, 6):
        W[f"conv{i}_w"] = M[pe + f"conv.{i}.weight"]
        W[f"conv{i}_b"] = M[pe + f"conv.{i}.bias"]
    W["out_w"], W["out_b"] = M[pe + "out.weight"], M[pe + "out.bias"]
    x = pre_encode(W, {"causal": 0}, {}) * math.sqrt(D)
    f = x.shape[1]
    pos = sinusoid_rows(list(range(f - 1, -f, -1)), D)
    bkv = {"d_model": D, "n_heads": H, "conv_kernel": K, "att_context_left": -1, "att_context_right": -1,
           "att_mask_mode": 0, "conv_pad_left": -1, "conv_pad_right": -1, "conv_norm": 0}
    for layer in range(g("encoder.n_layers")):
        p = f"enc.blocks.{layer}."
        LW = {key: M.get(p + name) for key, name in CONFORMER_NAMES.items()}
        inv = 1.0 / torch.sqrt(M[p + "conv.bn.running_var"] + 1e-5)
        LW["bn_scale"] = M[p + "conv.bn.weight"] * inv
        LW["bn_shift"] = M[p + "conv.bn.bias"] - M[p + "conv.bn.running_mean"] * M[p + "conv.bn.weight"] * inv
        x = block(LW, bkv, x, pos, {})
    h = linear(x[0], M["diar.encoder_proj.weight"], M["diar.encoder_proj.bias"])
    for layer in range(g("transformer.n_layers")):
        h = transformer_block(h, M, f"tf.blocks.{layer}.", g("transformer.n_heads"))
    h = torch.relu(h)
    h = torch.relu(linear(h, M["diar.fc1.weight"], M["diar.fc1.bias"]))
    h = linear(h, M["diar.single_spk_head.weight"], M["diar.single_spk_head.bias"])
    return {"probs": torch.sigmoid(h).numpy().astype(np.float32)}


LN2 = np.float32(0.6931472)


def boost_topk(scores, k, scale):
    n, S = scores.shape
    if k <= 0:
        return
    for s in range(S):
        order = np.argsort(-scores[:, s], kind="stable")[:min(k, n)]
        col = scores[order, s]
        scores[order, s] = np.where(np.isneginf(col), col, col + np.float32(scale) * LN2)


def compress(st, cfg, S):
    n, K, Z = st["cache_len"], cfg["spkcache_len"], cfg["sil_frames"]
    P = st["cache_preds"].reshape(n, S)
    budget = np.float32(K // S - Z)
    strong = int(math.floor(np.float32(0.75) * budget))
    weak = int(math.floor(np.float32(1.5) * budget))
    min_pos = int(math.floor(np.float32(0.5) * budget))
    th = np.float32(0.25)
    with np.errstate(divide="ignore"):
        others = np.zeros(n, dtype=np.float32)
        for j in range(S):
            others = others + np.log(np.maximum(np.float32(1) - P[:, j], th))
        scores = np.log(np.maximum(P, th)) - np.log(np.maximum(np.float32(1) - P, th))
        scores = scores + others[:, None] + LN2
    scores = scores.astype(np.float32)
    scores[P <= 0.5] = -np.inf
    for s in range(S):
        if np.sum(scores[:, s] > 0) >= min_pos:
            scores[(P[:, s] > 0.5) & (scores[:, s] <= 0), s] = -np.inf
    if K < n:
        tail = scores[K:]
        scores[K:] = np.where(np.isneginf(tail), tail, tail + np.float32(0.05))
    boost_topk(scores, strong, 2)
    boost_topk(scores, weak, 1)
    scores = np.concatenate([scores, np.full((Z, S), np.inf, dtype=np.float32)])
    flat = scores.T.reshape(-1)  # speaker-major
    order = np.argsort(-flat, kind="stable")[:min(K, flat.size)]
    chosen = sorted(int(i) for i in order if not np.isneginf(flat[i]))
    D = st["mean_sil"].size
    emb = np.zeros((K, D), dtype=np.float32)
    preds = np.zeros((K, S), dtype=np.float32)
    cache = st["cache"].reshape(n, D)
    for place in range(K):
        frame = chosen[place] % (n + Z) if place < len(chosen) else n
        if frame >= n:
            emb[place] = st["mean_sil"]
        else:
            emb[place] = cache[frame]
            preds[place] = P[frame]
    st["cache"], st["cache_preds"], st["cache_len"] = emb.reshape(-1), preds.reshape(-1), K
    st["compressions"] += 1


def streaming(kv, arrays):
    S, D = kv["speakers"], kv["d_model"]
    cfg = {"fifo_len": kv["fifo_len"], "spkcache_len": kv["spkcache_len"], "period": kv["update_period"],
           "sil_frames": 3}
    st = {"cache": np.zeros(0, np.float32), "cache_preds": np.zeros(0, np.float32), "cache_len": 0,
          "valid": False, "fifo": np.zeros(0, np.float32), "fifo_preds": np.zeros(0, np.float32),
          "fifo_len": 0, "mean_sil": np.zeros(D, np.float32), "n_sil": 0,
          "output": np.zeros(0, np.float32), "compressions": 0}
    for step in range(kv["steps"]):
        emb = arrays[f"emb.{step}"].reshape(-1, D)
        T = emb.shape[0]
        lc, rc = kv[f"lc.{step}"], kv[f"rc.{step}"]
        c, q = st["cache_len"], st["fifo_len"]
        p = arrays[f"probs.{step}"].reshape(-1, S)[:c + q + T]
        st["fifo_preds"] = p[c:c + q].reshape(-1)
        L = T - lc - rc
        st["fifo"] = np.concatenate([st["fifo"], emb[lc:lc + L].reshape(-1)])
        own = p[c + q + lc:c + q + lc + L]
        st["fifo_preds"] = np.concatenate([st["fifo_preds"], own.reshape(-1)])
        q2 = q + L
        if q2 > cfg["fifo_len"]:
            pop = min(max(cfg["period"], q2 - cfg["fifo_len"]), q2)
            fifo = st["fifo"].reshape(-1, D)
            fp = st["fifo_preds"].reshape(-1, S)
            silent = fp[:pop].sum(axis=1, dtype=np.float32) < np.float32(0.2)
            k = int(silent.sum())
            if k > 0:
                total = fifo[:pop][silent].astype(np.float64).sum(axis=0)
                st["mean_sil"] = ((total + st["mean_sil"].astype(np.float64) * st["n_sil"])
                                  / max(1, st["n_sil"] + k)).astype(np.float32)
                st["n_sil"] += k
            popped_e, popped_p = fifo[:pop], fp[:pop]
            st["fifo"], st["fifo_preds"] = fifo[pop:].reshape(-1), fp[pop:].reshape(-1)
            q2 -= pop
            st["cache"] = np.concatenate([st["cache"], popped_e.reshape(-1)])
            if st["valid"]:
                st["cache_preds"] = np.concatenate([st["cache_preds"], popped_p.reshape(-1)])
            st["cache_len"] = c + pop
            if st["cache_len"] > cfg["spkcache_len"]:
                if not st["valid"]:
                    st["cache_preds"] = np.concatenate([p[:c].reshape(-1), popped_p.reshape(-1)])
                    st["valid"] = True
                compress(st, cfg, S)
        st["fifo_len"] = q2
        st["output"] = np.concatenate([st["output"], own.reshape(-1)])
    out = {name: st[name].astype(np.float32) for name in ("cache", "cache_preds", "fifo", "fifo_preds",
                                                          "mean_sil", "output")}
    out["counts"] = np.array([st["cache_len"], st["fifo_len"], st["compressions"], int(st["valid"])],
                             dtype=np.float32)
    return {k: (v if v.size else np.zeros(1, np.float32)) for k, v in out.items()}


def main(argv):
    for i in range(1, len(argv), 2):
        kv, arrays = gguf_io.read(argv[i])
        outputs = network(kv, arrays) if kv["case"] == "network" else streaming(kv, arrays)
        gguf_io.write(argv[i + 1], outputs)


if __name__ == "__main__":
    main(sys.argv)
