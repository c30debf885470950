"""The players and their Play action, each measured from the same kind of action."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import desktop as dk
import script_base as base
from processes import cpu_by_thread, cpu_seconds, memory_breakdown, peak_mib, stop_proc, thread_ticks, tree
from screen import Screen, xdotool
from script_base import log

IDLE = 5.0             # seconds a desktop player sits idle before Play, in a long round (--idle)
SHORT_PLAY = 2.0       # seconds of playback in a round that only adds first sounds
# Players that cannot be left running idle to be told to play: each Play starts one,
# so their first sound counts from process start and holds their start-up.
STARTED_PER_PLAY = ("ffplay", "gst-launch")
GENRE = "Jazz"
STATION = "Local Tone MP3"
# The round Play button and its disc, in the window's client area.
PLAY_BUTTON = (275, 309)
STOP_BUTTON = (308, 309)
DISC_CENTRE = (26, 18)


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
