#!/usr/bin/python3
"""Filter-bank reference for fbank_frontend_test, in float64 numpy.

    fbank_reference.py speech OUT.f32 TEXT   espeak-ng speech as float32 samples
    fbank_reference.py JOBS.json

The speech keeps espeak-ng's own sample rate (it only has to sound like
speech to the front end, so no resampling is needed). Each job is {"config": {...}, "input": IN.f32, "output": OUT.f32}; the config
uses the front end's field names. OUT gets the stacked frames (frame-major,
float32). Kaldi-style framing with snipped edges, a Hamming window, triangles
linear in Hz between edges spaced evenly in mel (1127 ln(1 + f/700)) from
20 Hz to Nyquist, natural log with the single-precision epsilon as floor, low
frame rate stacking with the first and last frames repeated, and CMVN.
"""
import io
import sys
import wave

import numpy as np

from frontend_jobs import espeak_wav, frames, run_jobs


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def inv_mel(m):
    return 700.0 * (np.exp(m / 1127.0) - 1.0)


def banks(cfg, n_fft):
    rate, n_mels = cfg["sample_rate"], cfg["num_mels"]
    lo, hi = mel(20.0), mel(float(np.float32(rate) * np.float32(0.5)))
    edges = inv_mel(lo + np.arange(n_mels + 2) * (hi - lo) / (n_mels + 1))
    freqs = np.arange(n_fft // 2 + 1) * rate / n_fft
    left, centre, right = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (freqs - left) / (centre - left)
    falling = (right - freqs) / (right - centre)
    w = np.where((freqs > left) & (freqs <= centre), rising, np.where((freqs > centre) & (freqs < right), falling, 0.0))
    return np.maximum(w, 0.0)


def features(cfg, x):
    win, hop = cfg["win_length"], cfg["hop_length"]
    n_fft = 1
    while n_fft < win:
        n_fft *= 2
    x = x.astype(np.float64) * (32768.0 if cfg["upscale_samples"] else 1.0)
    n_frames = (len(x) - win) // hop + 1
    if n_frames < 1:
        return np.zeros((0, cfg["feature_dim"]))
    framed = frames(x, n_frames, hop, win)
    framed = framed - framed.mean(axis=1, keepdims=True)
    emph = framed.copy()
    emph[:, 1:] = framed[:, 1:] - 0.97 * framed[:, :-1]
    emph[:, 0] = framed[:, 0] * (1.0 - 0.97)
    j = np.arange(win)
    window = 0.54 - 0.46 * np.cos(2 * np.pi * j / (win - 1)) if win > 1 else np.ones(1)
    spectrum = np.fft.rfft(emph * window, n=n_fft, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    energies = power @ banks(cfg, n_fft).T
    log_mel = np.log(np.maximum(energies, 2.0 ** -23))

    m, n = cfg["lfr_m"], cfg["lfr_n"]
    n_lfr = -(-n_frames // n)
    rows = []
    for r in range(n_lfr):
        idx = [min(max(r * n + k - (m - 1) // 2, 0), n_frames - 1) for k in range(m)]
        rows.append(np.concatenate([log_mel[i] for i in idx]))
    out = np.stack(rows)
    if cfg["apply_cmvn"]:
        out = (out + np.array(cfg["cmvn_shift"])) * np.array(cfg["cmvn_scale"])
    return out


def speech(out_path, text):
    with wave.open(io.BytesIO(espeak_wav(text))) as w:
        pcm = w.readframes(w.getnframes())
    (np.frombuffer(pcm, dtype="<i2").astype(np.float32) / 32768.0).tofile(out_path)


def main():
    if sys.argv[1] == "speech":
        speech(sys.argv[2], sys.argv[3])
        return
    run_jobs(sys.argv[1], features)


if __name__ == "__main__":
    main()
