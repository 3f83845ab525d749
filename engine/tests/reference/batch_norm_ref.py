"""numpy reference of folding a batch normalisation into a per-channel affine.

Usage: batch_norm_ref.py IN.gguf OUT.gguf

IN holds gamma, beta, mean and var (and the metadata "eps"); OUT receives
scale = gamma / sqrt(var + eps) and shift = beta - mean * scale, computed in
single precision as the engine does.
"""

import sys

import numpy as np

import gguf_io


def main():
    kv, t = gguf_io.read(sys.argv[1])
    eps = np.float32(kv["eps"])
    gamma, beta, mean, var = (t[n].astype(np.float32) for n in ("gamma", "beta", "mean", "var"))
    scale = (gamma / np.sqrt(var + eps)).astype(np.float32)
    shift = (beta - mean * scale).astype(np.float32)
    gguf_io.write(sys.argv[2], {"scale": scale, "shift": shift})


if __name__ == "__main__":
    main()
