"""Independent numpy reference of scaled dot-product attention, for the
engine's attention tests.

Usage: attention_ref.py CASES.gguf OUT.gguf

CASES holds, for each case name C listed in the metadata "cases" (comma
separated), the tensors C.q (B, H, n_q, D), C.k and C.v (B_kv, H_kv, n_k, D)
and optionally C.mask (B_m, H_m, >= n_q, >= n_k), with the metadata C.scale.
OUT receives C.out (B, n_q, H, D_v), the layout of ggml's flash attention.

Written from the definition in float64: the key and value heads are shared
by consecutive query heads (and batches), the mask is tiled over heads and
batches, softmax(scale·q·kᵀ + mask)·v, and a row whose keys are all masked
out gives zeros.
"""

import sys

import numpy as np

import gguf_io


def attend(q, k, v, mask, scale):
    b, h, n_q, _ = q.shape
    k = np.repeat(np.repeat(k, h // k.shape[1], axis=1), b // k.shape[0], axis=0)
    v = np.repeat(np.repeat(v, h // v.shape[1], axis=1), b // v.shape[0], axis=0)
    s = np.einsum("bhqd,bhkd->bhqk", q, k) * scale
    if mask is not None:
        m = mask[:, :, :n_q, : k.shape[2]]
        s = s + np.tile(m, (b // m.shape[0], h // m.shape[1], 1, 1))
    top = s.max(axis=-1, keepdims=True)
    top = np.where(np.isfinite(top), top, 0.0)
    p = np.exp(s - top)
    total = p.sum(axis=-1, keepdims=True)
    out = np.einsum("bhqk,bhkd->bhqd", p, v) / np.where(total > 0.0, total, 1.0)
    return out.transpose(0, 2, 1, 3)


def four_d(a):
    return a.astype(np.float64).reshape((1,) * (4 - a.ndim) + a.shape)


def main():
    kv, tensors = gguf_io.read(sys.argv[1])
    out = {}
    for name in kv["cases"].split(","):
        # GGUF drops trailing unit extents: put them back as leading axes.
        t = {part: four_d(tensors[f"{name}.{part}"])
             for part in ("q", "k", "v", "mask") if f"{name}.{part}" in tensors}
        r = attend(t["q"], t["k"], t["v"], t.get("mask"), kv[f"{name}.scale"])
        out[f"{name}.out"] = r.astype(np.float32)
    gguf_io.write(sys.argv[2], out)


if __name__ == "__main__":
    main()
