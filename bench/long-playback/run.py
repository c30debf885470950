#!/usr/bin/python3
"""Long playback: the player's real window (offscreen) with our audio library,
playing one local Icecast mount for a long time while its title changes every
2 seconds. Records the player's resident memory each minute, its CPU time, the
output underruns the library counts, and the gaps in what was played: by
default at the monitor of the null sink of a sound server of the run's own
(PulseAudio, or PipeWire with --output pipewire; parec into a pipe, scanned as it
comes, so nothing is stored); with --output file, what the library's file output
wrote into the pipe.

The goals: no memory growth beyond 256 KiB after the first minute, no underrun,
no gap.

  bench/long-playback/run.py [--minutes 30] [--mount mp3] [--title-every 2]
                             [--output pulseaudio|pipewire|file]
                             [--load] [--load-cpus N] [--load-build-jobs N]
                             [--build-dir build/long-playback] [--no-build] [--json FILE]

--load runs, beside the player, what a developer's desktop does during a build:
`stress-ng --cpu N --io 2 --vm 2` (N: --load-cpus, 0 = every core) and a clean
build of the project over and over (--load-build-jobs jobs, in a folder of its
own). On a machine shared with others, keep N and the jobs modest and say so.

The station stands for a server elsewhere on the internet, and the sound server
runs raised as a desktop's does (PulseAudio asks for nice -11): when the run may
raise priorities (root), Icecast, its sources, the sound server and the recorder
run at nice -10, and the player and the load at the niceness the run was started
with. A title change that Icecast refuses (its source was lost) is counted and
makes the run one that could not be made.

Builds the player (this folder's CMakeLists.txt, the whole tree as a subproject)
in its own build folder first. Needs Debian's icecast2 and ffmpeg (the test
harness's packages, see tools/install-deps.sh). Exit code 0 when the goals are
met, 1 when not, 2 when the run could not be made.
"""

import argparse
import functools
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "bench", "long-playback")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from icecast_harness import IcecastHarness  # noqa: E402
import script_base as base  # noqa: E402

RATE = 44100
CHANNELS = 2
SILENT = 1e-4          # below this every channel counts as silence (-80 dBFS)
GAP_FRAMES = 44        # 1 ms of silence while the tone plays is a gap
STATION = "Long Playback Radio"
GOAL_GROWTH_KIB = 256
SINK = "long_playback"


START_NICE = os.getpriority(os.PRIO_PROCESS, 0)
SERVER_NICE = -10


def raise_priority():
    """Raises this process (and so what it starts afterwards) to SERVER_NICE; its
    threads started afterwards share it. False when not allowed."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, SERVER_NICE)
        return True
    except OSError:
        return False


def normal_priority():
    """preexec_fn: the child runs at the niceness the run was started with."""
    os.setpriority(os.PRIO_PROCESS, 0, START_NICE)


log = functools.partial(base.log, "long-playback:")


def build(build_dir):
    subprocess.run(["cmake", "-S", HERE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = str(min(8, os.cpu_count() or 2))
    subprocess.run(["cmake", "--build", build_dir, "--target", "long_playback_player", "-j", jobs], check=True)
    return os.path.join(build_dir, "long_playback_player")


class OutputScanner(threading.Thread):
    """Reads float32 stereo from the pipe the output driver writes, and counts the
    silent runs that fall between sound: where the output had nothing to play."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.frames = 0
        self.sounding = False      # sound has begun
        self.silent_run = 0        # silent frames in a row, up to now
        self.gaps = []             # (start frame, length in frames) of silent runs that sound followed
        self.counting = True       # cleared before the sound is stopped on purpose
        self.lock = threading.Lock()

    def scan(self, silent):
        # Run lengths of the silent frames of this piece, carried across pieces.
        n = len(silent)
        if n == 0:
            return
        edges = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8))) + 1
        starts = numpy.concatenate(([0], edges))
        ends = numpy.concatenate((edges, [n]))
        for s, e in zip(starts, ends):
            if silent[s]:
                self.silent_run += int(e - s)
            else:
                if self.sounding and self.silent_run >= GAP_FRAMES and self.counting:
                    with self.lock:
                        self.gaps.append((self.frames + int(s) - self.silent_run, self.silent_run))
                self.sounding = True
                self.silent_run = 0

    def run(self):
        rest = b""
        frame_bytes = 4 * CHANNELS
        with open(self.path, "rb") as pipe:
            while True:
                data = pipe.read(frame_bytes * 4096)
                if not data:
                    break
                data = rest + data
                whole = len(data) // frame_bytes * frame_bytes
                rest = data[whole:]
                samples = numpy.frombuffer(data[:whole], dtype=numpy.float32).reshape(-1, CHANNELS)
                self.scan(numpy.max(numpy.abs(samples), axis=1) < SILENT)
                self.frames += len(samples)

    def summary(self):
        with self.lock:
            gaps = list(self.gaps)
        lengths = [n for _, n in gaps]
        return {"frames": self.frames, "gaps": len(gaps),
                "longest_gap_ms": round(max(lengths) * 1000.0 / RATE, 1) if gaps else 0.0,
                "gap_ms_total": round(sum(lengths) * 1000.0 / RATE, 1),
                # where each gap began, in seconds of output, and how long it was (ms)
                "gap_list": [[round(at / RATE, 3), round(n * 1000.0 / RATE, 1)] for at, n in gaps]}


class SoundServer:
    """A sound server of the run's own with a null sink as the default output, in a
    private runtime folder; parec writes what reaches the sink into `fifo`."""

    def __init__(self, kind, work, fifo):
        self.kind = kind
        self.procs = []
        run = os.path.join(work, "run")
        os.makedirs(run, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=run, XDG_STATE_HOME=os.path.join(work, "state"),
                        XDG_CONFIG_HOME=os.path.join(work, "config"),
                        PULSE_SERVER="unix:" + os.path.join(run, "pulse", "native"),
                        PULSE_COOKIE=os.path.join(work, "cookie"))
        self.env.pop("PULSE_SINK", None)
        logs = open(os.path.join(work, "sound-server.log"), "w")
        if kind == "pulseaudio":
            os.makedirs(os.path.join(run, "pulse"), mode=0o700)
            self.spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                        "--use-pid-file=no", "-L", "module-native-protocol-unix auth-anonymous=1 socket="
                        + os.path.join(run, "pulse", "native"), "-L", "module-null-sink sink_name=" + SINK,
                        "-L", "module-always-sink"], logs)
            self.wait_ready()
        else:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=logs, env=self.env, text=True)
            self.procs.append(bus)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            for exe in ("pipewire", "wireplumber", "pipewire-pulse"):
                self.spawn([exe], logs)
            self.wait_ready()
            self.pactl("load-module", "module-null-sink", "sink_name=" + SINK)
        deadline = time.monotonic() + 10
        while self.pactl("set-default-sink", SINK) != 0 or SINK not in self.output("get-default-sink"):
            if time.monotonic() > deadline:
                raise RuntimeError("the null sink did not become the default")
            time.sleep(0.05)
        self.spawn(["parec", "--device=%s.monitor" % SINK, "--format=float32le", "--rate=%d" % RATE,
                    "--channels=%d" % CHANNELS, "--raw", "--latency-msec=50", fifo], logs)

    def spawn(self, argv, logs):
        self.procs.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=logs, env=self.env))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True).returncode

    def output(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True).stdout

    def wait_ready(self):
        deadline = time.monotonic() + 20
        while self.pactl("info") != 0:
            if time.monotonic() > deadline or any(p.poll() is not None for p in self.procs):
                raise RuntimeError("the %s server did not start" % self.kind)
            time.sleep(0.05)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Load:
    """stress-ng and a clean build of the project over and over, beside the player."""

    def __init__(self, work, cpus, jobs):
        self.stop_flag = threading.Event()
        self.stress = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--io", "2", "--vm", "2",
                                        "--vm-bytes", "256M", "--quiet"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=normal_priority)
        self.build_dir = os.path.join(work, "load-build")
        self.jobs = jobs
        self.builds = 0
        self.current = None
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        subprocess.run(["cmake", "-S", ROOT, "-B", self.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DKESTRUNE_BUILD_TESTS=OFF", "-DKESTRUNE_BUILD_BENCH=OFF"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=normal_priority)
        while not self.stop_flag.is_set():
            self.current = subprocess.Popen(["cmake", "--build", self.build_dir, "--clean-first", "-j", str(self.jobs)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=normal_priority)
            self.current.wait()
            self.builds += 1

    def stop(self):
        if self.stop_flag.is_set():
            return
        self.stop_flag.set()
        for p in (self.current, self.stress):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.thread.join(timeout=30)


def proc_figures(pid):
    """Resident memory (KiB) and CPU time (s, user + system) of a process."""
    rss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    return rss, cpu


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--mount", default="mp3", choices=["mp3", "aac", "ogg", "opus"])
    ap.add_argument("--title-every", type=float, default=2.0, help="seconds between title changes")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "long-playback"))
    ap.add_argument("--no-build", action="store_true", help="use the player already in --build-dir")
    ap.add_argument("--output", default="pulseaudio", choices=["pulseaudio", "pipewire", "file"],
                    help="where the sound goes and is scanned (default: a PulseAudio server of the run's own)")
    ap.add_argument("--load", action="store_true", help="stress-ng and a build loop beside the player")
    ap.add_argument("--load-cpus", type=int, default=0, help="stress-ng --cpu (0: every core)")
    ap.add_argument("--load-build-jobs", type=int, default=2 * (os.cpu_count() or 2))
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args(argv)

    player = os.path.join(args.build_dir, "long_playback_player")
    if not args.no_build:
        player = build(args.build_dir)
    raised = raise_priority()
    log("station, sound server and recorder at nice %d" % SERVER_NICE if raised else
        "priorities cannot be raised here: everything runs at nice %d" % START_NICE)

    work = tempfile.mkdtemp(prefix="kestrune-long-")
    # Registered first, so it runs last: after the servers and the load have ended.
    atexit.register(shutil.rmtree, work, True)
    fifo = os.path.join(work, "output.fifo")
    os.mkfifo(fifo)
    catalog = os.path.join(work, "catalog")
    os.mkdir(catalog)

    sound = None
    load = None
    with IcecastHarness(mounts=[args.mount], station_name=STATION, title="Long Artist - Song 0") as ice:
        scanner = OutputScanner(fifo)
        scanner.start()
        if args.output == "file":
            env = dict(os.environ, KESTRUNE_BASS_OUTPUT="file:" + fifo)
        else:
            sound = SoundServer(args.output, work, fifo)
            atexit.register(sound.stop)  # also when the run ends early
            env = dict(sound.env)
        env.update(QT_QPA_PLATFORM="offscreen", KESTRUNE_BASS_STATS="1")
        if args.load:
            load = Load(work, args.load_cpus, args.load_build_jobs)
            atexit.register(load.stop)
        proc = subprocess.Popen([player, ice.url(args.mount), catalog], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                                preexec_fn=normal_priority)
        seen = {"station": None, "titles": [], "heap": None}
        stderr_lines = []

        def read_stdout():
            for line in proc.stdout:
                kind, _, text = line.rstrip("\n").partition(" ")
                if kind == "station":
                    seen["station"] = text
                elif kind == "title" and text:
                    seen["titles"].append(text)
                elif kind == "heap":
                    seen["heap"] = int(text) // 1024

        def read_stderr():
            for line in proc.stderr:
                stderr_lines.append(line.rstrip("\n"))

        threading.Thread(target=read_stdout, daemon=True).start()
        threading.Thread(target=read_stderr, daemon=True).start()

        deadline = time.monotonic() + 60
        while seen["station"] != STATION:
            if proc.poll() is not None or time.monotonic() > deadline:
                log("the player never showed the station; its messages:", *stderr_lines[-20:])
                proc.kill()
                return 2
            time.sleep(0.05)
        start = time.monotonic()
        log("playing %s for %g minutes" % (ice.url(args.mount), args.minutes))

        samples = []       # (minute, rss KiB, cpu s, heap KiB or None)
        rss, cpu = proc_figures(proc.pid)
        samples.append((0, rss, cpu, seen["heap"]))
        sent = 0
        refused = []       # (second of playback, why) of title changes Icecast did not take
        next_title = start + args.title_every
        next_sample = start + 60
        end = start + args.minutes * 60
        while time.monotonic() < end and proc.poll() is None:
            now = time.monotonic()
            if now >= next_title:
                sent += 1
                try:
                    ice.set_title(args.mount, "Long Artist - Song %d" % sent)
                except Exception as e:  # the station failed, not the player: counted, and the run goes on
                    refused.append((round(now - start, 1), str(e)))
                    log("title change %d refused at %.1f s: %s" % (sent, now - start, e))
                next_title += args.title_every
            if now >= next_sample:
                rss, cpu = proc_figures(proc.pid)
                samples.append((len(samples), rss, cpu, seen["heap"]))
                log("minute %d: %d KiB resident, %s KiB heap, %.1f s CPU, %d titles shown" %
                    (samples[-1][0], rss, seen["heap"], cpu, len(seen["titles"])))
                next_sample += 60
            time.sleep(max(0.0, min(next_title, next_sample, end) - time.monotonic()))
        if proc.poll() is not None:
            log("the player ended early with %s; its messages:" % proc.returncode, *stderr_lines[-20:])
            return 2
        rss, cpu = proc_figures(proc.pid)
        played_seconds = time.monotonic() - start
        if played_seconds - samples[-1][0] * 60 > 5:  # the end, unless a minute's sample was just taken
            samples.append((round(played_seconds / 60, 2), rss, cpu, seen["heap"]))

        scanner.counting = False
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            log("the player did not end after stop")
            proc.kill()
            proc.wait()
        if load:
            load.stop()
            log("load: %d clean builds finished beside the player" % load.builds)
        if sound:
            sound.stop()
        scanner.join(timeout=10)

    stats = None
    for line in stderr_lines:
        m = re.search(r"kestrune-bass: stream \d+: (\d+) frames played, (\d+) underruns, buffer (\d+) bytes", line)
        if m:
            stats = {"frames_played": int(m.group(1)), "underruns": int(m.group(2)), "buffer_bytes": int(m.group(3))}

    after_first = [s[1] for s in samples if s[0] >= 1]
    growth = (max(after_first) - after_first[0]) if after_first else None
    final_growth = (after_first[-1] - after_first[0]) if after_first else None
    heap_after_first = [s[3] for s in samples if s[0] >= 1 and s[3] is not None]
    heap_growth = (heap_after_first[-1] - heap_after_first[0]) if heap_after_first else None
    out = scanner.summary()
    result = {
        "minutes": round(played_seconds / 60, 2), "mount": args.mount, "title_every_s": args.title_every,
        "rss_kib_by_minute": [[m, r] for m, r, _, _ in samples],
        "heap_kib_by_minute": [[m, h] for m, _, _, h in samples],
        "heap_final_minus_first_minute_kib": heap_growth,
        "rss_growth_after_first_minute_kib": growth, "rss_final_minus_first_minute_kib": final_growth,
        "cpu_s": round(cpu, 2), "cpu_percent_of_one_core": round(100 * cpu / played_seconds, 2),
        "titles_sent": sent, "titles_shown": len(seen["titles"]),
        "title_changes_refused": [[at, why] for at, why in refused], "server_nice": SERVER_NICE if raised else None,
        "last_title_shown": seen["titles"][-1] if seen["titles"] else None,
        "library": stats, "output": out,
    }

    result.update(sound_to=args.output, load=bool(args.load), load_builds=load.builds if load else 0)
    print("Long playback: %.1f min of %s from local Icecast, a title change every %g s, sound to %s%s"
          % (result["minutes"], args.mount, args.title_every, args.output,
             ", under load (stress-ng --cpu %d --io 2 --vm 2, builds at -j%d: %d)"
             % (args.load_cpus, args.load_build_jobs, load.builds) if load else ""))
    print("  minute   resident KiB   heap KiB   CPU s")
    for m, r, c, hp in samples:
        print("  %6s   %12d   %8s   %5.1f" % (m, r, hp if hp is not None else "-", c))
    if growth is not None:
        print("  memory growth after the first minute: %+d KiB at most, %+d KiB at the end (goal: at most %d KiB)"
              % (growth, final_growth, GOAL_GROWTH_KIB))
    if heap_growth is not None:
        print("  heap growth after the first minute: %+d KiB at the end" % heap_growth)
    print("  CPU: %.1f s over %.0f s of playback (%.2f %% of one core)" % (cpu, played_seconds,
                                                                         result["cpu_percent_of_one_core"]))
    print("  titles: %d changes sent, %d titles shown in the window, the first one included (last: %s)"
          % (sent, len(seen["titles"]), result["last_title_shown"]))
    if refused:
        print("  the station failed: Icecast refused %d title changes, the first at %.1f s (%s)"
              % (len(refused), refused[0][0], refused[0][1]))
    if stats:
        print("  underruns (the library's count): %d over %d frames played" % (stats["underruns"],
                                                                             stats["frames_played"]))
    else:
        print("  underruns: the library printed no figures")
    print("  gaps in the output (measured): %d, longest %.1f ms, %d frames written"
          % (out["gaps"], out["longest_gap_ms"], out["frames"]))
    if out["gaps"]:
        per_minute = {}
        for at, _ in out["gap_list"]:
            per_minute[int(at // 60)] = per_minute.get(int(at // 60), 0) + 1
        print("  gaps by minute of output: " + ", ".join("%d: %d" % kv for kv in sorted(per_minute.items())))

    ok = (growth is not None and growth <= GOAL_GROWTH_KIB and stats is not None and stats["underruns"] == 0
          and out["gaps"] == 0)
    print("  goals %s" % ("not judged: the station failed" if refused else "met" if ok else "NOT met"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
    if refused:
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
