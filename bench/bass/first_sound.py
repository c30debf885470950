#!/usr/bin/python3
"""Our audio library side by side with mpv, ffplay and GStreamer's playbin.

On the same local Icecast mounts (a 128 kbit/s MP3 and an AAC tone), played
into a PulseAudio null sink, with the sound detected on the sink's monitor by
parec:

  * time to the first non-silent sample, ours from the create call, theirs
    from process start; with Icecast's default burst-on-connect and with
    burst-size 0;
  * CPU time and peak memory over a run of DURATION seconds (default 30);
  * ours also over https, beside plain HTTP: the same mounts on Icecast's TLS
    listen socket, with a certificate from an authority made for the run
    (tests/support/tls_authority.py) that our library is told to trust
    (KESTRUNE_BASS_CA_FILE).

Prints the table and our ratios to the best of the others. Installs the other
players from Debian when they are missing. Run from anywhere:

  bench/bass/first_sound.py [--duration 30] [--build-dir build/bench-bass]
                            [--players kestrune,mpv,ffplay,gst-launch] [--no-tls]
"""

import argparse
import functools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import script_base as base  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "bench", "bass")
EXTRA_PACKAGES = ["mpv", "gstreamer1.0-tools", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                  "gstreamer1.0-libav", "gstreamer1.0-pulseaudio", "pulseaudio", "pulseaudio-utils",
                  "ffmpeg", "icecast2"]
SINK = "kestrune_bench"
SILENCE = 0.001  # about -60 dBFS


log = functools.partial(base.log, "bench:")


def build_ours(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRUNE_BUILD_APP=OFF", "-DKESTRUNE_BUILD_TESTS=OFF", "-DKESTRUNE_BUILD_BENCH=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "kestrune_bass", "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    libdir = os.path.join(build_dir, "platform", "bass")
    exe = os.path.join(build_dir, "kestrune-bass-play")
    subprocess.run(["g++", "-std=c++20", "-O2", os.path.join(HERE, "play.cpp"),
                    "-I", os.path.join(ROOT, "platform", "bass", "include"), "-L", libdir, "-lkestrune-bass",
                    "-Wl,-rpath," + libdir, "-o", exe], check=True)
    return exe


class Pulse:
    """A PulseAudio server of our own with a null sink, on a socket in a temporary folder."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "native")
        self.env = dict(os.environ, PULSE_SERVER="unix:" + self.socket, PULSE_SINK=SINK)
        self.env.pop("PULSE_COOKIE", None)
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--use-pid-file=no", "-L", "module-null-sink sink_name=%s rate=44100" % SINK,
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + self.socket],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "pulse.log"), "w"), env=self.env)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("PulseAudio did not start (see %s)" % folder)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Monitor:
    """parec on the sink's monitor; notes when the first non-silent sample comes after arm()."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            ["parec", "-d", SINK + ".monitor", "--raw", "--format=float32le", "--rate=44100", "--channels=2",
             "--latency-msec=5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.lock = threading.Lock()
        self.armed = False
        self.first = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            now = time.monotonic()
            n = len(chunk) // 4
            loud = any(abs(v) > SILENCE for v in struct.unpack("<%df" % n, chunk[:n * 4]))
            with self.lock:
                if self.armed and self.first is None and loud:
                    self.first = now

    def arm(self):
        with self.lock:
            self.armed = True
            self.first = None

    def first_sound(self):
        with self.lock:
            return self.first

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def icecast_first_byte(url):
    """Seconds from connecting to the first body byte, as a plain client sees it."""
    host, rest = url.split("//", 1)[1].split("/", 1)
    h, p = host.split(":")
    t0 = time.monotonic()
    s = socket.create_connection((h, int(p)), timeout=10)
    s.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\n\r\n" % (rest, host)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    if len(data.split(b"\r\n\r\n", 1)[1]) == 0:
        s.recv(1)
    t = time.monotonic() - t0
    s.close()
    return t


def run_player(name, cmd, env, duration, monitor, ours):
    """One run: (first sound in s or None, CPU seconds, peak RSS in MiB, audio in hand at start or None)."""
    # Silence first, so a previous player's tail is not taken for this one's sound.
    time.sleep(0.5)
    monitor.arm()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE if ours else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    in_hand = None
    if ours:
        for line in proc.stdout:
            words = line.decode().split()
            if words and words[0] == "create":
                start = float(words[1])
            if words and words[0] == "play":
                if len(words) >= 4 and words[2] == "inhand" and float(words[3]) > 0:
                    in_hand = float(words[3])
                break
    deadline = start + duration
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT if name == "gst-launch" else signal.SIGTERM)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except ChildProcessError:
        usage = None
    first = monitor.first_sound()
    cpu = usage.ru_utime + usage.ru_stime if usage else float("nan")
    rss = usage.ru_maxrss / 1024.0 if usage else float("nan")
    return (first - start if first else None), cpu, rss, in_hand


def make_authority(folder):
    out = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "support", "tls_authority.py"),
                          os.path.join(folder, "ca")], check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


def start_icecast(folder, burst, tls_cert=None):
    ready = os.path.join(folder, "ice-%s.json" % burst)
    cmd = [sys.executable, os.path.join(ROOT, "tests", "support", "icecast_harness.py"), "--mounts", "mp3,aac",
           "--ready-file", ready]
    if tls_cert:
        cmd += ["--tls-cert", tls_cert]
    if burst is not None:
        cmd += ["--burst-size", str(burst)]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "ice.log"), "a"))
    for _ in range(600):
        if os.path.exists(ready):
            with open(ready) as f:
                return proc, json.load(f)
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("Icecast did not start (see %s/ice.log)" % folder)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=30.0, help="seconds per CPU and memory run")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench-bass"))
    ap.add_argument("--mounts", default="mp3,aac")
    ap.add_argument("--players", default="kestrune,mpv,ffplay,gst-launch")
    ap.add_argument("--no-tls", action="store_true", help="leave out our library over https")
    args = ap.parse_args()

    base.ensure_packages(EXTRA_PACKAGES)
    ours = build_ours(args.build_dir)
    folder = tempfile.mkdtemp(prefix="kestrune-bench-")
    pulse = Pulse(folder)
    monitor = Monitor(pulse.env)
    env_ffplay = dict(pulse.env, SDL_AUDIODRIVER="pulseaudio")  # ffplay plays through SDL
    players = [
        ("kestrune", lambda url, d: [ours, url, str(d)], pulse.env),
        ("mpv", lambda url, d: ["mpv", "--no-video", "--no-terminal", "--ao=pulse", url], pulse.env),
        ("ffplay", lambda url, d: ["ffplay", "-nodisp", "-loglevel", "quiet", url], env_ffplay),
        ("gst-launch", lambda url, d: ["gst-launch-1.0", "-q", "playbin", "uri=" + url], pulse.env),
    ]
    players = [p for p in players if p[0] in args.players.split(",")]
    authority = None if args.no_tls else make_authority(folder)
    rows = []
    try:
        for burst, label, duration in ((None, "burst", args.duration), (0, "no burst", 6.0)):
            ice, info = start_icecast(folder, burst, authority["good"] if authority else None)
            try:
                for key in args.mounts.split(","):
                    url = info["urls"][key]
                    first_byte = min(icecast_first_byte(url) for _ in range(3))
                    for name, make, env in players:
                        log(label, key, name)
                        first, cpu, rss, in_hand = run_player(name, make(url, duration), env, duration, monitor,
                                                              name == "kestrune")
                        rows.append(dict(burst=label, mount=key, player=name, first=first, cpu=cpu / duration * 100,
                                         rss=rss, in_hand=in_hand, first_byte=first_byte, measured=burst is None))
                    if authority and "kestrune" in args.players.split(","):
                        name, make, env = [p for p in players if p[0] == "kestrune"][0]
                        log(label, key, name, "https")
                        env = dict(env, KESTRUNE_BASS_CA_FILE=authority["ca"])
                        first, cpu, rss, in_hand = run_player(name, make(info["tls_urls"][key], duration), env,
                                                              duration, monitor, True)
                        rows.append(dict(burst=label, mount=key, player="kestrune/tls", first=first,
                                         cpu=cpu / duration * 100, rss=rss, in_hand=in_hand, first_byte=None,
                                         measured=burst is None))
            finally:
                ice.terminate()
                ice.wait(20)
    finally:
        monitor.stop()
        pulse.stop()
        shutil.rmtree(folder, ignore_errors=True)

    def fmt(v, f="%.3f"):
        return "-" if v is None or v != v else f % v

    print("%-9s %-5s %-12s %12s %8s %9s %9s %10s" % ("burst", "mount", "player", "first sound", "CPU %",
                                                      "peak MiB", "in hand", "first byte"))
    for r in rows:
        print("%-9s %-5s %-12s %12s %8s %9s %9s %10s" % (
            r["burst"], r["mount"], r["player"], fmt(r["first"]), fmt(r["cpu"], "%.2f") if r["measured"] else "-",
            fmt(r["rss"], "%.1f") if r["measured"] else "-", fmt(r["in_hand"], "%.2f s"), fmt(r["first_byte"])))
    print()
    print("ratios, ours to the best of the others (goal):")
    for label in ("burst", "no burst"):
        for key in args.mounts.split(","):
            mine = [r for r in rows if r["burst"] == label and r["mount"] == key and r["player"] == "kestrune"]
            others = [r for r in rows if r["burst"] == label and r["mount"] == key
                      and not r["player"].startswith("kestrune")]
            if not mine:
                continue
            m = mine[0]

            def ratio(field):
                vals = [o[field] for o in others if o[field] is not None and o[field] == o[field]]
                if not vals or m[field] is None or m[field] != m[field]:
                    return "-"
                return "%.2f" % (m[field] / min(vals))
            goal = "0.8" if label == "burst" else "1.0"
            line = "  %-9s %-5s first sound %s (<= %s)" % (label, key, ratio("first"), goal)
            if m["measured"]:
                line += "   CPU %s (<= 0.8)   peak memory %s (<= 1.0)" % (ratio("cpu"), ratio("rss"))
            print(line)
    tls = [(r, [m for m in rows if m["burst"] == r["burst"] and m["mount"] == r["mount"] and m["player"] == "kestrune"])
           for r in rows if r["player"] == "kestrune/tls"]
    if tls:
        print()
        print("ours over https against ours over http (first sound, s):")
        for r, plain in tls:
            if plain and r["first"] is not None and plain[0]["first"] is not None:
                print("  %-9s %-5s https %.3f   http %.3f   +%.3f" % (r["burst"], r["mount"], r["first"],
                                                                    plain[0]["first"], r["first"] - plain[0]["first"]))


if __name__ == "__main__":
    main()
