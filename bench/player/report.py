"""The report: medians over the rounds, the ratios, the goals and the breakdowns."""

import statistics
import subprocess

from players import IDLE, SHORT_PLAY, STARTED_PER_PLAY
from sink import GAP

BEYOND_GOAL = 0.050    # at most this much of the first sound beyond Icecast's own first byte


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
