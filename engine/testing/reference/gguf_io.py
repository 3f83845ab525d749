"""Minimal GGUF (version 3) reader and writer for the reference scripts.

Tensors come back as numpy arrays whose shape is the ggml extents reversed
(ggml [d, T, B] is numpy (B, T, d)), so the last numpy axis is ggml's fastest.
F32, F16 and I32 tensors are read as they are; Q8_0 and Q5_1 tensors are
expanded to F32. A Q8_0 block of 32 values is an F16 scale times 32 signed
bytes; a Q5_1 block is an F16 scale d and minimum m, 32 fifth bits, then 16
bytes whose low nibbles are values 0-15 and high nibbles values 16-31, each
value (nibble | fifth bit << 4) * d + m.
"""

import struct

import numpy as np

_SCALARS = {
    0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?",
    10: "<Q", 11: "<q", 12: "<d",
}
_STRING, _ARRAY = 8, 9
_DTYPES = {0: np.float32, 1: np.float16, 26: np.int32}
_Q8_0 = 8
_Q5_1 = 7
_TYPE_OF = {np.dtype(np.float32): 0, np.dtype(np.float16): 1, np.dtype(np.int32): 26}


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return value

    def string(self):
        n = self.take("<Q")
        s = self.data[self.pos:self.pos + n].decode("utf-8")
        self.pos += n
        return s

    def value(self, vtype):
        if vtype == _STRING:
            return self.string()
        if vtype == _ARRAY:
            etype = self.take("<I")
            n = self.take("<Q")
            return [self.value(etype) for _ in range(n)]
        return self.take(_SCALARS[vtype])


def read(path):
    """Returns (kv, tensors): metadata values and numpy arrays by name."""
    with open(path, "rb") as f:
        data = f.read()
    r = _Reader(data)
    if data[:4] != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    r.pos = 4
    version = r.take("<I")
    if version != 3:
        raise ValueError(f"{path}: GGUF version {version}")
    n_tensors = r.take("<Q")
    n_kv = r.take("<Q")
    kv = {}
    for _ in range(n_kv):
        key = r.string()
        kv[key] = r.value(r.take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        n_dims = r.take("<I")
        ne = [r.take("<Q") for _ in range(n_dims)]
        ttype = r.take("<I")
        offset = r.take("<Q")
        infos.append((name, ne, ttype, offset))
    align = kv.get("general.alignment", 32)
    base = (r.pos + align - 1) // align * align
    tensors = {}
    for name, ne, ttype, offset in infos:
        count = int(np.prod(ne)) if ne else 1
        if ttype == _Q8_0:
            blocks = np.frombuffer(data, dtype=np.uint8, count=count // 32 * 34, offset=base + offset)
            blocks = blocks.reshape(-1, 34)
            scale = blocks[:, :2].copy().view(np.float16).astype(np.float32)
            quants = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
            tensors[name] = (scale * quants).reshape(list(reversed(ne)))
            continue
        if ttype == _Q5_1:
            blocks = np.frombuffer(data, dtype=np.uint8, count=count // 32 * 24, offset=base + offset)
            blocks = blocks.reshape(-1, 24)
            d = blocks[:, 0:2].copy().view(np.float16).astype(np.float32)
            m = blocks[:, 2:4].copy().view(np.float16).astype(np.float32)
            high = blocks[:, 4:8].copy().view("<u4")
            fifth = (high >> np.arange(32, dtype=np.uint32)) & 1
            nibbles = np.concatenate([blocks[:, 8:24] & 0x0F, blocks[:, 8:24] >> 4], axis=1)
            q = nibbles.astype(np.uint32) | (fifth << 4)
            tensors[name] = (q.astype(np.float32) * d + m).reshape(list(reversed(ne)))
            continue
        if ttype not in _DTYPES:
            raise ValueError(f"{path}: tensor {name} has type {ttype}")
        arr = np.frombuffer(data, dtype=_DTYPES[ttype], count=count, offset=base + offset)
        tensors[name] = arr.reshape(list(reversed(ne))).copy()
    return kv, tensors


def _pack_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def write(path, tensors, kv=None):
    """Writes numpy arrays (F32, F16 or I32) and int/float/str metadata."""
    kv = kv or {}
    out = bytearray(b"GGUF")
    out += struct.pack("<IQQ", 3, len(tensors), len(kv))
    for key, value in kv.items():
        out += _pack_string(key)
        if isinstance(value, str):
            out += struct.pack("<I", _STRING) + _pack_string(value)
        elif isinstance(value, float):
            out += struct.pack("<If", 6, value)
        else:
            out += struct.pack("<Ii", 5, int(value))
    blobs = []
    offset = 0
    for name, arr in tensors.items():
        arr = np.ascontiguousarray(arr)
        ne = list(reversed(arr.shape)) or [1]
        out += _pack_string(name)
        out += struct.pack("<I", len(ne))
        for n in ne:
            out += struct.pack("<Q", n)
        out += struct.pack("<IQ", _TYPE_OF[arr.dtype], offset)
        blob = arr.tobytes()
        pad = (-len(blob)) % 32
        blobs.append(blob + b"\0" * pad)
        offset += len(blob) + pad
    out += b"\0" * ((-len(out)) % 32)
    for blob in blobs:
        out += blob
    with open(path, "wb") as f:
        f.write(out)
