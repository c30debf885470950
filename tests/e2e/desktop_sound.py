"""What reached the sound server: the sink's monitor recorded, and the tones in it."""

import os

from script_base import Failure, wait_for


class Recorder:
    """Records the null sink's monitor with parec, from start to end of the run,
    into a raw file (s16le, 44100 Hz, stereo) that the checks read back by frame."""

    RATE = 44100
    CHANNELS = 2
    FRAME_BYTES = 4

    def __init__(self, desk, sink):
        self.path = os.path.join(desk.tmp, "sink.raw")
        self.proc = desk.spawn("parec", ["parec", "--raw", "--format=s16le", "--rate=%d" % self.RATE,
                                         "--channels=%d" % self.CHANNELS, "--latency-msec=50",
                                         "--device=%s.monitor" % sink], stdout_path=self.path)
        wait_for("the recording of the sink to run", lambda: self.frames() > self.RATE // 10 or not self.proc.running())
        if not self.proc.running():
            raise Failure("parec ended:\n" + self.proc.log_tail())

    def frames(self):
        try:
            return os.path.getsize(self.path) // self.FRAME_BYTES
        except OSError:
            return 0

    def read(self, start, end):
        import numpy as np
        with open(self.path, "rb") as f:
            f.seek(start * self.FRAME_BYTES)
            data = f.read((end - start) * self.FRAME_BYTES)
        samples = np.frombuffer(data[:len(data) // self.FRAME_BYTES * self.FRAME_BYTES], dtype="<i2")
        return samples.reshape(-1, self.CHANNELS).astype(np.float64) / 32768.0

    def next(self, seconds):
        """Sound of the next `seconds`, from now on."""
        start = self.frames()
        end = start + int(seconds * self.RATE)
        wait_for("%.1f s more of recording" % seconds, lambda: self.frames() >= end, timeout=seconds + 20)
        return Sound(self.read(start, end), self.RATE)

    def save(self, path, start=0):
        import wave
        end = self.frames()
        with open(self.path, "rb") as f:
            f.seek(start * self.FRAME_BYTES)
            data = f.read((end - start) * self.FRAME_BYTES)
        with wave.open(path, "wb") as w:
            w.setnchannels(self.CHANNELS)
            w.setsampwidth(2)
            w.setframerate(self.RATE)
            w.writeframes(data)


class Sound:
    """A stretch of recorded frames: level and dominant frequency."""

    def __init__(self, frames, rate):
        import numpy as np
        self.rate = rate
        self.frames = frames
        mono = frames.mean(axis=1) if len(frames) else np.zeros(0)
        self.rms = float(np.sqrt(np.mean(frames ** 2))) if len(frames) else 0.0
        self.peak = float(np.max(np.abs(frames))) if len(frames) else 0.0
        self.frequency = 0.0
        if len(mono) >= 1024 and self.rms > 1e-4:
            windowed = mono * np.hanning(len(mono))
            spectrum = np.abs(np.fft.rfft(windowed))
            k = int(np.argmax(spectrum[1:])) + 1
            # Parabolic interpolation between the peak bin and its neighbours.
            if 1 <= k < len(spectrum) - 1:
                a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
                k = k + 0.5 * (a - c) / (a - 2 * b + c)
            self.frequency = float(k * rate / len(mono))

    def is_tone(self, hz, tolerance=5.0, min_rms=0.005):
        return self.rms >= min_rms and abs(self.frequency - hz) <= tolerance

    def is_silent(self, max_peak=0.001):
        return self.peak <= max_peak

    def __repr__(self):
        return "%.1f Hz at RMS %.4f (peak %.4f)" % (self.frequency, self.rms, self.peak)
