"""Independent numpy reference of Parakeet's greedy decoders: the LSTM
predictor, the joint network, and the TDT, RNN-T and CTC loops.

Usage: parakeet_decode_ref.py CASE.gguf OUT.gguf [CASE.gguf OUT.gguf ...]

A case names the model file ("model") and holds the encoder frames ("enc",
frames x width). The output holds the emitted tokens: "ids", "frames",
"durations" (int32) and "conf" (float32). A case whose "mode" is "steps"
also holds "tokens": the predictor is stepped with them in turn from a zero
state, and the output holds every step's "h" and "c" (steps x layers x
width) and the joint outputs of that step's predictor output with every
frame ("joint", steps x frames x outputs). Written from the model definition
in float64; it shares no code with the engine.
"""

import math
import sys

import numpy as np

import gguf_io


def lstm_step(layers, x, h, c):
    """One step of the stacked LSTM; gate order input, forget, cell, output."""
    new_h, new_c = [], []
    inp = x
    for (wx, wh, b), hl, cl in zip(layers, h, c):
        gates = wx @ inp + wh @ hl + b
        H = hl.shape[0]
        i = 1.0 / (1.0 + np.exp(-gates[:H]))
        f = 1.0 / (1.0 + np.exp(-gates[H:2 * H]))
        g = np.tanh(gates[2 * H:3 * H])
        o = 1.0 / (1.0 + np.exp(-gates[3 * H:]))
        cn = f * cl + i * g
        hn = o * np.tanh(cn)
        new_h.append(hn)
        new_c.append(cn)
        inp = hn
    return new_h, new_c


def confidence(x):
    e = np.exp(x - x.max())
    p = e / e.sum()
    entropy = -(p * np.log(p + 1e-10)).sum()
    return 1.0 - entropy / math.log(len(x)) if len(x) > 1 else 1.0


def transducer(kv, T, enc):
    head = kv.get("stt.parakeet.head_kind", "tdt")
    V = kv["stt.parakeet.predictor.vocab"]
    n_layers = kv["stt.parakeet.predictor.n_layers"]
    H = kv["stt.parakeet.predictor.hidden"]
    act = {"relu": lambda z: np.maximum(z, 0.0), "sigmoid": lambda z: 1.0 / (1.0 + np.exp(-z))}.get(
        kv["stt.parakeet.joint.activation"], np.tanh)
    durations = kv.get("stt.parakeet.tdt.durations", []) if head == "tdt" else []
    max_symbols = kv.get("stt.parakeet.tdt.max_symbols", 10) if head == "tdt" else 10
    layers = [(T[f"pred.lstm.{i}.Wx"], T[f"pred.lstm.{i}.Wh"], T[f"pred.lstm.{i}.bias"]) for i in range(n_layers)]
    embed = T["pred.embed.weight"]
    proj = enc @ T["joint.enc.weight"].T + T["joint.enc.bias"]
    blank = V - 1
    h = [np.zeros(H) for _ in range(n_layers)]
    c = [np.zeros(H) for _ in range(n_layers)]
    last, t, symbols, iters = -1, 0, 0, 0
    n = enc.shape[0]
    cap = 16 * n + 1024
    out = []
    while t < n and iters < cap:
        x = embed[last] if last >= 0 else np.zeros(H)
        ch, cc = lstm_step(layers, x, h, c)
        z = act(proj[t] + T["joint.pred.weight"] @ ch[-1] + T["joint.pred.bias"])
        logits = T["joint.out.weight"] @ z + T["joint.out.bias"]
        k = int(np.argmax(logits[:V]))
        if head == "tdt":
            d = durations[int(np.argmax(logits[V:]))] if len(durations) > 1 else durations[0]
            if k != blank:
                out.append((k, t, d, confidence(logits[:V])))
                h, c, last = ch, cc, k
            iters += 1
            t += d
            if d > 0:
                symbols = 0
            else:
                symbols += 1
                if max_symbols >= 1 and symbols >= max_symbols:
                    t += 1
                    symbols = 0
        else:
            if k == blank:
                t += 1
                symbols = 0
            else:
                out.append((k, t, 1, confidence(logits[:V])))
                h, c, last = ch, cc, k
                symbols += 1
                if max_symbols >= 1 and symbols >= max_symbols:
                    t += 1
                    symbols = 0
            iters += 1
    return out


def ctc(T, enc):
    w = T["head.ctc.weight"].reshape(T["head.ctc.weight"].shape[0], -1)
    scores = enc @ w.T + T["head.ctc.bias"]
    blank = scores.shape[1] - 1
    out, prev = [], -1
    for t, row in enumerate(scores):
        logp = row - row.max() - math.log(np.exp(row - row.max()).sum())
        k = int(np.argmax(logp))
        if k != prev and k != blank:
            out.append((k, t, 1, math.exp(logp[k])))
        prev = k
    return out


def steps(kv, T, enc, tokens):
    n_layers = kv["stt.parakeet.predictor.n_layers"]
    H = kv["stt.parakeet.predictor.hidden"]
    act = {"relu": lambda z: np.maximum(z, 0.0), "sigmoid": lambda z: 1.0 / (1.0 + np.exp(-z))}.get(
        kv["stt.parakeet.joint.activation"], np.tanh)
    layers = [(T[f"pred.lstm.{i}.Wx"], T[f"pred.lstm.{i}.Wh"], T[f"pred.lstm.{i}.bias"]) for i in range(n_layers)]
    proj = enc @ T["joint.enc.weight"].T + T["joint.enc.bias"]
    h = [np.zeros(H) for _ in range(n_layers)]
    c = [np.zeros(H) for _ in range(n_layers)]
    hs, cs, joints = [], [], []
    for token in tokens:
        x = T["pred.embed.weight"][token] if token >= 0 else np.zeros(H)
        h, c = lstm_step(layers, x, h, c)
        hs.append(np.stack(h))
        cs.append(np.stack(c))
        z = act(proj + T["joint.pred.weight"] @ h[-1] + T["joint.pred.bias"])
        joints.append(z @ T["joint.out.weight"].T + T["joint.out.bias"])
    return {"h": np.stack(hs), "c": np.stack(cs), "joint": np.stack(joints)}


def run(case_path, out_path):
    case_kv, case = gguf_io.read(case_path)
    kv, tensors = gguf_io.read(case_kv["model"])
    T = {name: a.astype(np.float64) for name, a in tensors.items()}
    enc = case["enc"].astype(np.float64)
    if case_kv.get("mode") == "steps":
        tokens = [int(t) for t in case["tokens"]]
        out = steps(kv, T, enc, tokens)
        gguf_io.write(out_path, {k: v.astype(np.float32) for k, v in out.items()})
        return
    if kv.get("stt.parakeet.head_kind", "tdt") == "ctc":
        tokens = ctc(T, enc)
    else:
        tokens = transducer(kv, T, enc)
    ids = np.array([k for k, _, _, _ in tokens], dtype=np.int32)
    gguf_io.write(out_path, {
        "n": np.array([len(tokens)], dtype=np.int32),
        "ids": ids if len(tokens) else np.zeros(1, dtype=np.int32),
        "frames": np.array([f for _, f, _, _ in tokens] or [0], dtype=np.int32),
        "durations": np.array([d for _, _, d, _ in tokens] or [0], dtype=np.int32),
        "conf": np.array([p for _, _, _, p in tokens] or [0.0], dtype=np.float32),
    })


def main(argv):
    for i in range(1, len(argv), 2):
        run(argv[i], argv[i + 1])


if __name__ == "__main__":
    main(sys.argv)
