#!/usr/bin/python3
"""Log-mel reference for mel_frontend_test, in float64 numpy with torch's Hann windows
and torchaudio's Slaney filterbank.

    mel_reference.py speech OUT.f32 TEXT    espeak-ng speech, 16 kHz mono float32
    mel_reference.py mel JOBS.json          features for each job

Each job is {"config": {...}, "input": IN.f32, "output": OUT.f32}; the config uses the
front end's field names. OUT gets the band-major features as float32.
"""
import sys

import numpy as np
import torch
import torchaudio

from frontend_jobs import espeak_wav, frames, run_jobs


def speech(out_path, text):
    path = out_path + ".wav"
    with open(path, "wb") as f:
        f.write(espeak_wav(text))
    audio, rate = torchaudio.load(path)
    audio = torchaudio.functional.resample(audio[0], rate, 16000)
    audio.numpy().astype(np.float32).tofile(out_path)


def slaney_filterbank(cfg):
    # torchaudio's melscale_fbanks spaces its bins over [0, sample_rate // 2], which is
    # right for even transform sizes only; the same construction with the true bin
    # frequencies k * sample_rate / n_fft serves odd sizes too.
    F = torchaudio.functional.functional
    n_fft, n_mels, rate = cfg["n_fft"], cfg["num_mels"], cfg["sample_rate"]
    all_freqs = torch.arange(n_fft // 2 + 1, dtype=torch.float64) * rate / n_fft
    m_min = F._hz_to_mel(cfg["f_min"], mel_scale="slaney")
    m_max = F._hz_to_mel(cfg["f_max"], mel_scale="slaney")
    m_pts = torch.linspace(m_min, m_max, n_mels + 2, dtype=torch.float64)
    f_pts = F._mel_to_hz(m_pts, mel_scale="slaney")
    fb = F._create_triangular_filterbank(all_freqs, f_pts)
    fb *= (2.0 / (f_pts[2:n_mels + 2] - f_pts[:n_mels])).unsqueeze(0)
    return fb.numpy().T


def frame_count(cfg, n):
    hop, win, n_fft = cfg["hop_length"], cfg["win_length"], cfg["n_fft"]
    if cfg["pad_mode"] == "none":
        return (n - win) // hop + 1
    return -(-n // hop) if cfg.get("ceil_frame_count", False) else n // hop + 1


def features(cfg, x):
    n_fft, win, hop, n_mels = cfg["n_fft"], cfg["win_length"], cfg["hop_length"], cfg["num_mels"]
    pad_mode, normalize = cfg["pad_mode"], cfg["normalize"]
    n = len(x)
    x = x.astype(np.float64)
    if cfg["pre_emphasis"] != 0:
        x = np.concatenate([x[:1], x[1:] - np.float64(np.float32(cfg["pre_emphasis"])) * x[:-1]])

    half = n_fft // 2
    if pad_mode == "none":
        s = np.concatenate([x, np.zeros(n_fft - win)])
    elif pad_mode == "constant":
        s = np.pad(x, (half, half), mode="constant")
    else:
        s = np.pad(x, (half, half), mode="reflect")

    window = torch.hann_window(win, periodic=cfg["window"] == "hann_periodic", dtype=torch.float64).numpy()
    offset = 0 if pad_mode == "none" and "window_table" in cfg else (n_fft - win) // 2
    if "window_table" in cfg:
        window = np.asarray(cfg["window_table"], dtype=np.float32).astype(np.float64)
    full_window = np.zeros(n_fft)
    full_window[offset:offset + win] = window

    t_count = frame_count(cfg, n)
    s = np.concatenate([s, np.zeros(max(0, (t_count - 1) * hop + n_fft - len(s)))])
    power = np.abs(np.fft.rfft(frames(s, t_count, hop, n_fft) * full_window, axis=1)) ** 2  # [T, n_freq]

    if "mel_filterbank" in cfg:
        fb = np.asarray(cfg["mel_filterbank"], dtype=np.float32).reshape(n_mels, -1).astype(np.float64)
    else:
        fb = slaney_filterbank(cfg)
    energy = fb @ power.T  # [n_mels, T]

    if normalize in ("per_utterance", "global"):
        logmel = np.log10(np.maximum(energy, 1e-10))
    elif cfg.get("log_clamp_min", 0) > 0:
        logmel = np.log(np.maximum(energy, np.float64(np.float32(cfg["log_clamp_min"]))))
    else:
        logmel = np.log(energy + 2.0 ** -24)

    if normalize == "none":
        if pad_mode in ("reflect", "constant"):
            logmel[:, n // hop:] = 0
        return logmel
    if normalize in ("per_utterance", "global"):
        logmel = logmel[:, :-1]
        top = logmel.max() if normalize == "per_utterance" else np.float64(np.float32(cfg["global_log_mel_max"]))
        return (np.maximum(logmel, top - 8.0) + 4.0) / 4.0
    used = t_count - 1 if pad_mode == "constant" else t_count
    stats = logmel[:, :used]
    mean = stats.mean(axis=1, keepdims=True)
    std = stats.std(axis=1, ddof=1, keepdims=True)
    out = (logmel - mean) / (std + np.float64(np.float32(1e-5)))
    out[:, used:] = 0
    return out


def main():
    if sys.argv[1] == "speech":
        speech(sys.argv[2], sys.argv[3])
        return
    run_jobs(sys.argv[2], features)


if __name__ == "__main__":
    main()
