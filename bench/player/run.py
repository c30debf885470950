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
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import desktop as dk  # noqa: E402  (the end-to-end runs' throw-away desktop)
import script_base as base  # noqa: E402
from building import build_player, build_qt_window, choose_ports  # noqa: E402
from players import IDLE, SHORT_PLAY, Bench  # noqa: E402
from report import player_versions, report  # noqa: E402
from screen import xdotool  # noqa: E402
from script_base import log  # noqa: E402
from sink import Monitor, icecast_first_byte  # noqa: E402

EXTRA_PACKAGES = ["mpv", "ffmpeg", "gstreamer1.0-tools", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                  "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-ugly", "gstreamer1.0-libav",
                  "gstreamer1.0-pulseaudio", "goodvibes", "dbus-x11", "dbus", "pulseaudio", "pulseaudio-utils",
                  "icecast2", "xvfb", "openbox", "xdotool", "x11-utils", "php-cli", "python3-xlib",
                  "python3-numpy", "python3-pyatspi", "at-spi2-core", "imagemagick"]
PLAYERS = ["kestrune", "mpv", "ffplay", "gst-launch", "goodvibes"]
STATION_NAME = "Kestrune Bench FM"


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
