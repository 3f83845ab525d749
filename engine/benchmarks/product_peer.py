# The peer of the encoder products benchmark: one matrix product of random
# F32 weights per shape, exported to ONNX for the benchmark to time through
# ONNX Runtime beside the engine's kernel:
#   product_<k>_<m>.onnx  "x" [n, k] -> "out" [n, m] = x W, n left free
# The trace runs on two rows, so exporting does not wait for Debian's
# PyTorch, whose plain products take the one-thread reference BLAS.
#   product_peer.py out_dir k,m [k,m ...]
import os
import sys

import torch

out_dir = sys.argv[1]
torch.manual_seed(0)
torch.set_grad_enabled(False)


class Product(torch.nn.Module):
    def __init__(self, k, m):
        super().__init__()
        self.w = torch.nn.Parameter(torch.empty(k, m).uniform_(-k ** -0.5, k ** -0.5))

    def forward(self, x):
        return x @ self.w


for shape in sys.argv[2:]:
    k, m = (int(v) for v in shape.split(","))
    torch.onnx.export(Product(k, m), (torch.zeros(2, k),), os.path.join(out_dir, f"product_{k}_{m}.onnx"),
                      input_names=["x"], output_names=["out"], dynamic_axes={"x": {0: "n"}, "out": {0: "n"}},
                      opset_version=14)
