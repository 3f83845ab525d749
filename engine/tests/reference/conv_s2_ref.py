"""PyTorch reference of a stride-2 3x3 convolution (padding 1), bias and exact GELU.

Usage: conv_s2_ref.py CASE.gguf OUT.gguf

CASE holds x, kernel (ggml [3, 3, C, O], torch's [O, C, 3, 3]) and bias, with
the extents "c", "w", "h", "n" and "o" (GGUF drops trailing ones) and
"channels_last": 0 when x is one channel [W, H, 1, N] (torch's
[N, 1, H, W]), 1 when x lists the channels innermost [C, W, H, N]. OUT receives
"out" channels innermost, [O, W', H', N], computed in double precision from
the stored values.
"""

import sys

import numpy as np
import torch

import gguf_io


def main():
    kv, t = gguf_io.read(sys.argv[1])
    c, w, h, n, o = (kv[k] for k in ("c", "w", "h", "n", "o"))
    if kv["channels_last"]:
        x = torch.from_numpy(t["x"].astype(np.float64).reshape(n, h, w, c)).permute(0, 3, 1, 2)
    else:
        x = torch.from_numpy(t["x"].astype(np.float64).reshape(n, 1, h, w))
    kernel = torch.from_numpy(t["kernel"].astype(np.float64).reshape(o, c, 3, 3))
    bias = torch.from_numpy(t["bias"].astype(np.float64))
    y = torch.nn.functional.conv2d(x, kernel, bias, stride=2, padding=1)
    y = torch.nn.functional.gelu(y)
    out = y.permute(0, 2, 3, 1).contiguous().numpy().astype(np.float32)  # [N, H', W', O]
    gguf_io.write(sys.argv[2], {"out": out})


if __name__ == "__main__":
    main()
