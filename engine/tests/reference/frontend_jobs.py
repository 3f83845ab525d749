"""What the front-end references share: espeak-ng speech, framing, and the
job file each test hands over ({"config": {...}, "input": IN.f32,
"output": OUT.f32} per job; OUT gets float32 features)."""
import json
import subprocess

import numpy as np


def espeak_wav(text):
    """espeak-ng's WAV bytes for text, at its own sample rate."""
    return subprocess.run(["espeak-ng", "--stdout", text], check=True, capture_output=True).stdout


def frames(signal, count, hop, length):
    """count rows of length samples each, hop samples apart: [count, length]."""
    return np.stack([signal[t * hop:t * hop + length] for t in range(count)])


def run_jobs(jobs_path, features):
    """features(config, samples) for each job, written as float32."""
    with open(jobs_path) as f:
        jobs = json.load(f)
    for job in jobs:
        x = np.fromfile(job["input"], dtype=np.float32)
        features(job["config"], x).astype(np.float32).tofile(job["output"])
