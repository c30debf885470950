#!/usr/bin/python3
"""Kestrune against the players a user would pick instead.

One run, one local Icecast mount (an MP3 tone at 128 kbit/s), one PulseAudio
server of our own whose default sink is a null sink, one Xvfb display with
openbox and one session bus. Players, taken in turns, round after round, in an
order shuffled each round (the seed is printed; --seed repeats it):

  kestrune     the real executable of a development build whose catalog lists the
               local mount under "Jazz"; the genre, the station and the round Play
               button are clicked with xdotool
  mpv          mpv --idle --no-video, told to play with `loadfile <url>` on its IPC
               socket once it answers there
  ffplay       ffplay -nodisp <url>
  gst-launch   gst-launch-1.0 playbin uri=<url>
  goodvibes    Debian's desktop radio player, told to play with goodvibes-client

Per player, the median over the rounds of:

  first sound  from the Play action (a click, mpv's loadfile, goodvibes-client play)
               or, for ffplay and gst-launch, which cannot be left running idle,
               from process start (reported apart), to the first non-silent
               sample at the sink (parec on its monitor; a sample's time is taken
               from its place in the chunk that carried it)
  CPU          user + system time of the player's process tree over DURATION
               seconds of playback, as a share of one core
  peak memory  VmHWM summed over the process tree at the end of the playback
  start-up     (the desktop players) from process start to the window shown as it
               stays; for Kestrune, the genre tree drawn filled

and each player's ratio as Kestrune's figure divided by the player's; the goal
lines compare Kestrune with the best of the others.

Installs the other players from Debian when they are missing. Run as

  bench/player/run.py [--runs 5] [--duration 60] [--build-dir build-bench-player]

A run of the defaults takes about half an hour.
"""

import argparse
import functools
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import random
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import desktop as dk  # noqa: E402  (the end-to-end runs' throw-away desktop)
import script_base as base  # noqa: E402
import make_e2e_catalog  # noqa: E402

EXTRA_PACKAGES = ["mpv", "ffmpeg", "gstreamer1.0-tools", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                  "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-ugly", "gstreamer1.0-libav",
                  "gstreamer1.0-pulseaudio", "goodvibes", "dbus-x11", "dbus", "pulseaudio", "pulseaudio-utils",
                  "icecast2", "xvfb", "openbox", "xdotool", "x11-utils", "php-cli", "python3-xlib",
                  "python3-numpy", "python3-pyatspi", "at-spi2-core", "imagemagick"]
PLAYERS = ["kestrune", "mpv", "ffplay", "gst-launch", "goodvibes"]
# Players that cannot be left running idle to be told to play: each Play starts one,
# so their first sound counts from process start and holds their start-up.
STARTED_PER_PLAY = ("ffplay", "gst-launch")
RATE = 44100
SILENCE = 0.001        # about -60 dBFS
IDLE = 5.0             # seconds a desktop player sits idle before Play, in a long round (--idle)
SHORT_PLAY = 2.0       # seconds of playback in a round that only adds first sounds
GAP = 0.02             # a silent stretch this long while playing counts as a gap
GENRE = "Jazz"
BEYOND_GOAL = 0.050    # at most this much of the first sound beyond Icecast's own first byte
STATION = "Local Tone MP3"
STATION_NAME = "Kestrune Bench FM"
TONE_HZ = 440
# The round Play button and its disc, in the window's client area.
PLAY_BUTTON = (275, 309)
STOP_BUTTON = (308, 309)
DISC_CENTRE = (26, 18)


log = functools.partial(base.log, "bench:")


# --- packages and the build ----------------------------------------------------------

def export_source(commit, folder):
    """The committed tree at `commit`, written into `folder`; files that did not change
    keep their times, so that a second run rebuilds only what changed."""
    data = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", commit], check=True,
                          capture_output=True).stdout
    wanted = set()
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar:
            path = os.path.join(folder, member.name)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            wanted.add(os.path.normpath(path))
            if member.issym():
                if not (os.path.islink(path) and os.readlink(path) == member.linkname):
                    if os.path.lexists(path):
                        os.remove(path)
                    os.symlink(member.linkname, path)
                continue
            content = tar.extractfile(member).read()
            try:
                with open(path, "rb") as f:
                    same = f.read() == content
            except OSError:
                same = False
            if not same:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
            os.chmod(path, member.mode & 0o777)
    for here, _, files in os.walk(folder):
        for name in files:
            path = os.path.normpath(os.path.join(here, name))
            if path not in wanted:
                os.remove(path)
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", commit], check=True, capture_output=True,
                          text=True).stdout.strip()


def choose_ports(build_dir):
    """The check-in and Icecast ports are compiled into the build: the ones of the last
    build are kept while they are free, so that a second run does not rebuild."""
    path = os.path.join(build_dir, "bench-ports.json")
    try:
        with open(path) as f:
            ports = json.load(f)
        if all(base.port_is_free(ports[k], reuse_address=True) for k in ("checkin", "icecast")) and ports["checkin"] != ports["icecast"]:
            return ports
    except (OSError, ValueError, KeyError, TypeError):
        pass
    checkin = base.free_port()
    ports = {"checkin": checkin, "icecast": base.free_port(avoid=(checkin, checkin + 1))}
    os.makedirs(build_dir, exist_ok=True)
    with open(path, "w") as f:
        json.dump(ports, f)
    return ports


def build_player(build_dir, ports, jobs, commit):
    """A release build of the window whose catalog points at the local Icecast and
    whose check-in goes to the local server: of the committed tree at `commit`, or of
    the work tree as it is when `commit` is empty."""
    catalog = os.path.join(build_dir, "catalog")
    make_e2e_catalog.main(["--icecast-port", str(ports["icecast"]), "--out", catalog])
    if commit:
        source = os.path.join(build_dir, "source")
        version = export_source(commit, source)
    else:
        source, version = ROOT, "the work tree"
    binary = os.path.join(build_dir, "player")
    log("building the player (%s) in %s" % (version, binary))
    subprocess.run(["cmake", "-S", source, "-B", binary, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRUNE_BUILD_APP=ON", "-DKESTRUNE_BUILD_TESTS=OFF", "-DKESTRUNE_BUILD_BENCH=OFF",
                    "-DKESTRUNE_BUILD_FUZZ=OFF", "-DKESTRUNE_SANITIZE=", "-DKESTRUNE_PRODUCTION=OFF",
                    "-DKESTRUNE_DEVELOPMENT_HOST=127.0.0.1:%d" % ports["checkin"],
                    "-DKESTRUNE_CATALOG_DIR=" + catalog], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", binary, "--target", "kestrune", "-j", str(jobs)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(binary, "CMakeCache.txt")) as f:
        cache = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith(("#", "//")))
    host = next(v for k, v in cache.items() if k.startswith("KESTRUNE_PRODUCTION_HOST:"))
    return os.path.join(binary, "app", "kestrune"), host, version


def build_qt_window(build_dir):
    exe = os.path.join(build_dir, "qt-window")
    source = os.path.join(HERE, "qt_window.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(source):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["g++", "-std=c++20", "-O2", "-fPIC", source, "-o", exe] + flags, check=True)
    return exe


# --- processes ---------------------------------------------------------------------

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def _children():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = _children()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pids):
    """User + system time of the processes, with that of their children already reaped."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICK


def _comm(stat):
    return stat[stat.index("(") + 1:stat.rindex(")")]


def thread_ticks(pids):
    """Clock ticks so far per thread, keyed by (thread id, group). A thread's group is
    its name; a thread that has none of its own (it still bears the name of its
    process, and is not the process's first thread) is a group of its own, by its
    thread id."""
    out = {}
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
            with open("/proc/%d/stat" % p) as f:
                process_name = _comm(f.read())
        except OSError:
            continue
        for t in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (p, t)) as f:
                    text = f.read()
                comm = _comm(text)
                if comm == process_name and int(t) != p:
                    comm = "unnamed tid %s" % t
                fields = text.rsplit(")", 1)[1].split()
                switches = 0
                with open("/proc/%d/task/%s/status" % (p, t)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                out[(int(t), comm)] = (int(fields[11]) + int(fields[12]), switches)
            except (OSError, ValueError, IndexError):
                continue
    return out


def cpu_by_thread(before, after, seconds):
    """Per thread group (thread_ticks) between two readings: CPU in per cent of one core and wake-ups
    (context switches) per second, the busiest first."""
    names = {}
    for key, (ticks, switches) in after.items():
        t0, s0 = before.get(key, (0, 0))
        cpu, woken = names.get(key[1], (0, 0))
        names[key[1]] = (cpu + ticks - t0, woken + switches - s0)
    return sorted(((k, c / CLOCK_TICK / seconds * 100.0, w / seconds) for k, (c, w) in names.items()),
                  key=lambda kv: (-kv[1], -kv[2]))


def peak_mib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def memory_breakdown(pid):
    """Resident memory at this moment by what it maps, in MiB, largest first."""
    groups = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    path = head[5] if len(head) >= 6 else ""
                    base = os.path.basename(path)
                    if not path:
                        name = "anonymous"
                    elif path.startswith("["):
                        name = path
                    elif base.startswith("libQt6"):
                        name = "Qt 6 libraries"
                    elif base.startswith(("libav", "libsw", "libpostproc")):
                        name = "FFmpeg libraries"
                    elif base.startswith(("libgst", "libgstreamer")) or "/gstreamer-1.0/" in path:
                        name = "GStreamer"
                    elif base.startswith(("libgtk", "libgdk", "libglib", "libgio", "libgobject", "libcairo",
                                          "libpango", "libharfbuzz")):
                        name = "GTK, GLib, Cairo, Pango"
                    elif base.startswith(("libicu",)):
                        name = "ICU"
                    elif "/fonts/" in path or base.endswith((".ttf", ".otf", ".pcf.gz")):
                        name = "fonts"
                    elif ".so" in base:
                        name = base.split(".so")[0]
                    else:
                        name = "other files (%s)" % base
                elif head[0] == "Rss:" and name is not None:
                    groups[name] = groups.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(((k, v / 1024.0) for k, v in groups.items()), key=lambda kv: -kv[1])


def stop_proc(proc, sig=signal.SIGTERM):
    """Ends a player started in its own process group, with what it started."""
    if proc.poll() is None:
        for s, wait in ((sig, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(proc.pid, s)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


# --- the sink ----------------------------------------------------------------------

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


class MpvIpc:
    """A connection to mpv's JSON IPC socket (--input-ipc-server)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.next_id = 1

    @classmethod
    def connect(cls, path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
        except OSError:
            sock.close()
            return None
        sock.settimeout(10)
        return cls(sock)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, *command):
        """Sends a command without waiting for its answer; returns its request id."""
        request_id = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"command": list(command), "request_id": request_id}).encode() + b"\n")
        return request_id

    def command(self, *command):
        """Sends a command and returns its answer's data; events in between are passed over."""
        request_id = self.send(*command)
        while True:
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise dk.Failure("mpv closed its IPC socket")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            answer = json.loads(line)
            if answer.get("request_id") == request_id:
                if answer.get("error") != "success":
                    raise dk.Failure("mpv answered %s to %s" % (answer.get("error"), command))
                return answer.get("data")


# --- the screen ----------------------------------------------------------------------

class Screen:
    """Pictures of parts of the screen, straight from the X server."""

    def __init__(self):
        from Xlib import X, display as xdisplay
        self.X = X
        self.dpy = xdisplay.Display()
        self.root = self.dpy.screen().root

    def grab(self, rect):
        x, y, w, h = rect
        img = self.root.get_image(x, y, w, h, self.X.ZPixmap, 0xFFFFFFFF)
        return img.data

    def digest(self, rect):
        return hashlib.sha1(self.grab(rect)).digest()

    def colours(self, rect):
        data = self.grab(rect)
        return len({data[i:i + 3] for i in range(0, len(data), 4 * 7)})

    def settled(self, rect, since, quiet=1.0, timeout=30.0, min_colours=1):
        """Polls a rectangle until it has not changed for `quiet` seconds; returns the
        time of its last change (or `since` when it never changed)."""
        last_digest = self.digest(rect)
        last_change = since
        deadline = time.monotonic() + timeout * dk.SCALE
        while True:
            now = time.monotonic()
            d = self.digest(rect)
            if d != last_digest:
                last_digest, last_change = d, now
            elif now - last_change >= quiet and self.colours(rect) >= min_colours:
                return last_change
            if now > deadline:
                raise dk.Failure("the screen at %s did not settle" % (rect,))
            time.sleep(0.005)


def xdotool(env, *args):
    subprocess.run(["xdotool"] + [str(a) for a in args], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- the players -----------------------------------------------------------------------

class Run:
    def __init__(self):
        self.long = True
        self.first = None
        self.cpu = None
        self.peak = None
        self.startup = None
        self.mapped = None
        self.gaps = None
        self.level = None
        self.breakdown = None
        self.total_cpu = None
        self.threads = None
        self.idle_cpu = None
        self.idle_wakeups = None
        self.idle_threads = None
        self.stopped_cpu = None       # after Stop, the window open (one long round)
        self.stopped_wakeups = None
        self.stopped_threads = None
        self.stopped_streams = None   # playback streams the sound server still had


class Bench:
    def __init__(self, desk, monitor, exe, url, duration):
        self.desk = desk
        self.monitor = monitor
        self.exe = exe
        self.url = url
        self.duration = duration
        self.screen = Screen()
        self.watcher = dk.XWatcher.instance()
        self.places = None
        self.qt_exe = None
        self.idle_seconds = IDLE
        self.after_stop = 0.0         # seconds measured after Stop, in the first long round
        self.after_stop_done = False
        # Neither side's screen-reader support is measured: the toolkits' bridges stay off.
        self.env = dict(desk.env, NO_AT_BRIDGE="1")

    def spawn(self, name, argv, env=None):
        log_path = os.path.join(self.desk.logs, "%s.log" % name)
        out = open(log_path, "ab")
        out.write(("\n--- %s\n" % " ".join(argv)).encode())
        out.flush()
        started = time.monotonic()
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True, preexec_fn=base.die_with_parent)
        out.close()
        return proc, started

    def wait_quiet(self):
        dk.wait_for("silence at the sink", lambda: self.monitor.quiet_for(0.5), timeout=30, interval=0.05)

    def window(self, proc, since, wm_class):
        found = dk.wait_for("the %s window" % wm_class, lambda: [
            w for w in self.watcher.shown(since)
            if w.wm_class and w.wm_class[1].lower() == wm_class and not w.is_dialog] or proc.poll() is not None,
            timeout=60, interval=0.005)
        if found is True:
            raise dk.Failure("%s ended (code %s) before its window opened" % (wm_class, proc.returncode))
        return found[0]

    @staticmethod
    def sit(proc, seconds):
        """CPU (per cent of one core), wake-ups a second and the figures by thread of a
        player left alone for `seconds`. Wake-ups count over the threads there at the
        end: one that ended meanwhile (the start-up check-in's) would take all its
        earlier wake-ups off a plain difference of sums."""
        pids = tree(proc.pid)
        cpu0, threads0, begin = cpu_seconds(pids), thread_ticks(pids), time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - begin
        threads = cpu_by_thread(threads0, thread_ticks(pids), took)
        return (cpu_seconds(pids) - cpu0) / took * 100.0, sum(w for _, _, w in threads), threads

    def idle(self, proc, run):
        """CPU and wake-ups of a desktop player that sits with its window open, before
        Play (long rounds only)."""
        if self.duration <= SHORT_PLAY:
            return
        run.idle_cpu, run.idle_wakeups, run.idle_threads = self.sit(proc, self.idle_seconds)

    def stopped(self, proc, run, origin):
        """CPU and wake-ups of the player after its Stop button, with its window open."""
        sx, sy = self.places["stop"]
        self.desk.click(origin[0] + sx, origin[1] + sy)
        self.wait_quiet()
        # Off the buttons, so that none stays drawn hovered; then the last statuses.
        xdotool(self.env, "mousemove", "0", "0")
        time.sleep(1.0)
        inputs = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=self.desk.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        run.stopped_streams = len([line for line in inputs.splitlines() if line.strip()])
        run.stopped_cpu, run.stopped_wakeups, run.stopped_threads = self.sit(proc, self.after_stop)

    def listen(self, proc, run, play_at):
        """From the Play action: the first sound, then DURATION seconds of playback."""
        first = dk.wait_for("the first sound", lambda: self.monitor.first_sound() or proc.poll() is not None,
                            timeout=30, interval=0.002)
        if first is True:
            raise dk.Failure("the player ended (code %s) without a sound" % proc.returncode)
        run.first = first - play_at
        begin = time.monotonic()
        pids = tree(proc.pid)
        cpu0 = cpu_seconds(pids)
        threads0 = thread_ticks(pids)
        while time.monotonic() < begin + self.duration and proc.poll() is None:
            time.sleep(0.1)
        if proc.poll() is not None:
            raise dk.Failure("the player ended (code %s) while playing" % proc.returncode)
        pids = tree(proc.pid)
        seconds = time.monotonic() - begin
        run.cpu = (cpu_seconds(pids) - cpu0) / seconds * 100.0
        run.threads = cpu_by_thread(threads0, thread_ticks(pids), seconds)
        run.total_cpu = cpu_seconds(pids)
        run.peak = peak_mib(pids)
        run.gaps = self.monitor.gap_count()
        run.level = self.monitor.playing_level(begin)
        run.breakdown = memory_breakdown(proc.pid)
        self.monitor.disarm()

    # -- Kestrune ---------------------------------------------------------------------

    def calibrate(self):
        """Where the genre, the station row, the tree and the list lie in the window,
        read once through the screen-reader bus and then clicked blind, so that the
        measured runs carry no screen-reader bridge."""
        proc, started = self.spawn("kestrune-calibration", [self.exe], env=self.desk.env)
        try:
            main = self.window(proc, started, "kestrune")
            dk.wait_for("the window to be viewable", lambda: self.watcher.viewable(main.id))

            def control(name, role=None):
                app = dk.accessible_app("kestrune")
                for acc, _ in dk.walk(app) if app is not None else ():
                    try:
                        if acc.name == name and (role is None or acc.getRoleName() == role) and dk.showing(acc):
                            return acc
                    except Exception:
                        continue
                return None

            def frame():
                app = dk.accessible_app("kestrune")
                for i in range(app.childCount if app is not None else 0):
                    top = app.getChildAtIndex(i)
                    if top is not None and top.name == "Kestrune" and dk.showing(top):
                        return top
                return None

            top = dk.wait_for("the window on the screen-reader bus", frame, timeout=60)

            def relative(acc):
                x, y, w, h = dk.extents(acc)
                fx, fy, _, _ = dk.extents(top)
                return (x - fx, y - fy, w, h)

            play = relative(dk.wait_for("PlayButton", lambda: control("PlayButton", "push button"), timeout=30))
            client = (play[0] - PLAY_BUTTON[0], play[1] - PLAY_BUTTON[1])
            genre = relative(dk.wait_for(GENRE, lambda: control(GENRE, "table cell"), timeout=30))
            tree_rect = relative(dk.wait_for("TreeView1", lambda: control("TreeView1"), timeout=30))
            list_rect = relative(dk.wait_for("ListView1", lambda: control("ListView1"), timeout=30))
            ox, oy, _, _ = self.watcher.geometry(main.id)
            self.desk.click(ox + genre[0] + genre[2] // 2, oy + genre[1] + genre[3] // 2)
            row = relative(dk.wait_for("the row %r" % STATION, lambda: control(STATION, "table cell"), timeout=30))
            self.places = {
                "genre": (genre[0] + genre[2] // 2, genre[1] + genre[3] // 2),
                "row": (row[0] + min(row[2] // 2, 60), row[1] + row[3] // 2),
                "row_rect": (row[0], row[1], max(1, list_rect[0] + list_rect[2] - row[0] - 4), row[3]),
                "play": (client[0] + PLAY_BUTTON[0] + DISC_CENTRE[0], client[1] + PLAY_BUTTON[1] + DISC_CENTRE[1]),
                # The stop picture's disc lies where the play picture's does.
                "stop": (client[0] + STOP_BUTTON[0] + DISC_CENTRE[0], client[1] + STOP_BUTTON[1] + DISC_CENTRE[1]),
                "tree": tree_rect,
                "list": list_rect,
            }
            log("places in the window:", self.places)
        finally:
            stop_proc(proc)
        # The screen reader goes away: applications started from now on stay unexposed.
        self.desk.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                       "variant:boolean:false"], timeout=30)

    def abs_rect(self, origin, rect):
        return (origin[0] + rect[0], origin[1] + rect[1], rect[2], rect[3])

    def kestrune(self):
        run = Run()
        self.wait_quiet()
        proc, started = self.spawn("kestrune", [self.exe])
        try:
            main = self.window(proc, started, "kestrune")
            run.mapped = min(t for t in main.managed + main.mapped if t >= started) - started
            origin = self.watcher.geometry(main.id)[:2]
            tree_rect = self.abs_rect(origin, self.places["tree"])
            # The tree as it stays, with its texts drawn: the last change before it rests.
            shown = self.screen.settled(tree_rect, time.monotonic(), quiet=1.0, min_colours=3)
            run.startup = max(shown, started + run.mapped) - started

            gx, gy = self.places["genre"]
            list_rect = self.abs_rect(origin, self.places["list"])
            before = self.screen.digest(list_rect)
            self.desk.click(origin[0] + gx, origin[1] + gy)
            dk.wait_for("the station list to fill", lambda: self.screen.digest(list_rect) != before, timeout=30,
                        interval=0.01)
            self.screen.settled(list_rect, time.monotonic(), quiet=0.3)
            rx, ry = self.places["row"]
            row_rect = self.abs_rect(origin, self.places["row_rect"])
            before = self.screen.digest(row_rect)
            self.desk.click(origin[0] + rx, origin[1] + ry)
            dk.wait_for("the station row to be selected", lambda: self.screen.digest(row_rect) != before,
                        timeout=30, interval=0.01)
            px, py = self.places["play"]
            xdotool(self.env, "mousemove", "--sync", origin[0] + px, origin[1] + py)
            self.idle(proc, run)
            self.wait_quiet()
            self.monitor.arm()
            play_at = time.monotonic()
            xdotool(self.env, "click", 1)
            self.listen(proc, run, play_at)
            if self.after_stop > 0 and not self.after_stop_done and self.duration > SHORT_PLAY:
                self.after_stop_done = True
                self.stopped(proc, run, origin)
        finally:
            stop_proc(proc)
        return run

    def qt_window(self):
        """A bare Qt Widgets window: what Qt alone costs a player at start-up."""
        run = Run()
        proc, started = self.spawn("qt-window", [self.qt_exe])
        try:
            main = self.window(proc, started, "qt-window")
            run.mapped = min(t for t in main.managed + main.mapped if t >= started) - started
            rect = self.watcher.geometry(main.id)
            shown = self.screen.settled(rect, time.monotonic(), quiet=1.0)
            run.startup = max(shown, started + run.mapped) - started
            pids = tree(proc.pid)
            run.peak = peak_mib(pids)
            run.breakdown = memory_breakdown(proc.pid)
        finally:
            stop_proc(proc)
        return run

    # -- the command-line players ------------------------------------------------------

    def command_line(self, name, argv, stop_signal=signal.SIGTERM):
        run = Run()
        self.wait_quiet()
        self.monitor.arm()
        proc, started = self.spawn(name, argv)
        try:
            self.listen(proc, run, started)
        finally:
            stop_proc(proc, stop_signal)
        return run

    def mpv(self):
        """mpv already running, idle, told to play through its IPC socket: the clock
        starts as `loadfile` is sent, as Kestrune's starts at the Play click."""
        run = Run()
        self.wait_quiet()
        folder = tempfile.mkdtemp(prefix="kestrune-bench-mpv-")
        path = os.path.join(folder, "ipc")
        proc, started = self.spawn("mpv", ["mpv", "--idle=yes", "--no-video", "--no-terminal",
                                           "--input-ipc-server=" + path])
        try:
            ipc = dk.wait_for("mpv's IPC socket", lambda: proc.poll() is not None or MpvIpc.connect(path),
                              timeout=30, interval=0.01)
            if ipc is True:
                raise dk.Failure("mpv ended (code %s) before its IPC socket answered" % proc.returncode)
            with ipc:
                ipc.command("get_property", "idle-active")
                run.startup = time.monotonic() - started
                self.idle(proc, run)
                self.wait_quiet()
                self.monitor.arm()
                play_at = time.monotonic()
                ipc.send("loadfile", self.url)
                self.listen(proc, run, play_at)
        finally:
            stop_proc(proc)
            shutil.rmtree(folder, ignore_errors=True)
        return run

    def ffplay(self):
        return self.command_line("ffplay", ["ffplay", "-nodisp", "-loglevel", "quiet", self.url])

    def gst_launch(self):
        return self.command_line("gst-launch", ["gst-launch-1.0", "-q", "playbin", "uri=" + self.url],
                                 signal.SIGINT)

    # -- Goodvibes -----------------------------------------------------------------------

    def client(self, *args, check=True, timeout=30):
        r = subprocess.run(["goodvibes-client"] + list(args), env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout * dk.SCALE)
        if check and r.returncode != 0:
            raise dk.Failure("goodvibes-client %s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def goodvibes_up(self):
        proc, started = self.spawn("goodvibes", ["goodvibes"])
        dk.wait_for("goodvibes on the session bus", lambda: proc.poll() is not None or self.client(
            "is-running", check=False, timeout=10).strip().lower() == "true", timeout=60, interval=0.02)
        if proc.poll() is not None:
            raise dk.Failure("goodvibes ended (code %s)" % proc.returncode)
        return proc, started

    def goodvibes_quit(self, proc):
        try:
            self.client("quit", check=False, timeout=10)
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        stop_proc(proc)

    def goodvibes_setup(self):
        """The station in Goodvibes' list, as a user would have added it once."""
        proc, _ = self.goodvibes_up()
        try:
            # Its interfaces come on the bus one by one after its name does.
            def station_list():
                text = self.client("list", check=False)
                return None if "Error" in text else text

            listed = dk.wait_for("goodvibes' station list", station_list, timeout=30)
            if self.url not in listed:
                self.client("add", self.url, STATION)
            log("goodvibes lists %d stations, ours among them" % self.client("list").count("://"))
        finally:
            self.goodvibes_quit(proc)

    def goodvibes(self):
        run = Run()
        self.wait_quiet()
        proc, started = self.goodvibes_up()
        try:
            main = self.window(proc, started, "goodvibes")
            run.mapped = min(t for t in main.managed + main.mapped if t >= started) - started
            rect = self.watcher.geometry(main.id)
            shown = self.screen.settled(rect, time.monotonic(), quiet=1.0, min_colours=3)
            run.startup = max(shown, started + run.mapped) - started
            self.idle(proc, run)
            self.monitor.arm()
            play_at = time.monotonic()
            self.client("play", STATION)
            self.listen(proc, run, play_at)
        finally:
            self.goodvibes_quit(proc)
        return run


# --- the report --------------------------------------------------------------------

def player_versions(players):
    commands = {"mpv": ["mpv", "--version"], "ffplay": ["ffplay", "-version"],
                "gst-launch": ["gst-launch-1.0", "--version"], "goodvibes": ["goodvibes", "--version"]}
    out = []
    for name in players:
        if name in commands:
            r = subprocess.run(commands[name], capture_output=True, text=True)
            lines = [l for l in (r.stdout + r.stderr).splitlines() if l.strip()]
            line = next((l for l in lines if "GStreamer" in l), lines[0]) if name == "gst-launch" and lines else \
                (lines[0] if lines else "?")
            out.append(" ".join(line.split()[:3]))
    return out



def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def report(results, runs, short_runs, duration, floors, reference, after_stop=0.0, idle_seconds=IDLE):
    def fmt(v, f):
        return "-" if v is None else f % v

    figures = {}
    for name, rs in results.items():
        long_rs = [r for r in rs if r.long]
        figures[name] = {
            "first": median([r.first for r in rs]), "startup": median([r.startup for r in rs]),
            "mapped": median([r.mapped for r in rs]),
            "cpu": median([r.cpu for r in long_rs]), "peak": median([r.peak for r in long_rs]),
            "gaps": sum(r.gaps or 0 for r in long_rs), "level": median([r.level for r in long_rs]),
            "n": len(long_rs), "n_first": len([r for r in rs if r.first is not None]),
        }
    mine = figures.get("kestrune")

    def ratio(name, key):
        v, m = figures[name][key], mine and mine[key]
        return None if not v or m is None else m / v

    print()
    print("Medians: first sound and start-up over all rounds (%d of %.0f s, %d of %.0f s), CPU and memory over the"
          % (runs, duration, short_runs, SHORT_PLAY))
    print("%d long ones (CPU over %.0f s of playback). K/x = Kestrune's figure / the player's." % (runs, duration))
    head = "%-11s %4s %4s %8s %6s %7s %6s %9s %6s %10s %6s %9s %5s %7s" % (
        "player", "runs", "long", "first s", "K/x", "CPU %", "K/x", "peak MiB", "K/x", "start-up s", "K/x",
        "mapped s", "gaps", "level")

    def row(name, f, first_ratio=True):
        print("%-11s %4d %4d %8s %6s %7s %6s %9s %6s %10s %6s %9s %5d %7s" % (
            name, f["n_first"], f["n"], fmt(f["first"], "%.3f"),
            fmt(ratio(name, "first"), "%.2f") if first_ratio else "-",
            fmt(f["cpu"], "%.2f"), fmt(ratio(name, "cpu"), "%.2f"),
            fmt(f["peak"], "%.1f"), fmt(ratio(name, "peak"), "%.2f"),
            fmt(f["startup"], "%.3f"), fmt(ratio(name, "startup"), "%.2f"),
            fmt(f["mapped"], "%.3f"), f["gaps"], fmt(f["level"], "%.3f")))

    print(head)
    print("-" * len(head))
    for name, f in figures.items():
        if name not in STARTED_PER_PLAY:
            row(name, f)
    cold = [n for n in figures if n in STARTED_PER_PLAY]
    if cold:
        print("started for each Play, so first sound from process start, their start-up included:")
        for name in cold:
            row(name, figures[name], first_ratio=False)
    print()
    print("first: from the Play action to the first sound at the sink: Kestrune's Play click, the `loadfile` sent")
    print("to an mpv already running and idle, `goodvibes-client play` to a running Goodvibes; ffplay and")
    print("gst-launch from process start (their start-up in it; not compared).")
    print("start-up: Kestrune to its genre tree drawn filled, Goodvibes to its window drawn as it stays, mpv to its")
    print("IPC socket answering; mapped: to the window taken on by the window manager; gaps: silent stretches of")
    print("%d ms or more after the first sound, over the long rounds; level: median RMS of the sink while playing."
          % (GAP * 1000))

    idle = [(n, median([r.idle_cpu for r in rs if r.long]), median([r.idle_wakeups for r in rs if r.long]))
            for n, rs in results.items()]
    idle = [i for i in idle if i[1] is not None]
    if idle:
        print()
        print("Sitting idle before Play, the window open (mpv: waiting on its socket), %.0f s per long round: %s"
              % (idle_seconds, "; ".join(
            "%s CPU %.2f %%, %.1f wake-ups/s" % i for i in idle)))
    for r in results.get("kestrune", []):
        if r.long and r.idle_threads:
            print("  Kestrune's threads then (the first long round): %s" % (", ".join(
                "%s %.2f (%.1f/s)" % t for t in r.idle_threads if t[1] > 0 or t[2] > 0) or "none ran"))
            break
    for r in results.get("kestrune", []):
        if r.stopped_cpu is None:
            continue
        print()
        print("Kestrune after Stop, the window open (%.0f s, in the first long round): CPU %.2f %%, %.1f wake-ups/s,"
              % (after_stop, r.stopped_cpu, r.stopped_wakeups))
        print("  %d playback streams left in the sound server; by thread: %s" % (r.stopped_streams, ", ".join(
            "%s %.2f (%.1f/s)" % t for t in r.stopped_threads if t[1] > 0 or t[2] > 0) or "no thread ran"))

    floor = median(floors)
    if floor is not None:
        print()
        print("Icecast's own delay to the first byte of audio, as a plain client sees it: %.3f s (median of %d,"
              % (floor, len(floors)))
        print("%.3f to %.3f). It is part of every player's first sound; what each adds beyond it:"
              % (min(floors), max(floors)))
        m = mine["first"] - floor if mine and mine["first"] is not None else None
        for name, f in figures.items():
            if f["first"] is None:
                continue
            beyond = f["first"] - floor
            if name in STARTED_PER_PLAY:
                print("  %-11s %.3f s   (from process start, start-up included)" % (name, beyond))
                continue
            print("  %-11s %.3f s%s" % (name, beyond, "   K/x %.2f" % (m / beyond)
                                        if m is not None and beyond > 0 and name != "kestrune" else ""))

    if reference:
        peak = median([r.peak for r in reference])
        shown = median([r.startup for r in reference])
        print()
        print("A bare Qt Widgets window of the player's size (bench/player/qt_window.cpp): peak %.1f MiB, drawn after"
              % peak)
        print("%.3f s (median of %d).%s" % (shown, len(reference), "" if not mine or mine["peak"] is None else
                                           " Kestrune's peak beyond it: %.1f MiB." % (mine["peak"] - peak)))

    if mine:
        others = [n for n in figures if n != "kestrune"]
        print()
        print("Goal, Kestrune against the best of the others in this run (first sound: of those told to play while")
        print("running):")
        for key, label, goal in (("first", "first sound", 0.8), ("cpu", "CPU", 0.7), ("peak", "peak memory", 0.9)):
            vals = [(figures[n][key], n) for n in others if figures[n][key]
                    and not (key == "first" and n in STARTED_PER_PLAY)]
            if not vals or mine[key] is None:
                print("  %-12s -" % label)
                continue
            best, who = min(vals)
            r = mine[key] / best
            print("  %-12s %.2f x %s (goal <= %.1f): %s" % (label, r, who, goal, "met" if r <= goal else "NOT met"))
        if floor is not None and mine["first"] is not None:
            beyond = mine["first"] - floor
            print("  %-12s %.3f s beyond Icecast's first byte (goal <= %.3f s): %s"
                  % ("first sound", beyond, BEYOND_GOAL, "met" if beyond <= BEYOND_GOAL else "NOT met"))

    print()
    print("CPU by thread over the playback of the last long round (per cent of one core, wake-ups a second;")
    print("threads by name, a thread without a name of its own by its id):")
    for name, rs in results.items():
        last = next((r for r in reversed(rs) if r.long and r.threads), None)
        if last is not None:
            print("  %-11s %s" % (name, ", ".join("%s %.2f (%.0f/s)" % kv for kv in last.threads[:8]
                                                  if kv[1] >= 0.05 or kv[2] >= 10)))

    print()
    print("Resident memory at the end of the last long round, by what it maps (MiB):")
    rows = list(results.items()) + ([("qt-window", reference)] if reference else [])
    for name, rs in rows:
        last = next((r for r in reversed(rs) if r.long and r.breakdown), None)
        if last is None:
            continue
        total = sum(v for _, v in last.breakdown)
        parts = ", ".join("%s %.1f" % (k, v) for k, v in last.breakdown[:10] if v >= 0.5)
        print("  %-11s %6.1f: %s" % (name, total, parts))
    return figures


# --- the run -------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5, help="rounds (each player once per round)")
    ap.add_argument("--short-runs", type=int, default=10,
                    help="further rounds of %.0f s each, for first sound and start-up only" % SHORT_PLAY)
    ap.add_argument("--duration", type=float, default=60.0, help="seconds of playback per CPU and memory figure")
    ap.add_argument("--idle", type=float, default=IDLE,
                    help="seconds the desktop players are measured idle before Play, in each long round")
    ap.add_argument("--idle-after-stop", type=float, default=60.0,
                    help="seconds Kestrune is measured after its Stop, in the first long round (0: not)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench-player"))
    ap.add_argument("--players", default=",".join(PLAYERS))
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--commit", default="HEAD", help="the committed version of the player to build (default HEAD)")
    ap.add_argument("--work-tree", action="store_true",
                    help="build the work tree as it is, uncommitted changes included, instead of --commit")
    ap.add_argument("--exe", help="an already built player (its catalog and check-in ports must be those "
                                  "in <build-dir>/bench-ports.json)")
    ap.add_argument("--json", help="also write the medians and every run here")
    ap.add_argument("--seed", type=int, help="of the players' order, shuffled each round (default: a new one)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    order_rng = random.Random(seed)
    log("the players' order is shuffled each round with --seed %d" % seed)
    players = [p for p in args.players.split(",") if p]
    for p in players:
        if p not in PLAYERS:
            ap.error("unknown player %r (known: %s)" % (p, ", ".join(PLAYERS)))

    base.ensure_packages(EXTRA_PACKAGES)
    build_dir = os.path.abspath(args.build_dir)
    ports = choose_ports(build_dir)
    exe, production_host, version = None, "kestrune.example.net", None
    if args.exe:
        exe, version = os.path.abspath(args.exe), args.exe
    elif "kestrune" in players:
        exe, production_host, version = build_player(build_dir, ports, args.jobs,
                                                     "" if args.work_tree else args.commit)
    qt_exe = build_qt_window(build_dir) if "kestrune" in players else None
    from icecast_harness import IcecastHarness

    results = {p: [] for p in players}
    floors = []
    reference = []   # the bare Qt window
    artifacts = os.path.join(build_dir, "bench-player")
    with dk.Desktop(artifacts, "bench") as desk:
        desk.start_x()
        dk.XWatcher.instance()
        desk.start_window_manager()
        desk.start_session_bus()
        sink = desk.start_sound("bench_null")
        ice = IcecastHarness(mounts=["mp3"], station_name=STATION_NAME, port=ports["icecast"], warmup=5.0)
        ice.start()
        desk.closers.append(ice.stop)
        url = ice.url("mp3")
        if production_host != "kestrune.example.net":
            log("the check-in folder is served under kestrune.example.net; this build checks in at",
                production_host)
        desk.spawn("checkin-server", [os.path.join(ROOT, "server", "serve.sh"), str(ports["checkin"])])
        dk.wait_for("the check-in server", lambda: base.port_answers(ports["checkin"]))
        # The pointer stays off the windows, so that nothing is drawn hovered.
        xdotool(desk.env, "mousemove", "0", "0")
        monitor = Monitor(desk, sink)
        desk.closers.append(monitor.stop)
        bench = Bench(desk, monitor, exe, url, args.duration)
        bench.qt_exe = qt_exe
        bench.after_stop = args.idle_after_stop
        bench.idle_seconds = args.idle
        if "kestrune" in players:
            bench.calibrate()
        if "goodvibes" in players:
            bench.goodvibes_setup()
        runners = {"kestrune": bench.kestrune, "mpv": bench.mpv, "ffplay": bench.ffplay,
                   "gst-launch": bench.gst_launch, "goodvibes": bench.goodvibes}
        # Long rounds give every figure; short ones only add first sounds and start-ups,
        # which vary most from one connection to the next.
        schedule = [args.duration] * args.runs + [SHORT_PLAY] * args.short_runs
        for round_no, duration in enumerate(schedule, 1):
            bench.duration = duration
            for _ in range(3):
                floors.append(icecast_first_byte(url))
                time.sleep(0.3)
            order = list(players)
            order_rng.shuffle(order)
            log("round %d, in the order %s" % (round_no, ", ".join(order)))
            for name in order:
                try:
                    xdotool(desk.env, "mousemove", "0", "0")
                    r = runners[name]()
                    r.long = duration == args.duration
                    results[name].append(r)
                    log("round %d %-10s first sound %.3f s, CPU %.2f %%, peak %.1f MiB%s" % (
                        round_no, name, r.first, r.cpu, r.peak,
                        ", start-up %.3f s" % r.startup if r.startup is not None else ""))
                except dk.Failure as e:
                    monitor.disarm()
                    log("round %d %s failed: %s" % (round_no, name, e))
                    desk.screenshot("failure-%s-%d" % (name, round_no))
            if qt_exe and round_no <= args.runs:
                try:
                    reference.append(bench.qt_window())
                except dk.Failure as e:
                    log("round %d: the bare Qt window failed: %s" % (round_no, e))
    print()
    print("Versions: Kestrune %s; %s" % (version or "-", "; ".join(player_versions(players))))
    print("The players' order, shuffled each round: --seed %d" % seed)
    figures = report(results, args.runs, args.short_runs, args.duration, floors, reference, args.idle_after_stop, args.idle)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seed": seed, "medians": figures, "icecast_first_byte": floors, "qt_window": [vars(r) for r in reference], "runs": {n: [vars(r) for r in rs] for n, rs in results.items()}},
                      f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
