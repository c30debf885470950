"""What reaches the null sink, read from its monitor, and Icecast's own delay."""

import os
import socket
import statistics
import subprocess
import threading
import time

import desktop as dk
from processes import stop_proc

RATE = 44100
SILENCE = 0.001        # about -60 dBFS
GAP = 0.02             # a silent stretch this long while playing counts as a gap


class Monitor:
    """parec on the null sink's monitor for the whole run. A sample's time is when the
    chunk that carried it arrived, less the frames that followed it in the chunk."""

    def __init__(self, desk, sink):
        import numpy
        self.np = numpy
        log_file = open(os.path.join(desk.logs, "parec.log"), "ab")
        self.proc = subprocess.Popen(
            ["parec", "-d", sink + ".monitor", "--raw", "--format=float32le", "--rate=%d" % RATE,
             "--channels=2", "--latency-msec=5"], stdout=subprocess.PIPE, stderr=log_file, env=desk.env,
            start_new_session=True)
        log_file.close()
        self.lock = threading.Lock()
        self.armed_at = None
        self.first = None
        self.last_loud = 0.0
        self.frames = 0
        self.gaps = 0
        self.silent_run = 0       # frames of silence since the last loud frame, after the first sound
        self.level = []           # (time, rms) per chunk, since arm
        self.rest = b""
        threading.Thread(target=self._read, name="parec-reader", daemon=True).start()
        dk.wait_for("the sink's monitor to deliver", lambda: self.frames > RATE // 10 or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise dk.Failure("parec ended (see its log)")

    def _read(self):
        np = self.np
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            data = self.rest + chunk
            usable = len(data) // 8 * 8
            self.rest = data[usable:]
            if not usable:
                continue
            samples = np.frombuffer(data[:usable], dtype="<f4").reshape(-1, 2)
            n = len(samples)
            loud = np.flatnonzero(np.abs(samples).max(axis=1) > SILENCE)
            with self.lock:
                self.frames += n
                if len(loud):
                    self.last_loud = now - (n - 1 - int(loud[-1])) / RATE
                if self.armed_at is None:
                    continue
                self.level.append((now, float(np.sqrt(np.mean(samples ** 2)))))
                if self.first is None:
                    if len(loud):
                        self.first = now - (n - 1 - int(loud[0])) / RATE
                        self.silent_run = n - 1 - int(loud[-1])
                    continue
                # Gaps after the first sound: silent runs of GAP seconds or more that
                # the sound came back after (the run still open at the end counts too).
                if not len(loud):
                    self.silent_run += n
                    continue
                threshold = GAP * RATE
                if self.silent_run + int(loud[0]) >= threshold:
                    self.gaps += 1
                if len(loud) > 1:
                    self.gaps += int(np.count_nonzero(np.diff(loud) - 1 >= threshold))
                self.silent_run = n - 1 - int(loud[-1])

    def quiet_for(self, seconds):
        with self.lock:
            return time.monotonic() - self.last_loud >= seconds

    def arm(self):
        with self.lock:
            self.armed_at = time.monotonic()
            self.first = None
            self.gaps = 0
            self.silent_run = 0
            self.level = []

    def disarm(self):
        with self.lock:
            self.armed_at = None

    def first_sound(self):
        with self.lock:
            return self.first

    def playing_level(self, since):
        with self.lock:
            values = [r for t, r in self.level if t >= since]
        return statistics.median(values) if values else 0.0

    def gap_count(self):
        with self.lock:
            return self.gaps + (1 if self.silent_run >= GAP * RATE else 0)

    def stop(self):
        stop_proc(self.proc)


def icecast_first_byte(url):
    """Seconds from connecting to Icecast to the first byte of audio, as a plain client
    sees it: the part of every player's first sound that is the server's."""
    host, rest = url.split("//", 1)[1].split("/", 1)
    h, p = host.split(":")
    t0 = time.monotonic()
    with socket.create_connection((h, int(p)), timeout=10) as s:
        s.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\n\r\n" % (rest, host)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise dk.Failure("Icecast closed the connection before its headers ended")
            data += chunk
        if not data.split(b"\r\n\r\n", 1)[1] and not s.recv(1):
            raise dk.Failure("Icecast sent no audio")
        return time.monotonic() - t0
