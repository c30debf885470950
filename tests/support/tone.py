#!/usr/bin/python3
"""Tone analysis of raw interleaved PCM for scripts (parec recordings, the audio
library's file output); the same measures as Tone.h. Needs numpy (Debian's python3-numpy).

    tone.py analyze FILE [--format s16|f32] [--rate 44100] [--channels 2] [--from S] [--to S]
    tone.py first-nonsilent FILE [...] [--threshold 0.001]
    tone.py find-tone FILE --hz HZ [...] [--from S] [--tolerance 15] [--window 0.05] [--min-rms 0.005]

Each prints one JSON object. Samples are read native-endian and scaled to [-1, 1].
"""

import argparse
import json
import sys

import numpy as np


def read_raw(path, fmt="s16", channels=2):
    """Frames x channels float64 array."""
    dtype = {"s16": np.int16, "f32": np.float32}[fmt]
    data = np.fromfile(path, dtype=dtype)
    data = data[: len(data) - len(data) % channels].astype(np.float64)
    if fmt == "s16":
        data /= 32768.0
    return data.reshape(-1, channels)


def dominant_frequency(mono, rate):
    n = len(mono)
    if n < 16 or not np.any(mono):
        return 0.0
    size = 1 << (int(n - 1).bit_length() + 1)
    spectrum = np.abs(np.fft.rfft(mono * np.hanning(n), size))
    bin_hz = rate / size
    first = max(1, int(20 / bin_hz))
    k = first + int(np.argmax(spectrum[first:-1]))
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    denom = a - 2 * b + c
    offset = 0.0 if denom == 0 else 0.5 * (a - c) / denom
    return float((k + offset) * bin_hz)


def analyze(frames, rate, start=0.0, end=None):
    lo = max(0, int(start * rate))
    hi = len(frames) if end is None or end < 0 else min(len(frames), int(end * rate))
    part = frames[lo:hi]
    if len(part) == 0:
        return {"frames": 0, "frequency": 0.0, "rms": 0.0, "peak": 0.0, "channel_rms": []}
    return {
        "frames": int(len(part)),
        "frequency": dominant_frequency(part.mean(axis=1), rate),
        "rms": float(np.sqrt(np.mean(part ** 2))),
        "peak": float(np.max(np.abs(part))),
        "channel_rms": [float(x) for x in np.sqrt(np.mean(part ** 2, axis=0))],
    }


def first_non_silent(frames, threshold=0.001):
    loud = np.nonzero(np.max(np.abs(frames), axis=1) > threshold)[0]
    return int(loud[0]) if len(loud) else -1


def find_tone(frames, rate, hz, start=0.0, tolerance=15.0, window=0.05, min_rms=0.005):
    total = len(frames) / rate
    t = max(0.0, start)
    while t + window <= total + 1e-9:
        s = analyze(frames, rate, t, t + window)
        if s["rms"] >= min_rms and abs(s["frequency"] - hz) <= tolerance:
            return t
        t += window / 4
    return -1.0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("command", choices=["analyze", "first-nonsilent", "find-tone"])
    p.add_argument("file")
    p.add_argument("--format", choices=["s16", "f32"], default="s16")
    p.add_argument("--rate", type=int, default=44100)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--from", dest="start", type=float, default=0.0)
    p.add_argument("--to", dest="end", type=float, default=-1.0)
    p.add_argument("--threshold", type=float, default=0.001)
    p.add_argument("--hz", type=float)
    p.add_argument("--tolerance", type=float, default=15.0)
    p.add_argument("--window", type=float, default=0.05)
    p.add_argument("--min-rms", type=float, default=0.005)
    a = p.parse_args(argv[1:])
    frames = read_raw(a.file, a.format, a.channels)
    if a.command == "analyze":
        out = analyze(frames, a.rate, a.start, a.end)
    elif a.command == "first-nonsilent":
        f = first_non_silent(frames[int(a.start * a.rate):], a.threshold)
        f = f + int(a.start * a.rate) if f >= 0 else -1
        out = {"frame": f, "seconds": f / a.rate if f >= 0 else -1.0}
    else:
        if a.hz is None:
            p.error("find-tone needs --hz")
        out = {"seconds": find_tone(frames, a.rate, a.hz, a.start, a.tolerance, a.window, a.min_rms)}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
