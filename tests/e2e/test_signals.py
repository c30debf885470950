#!/usr/bin/python3
"""The player ends when it is told to: SIGTERM (kill), SIGINT (Ctrl+C) and SIGHUP (the
end of the session) each end the real executable at once with exit code 0, in every
state a user can leave it in.

For each state of the table and each of the three signals, the end-to-end build is
started on a real desktop stack (Xvfb, openbox, a session bus with the screen-reader
bus, PulseAudio with a null sink, the reference check-in server), brought into the
state with the mouse, the state is confirmed (what the window shows, what the station
server saw, what reached the sink), and then the signal is sent to the player's
process. It must be gone, with exit code 0, within a few seconds.

The stations of the end-to-end catalog point at 127.0.0.1:<icecast port>; here a
scripted stream server of the test support answers there instead of Icecast, with the
behaviour the state needs: accepting and saying nothing (connecting), headers and then
a trickle of audio (buffering), or the tone in real time (playing).

  test_signals.py --exe <e2e build>/app/kestrune --checkin-port 48642 --icecast-port 48000 \\
      --production-host kestrune.example.net --reply-key <hex> --artifacts DIR [--only STATE]

Exit code 0 when every case holds, 1 otherwise (also when a tool is missing).
"""

import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import script_base as base  # noqa: E402  (on the path through desktop)
import player_window as pw  # noqa: E402


SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# Upper bound from the signal to the process being gone; the player needs
# milliseconds, this leaves room for a loaded machine. Below the start-up check-in's
# 5 s time-out, so that waiting that out does not pass for ending.
ENDS_WITHIN = 3.0

# What the player's backstop logs when it ends the process because the window thread
# did not act on the request in time.
BACKSTOP_NOTE = "kestrune: ended on request while the window was busy"
TONE_HZ = 440
STATION_PATH = "/tone.mp3"   # the end-to-end catalog's "Local Tone MP3"
NOTICE = "A notice from the server"

# name; the check-in server's settings (None: a server that never answers); what the station server does with the station's
# request (a scenario of stream_server.py and its options), None when nothing is played;
# how the state is confirmed before the signal; whether the player is started with the
# three signals blocked (a mask a launcher may hand down).
STATES = [
    # The start-up check-in's request, with a check-in server that accepts and says
    # nothing: the window thread waits in it.
    ("checking-in", None, None, "checkin", False),
    ("idle", {}, None, "window", False),
    ("idle-started-blocked", {}, None, "window", True),
    ("connecting", {}, ("/stall-before-headers", {}), "connecting", False),
    # 400 bytes a second: the download buffer fills at a fortieth of the rate it drains.
    ("buffering", {}, ("/icy", {"rate": "400"}), "buffering", False),
    ("playing", {}, ("/icy", {}), "playing", False),
    # The check-in's notice: a box in the middle of start-up, the window opens after OK.
    ("notice-box", {"message": "1", "msg": NOTICE}, None, "box", False),
    # A reply that is not zlib data: the window's error box, also during start-up.
    ("error-box", {"payload": "notzlib"}, None, "box", False),
]
# Starts argv[1:] in this process with SIGTERM, SIGINT and SIGHUP blocked.
BLOCKED_START = ("import os, signal, sys; "
                 "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]); "
                 "os.execv(sys.argv[1], sys.argv[1:])")


def ours(w):
    return w.wm_class is not None and w.wm_class[0] == "kestrune"


class SilentServer:
    """Accepts connections on 127.0.0.1:`port` and never answers; counts them."""

    def __init__(self, port):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((dk.HOST, port))
        self.sock.listen(8)
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, name="silent-server", daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def accepted(self):
        with self.lock:
            return len(self.held)

    def stop(self):
        import socket
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept; closing alone would not
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            for conn in self.held:
                conn.close()


class StationServer:
    """The test support's stream server, in this process, answering every request for
    the station as the current scenario says, and noting what it was asked."""

    def __init__(self, port):
        import stream_server as ss

        class Routed(ss.Handler):
            def dispatch(handler, method, path, q, headers):
                scenario = self.scenario
                if path == STATION_PATH and scenario is not None:
                    path = scenario[0]
                    q = dict(q, **{k: [v] for k, v in scenario[1].items()})
                return ss.Handler.dispatch(handler, method, path, q, headers)

        self.scenario = None
        fixtures = ss.Fixtures()
        fixtures.tone(TONE_HZ)
        self.server = ss.Server(port, fixtures)
        self.server.RequestHandlerClass = Routed
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       name="station-server", daemon=True)
        self.thread.start()

    def serve(self, scenario):
        self.scenario = scenario
        with self.server.log_lock:
            self.server.requests.clear()

    def asked(self):
        with self.server.log_lock:
            return [r["path"] for r in self.server.requests]

    def stop(self):
        self.server.closing.set()
        self.server.shutdown()
        self.server.server_close()


class Case:
    def __init__(self, desk, args, stations, recorder, state, sig):
        self.desk, self.args, self.stations, self.recorder = desk, args, stations, recorder
        self.name, self.settings, self.scenario, self.confirm, self.blocked = state
        self.sig = sig
        self.label = "%s/%s" % (self.name, signal.Signals(sig).name)
        self.took = None

    def run(self):
        desk = self.desk
        if self.settings is None:
            checkin = self.silent = SilentServer(self.args.checkin_port)
        else:
            settings = {"key": self.args.reply_key}
            settings.update(self.settings)
            checkin = desk.start_checkin_server(self.args.checkin_port, self.args.production_host, settings)
        self.stations.serve(self.scenario)
        started = time.monotonic()
        argv = [self.args.exe]
        if self.blocked:
            argv = [sys.executable, "-c", BLOCKED_START] + argv  # the same process, once exec'd
        player = desk.spawn("kestrune-" + self.label.replace("/", "-"), argv)
        try:
            self.bring_into_state(player, started)
            sent = time.monotonic()
            os.kill(player.pid, self.sig)
            code = player.wait(ENDS_WITHIN)
            self.took = time.monotonic() - sent
            if code is None:
                desk.screenshot("still-running-%s" % self.label.replace("/", "-"))
                raise dk.Failure("the player still runs %.0f s after %s" % (ENDS_WITHIN * dk.SCALE, self.label))
            if code != 0:
                raise dk.Failure("the player ended with %s, not 0 (%s)" % (
                    "signal %d" % -code if code < 0 else "exit code %d" % code, self.label))
            # Where the window thread reads its events it ends the process itself; only
            # while it is held in the check-in's request does the backstop step in.
            with open(player.log_path, "rb") as f:
                backstop = BACKSTOP_NOTE in f.read().decode("utf-8", "replace").split("\n--- ")[-1]
            if backstop != (self.confirm == "checkin"):
                raise dk.Failure("the player was ended by %s" % (
                    "its backstop, not by the window thread" if backstop else "the window thread, not its backstop"))
        finally:
            if player.running():
                player.stop()
            desk.procs.remove(player)
            checkin.stop()
            if checkin in desk.procs:
                desk.procs.remove(checkin)

    def bring_into_state(self, player, started):
        watcher = dk.XWatcher.instance()
        if self.confirm == "checkin":
            dk.wait_for("the check-in request", lambda: self.silent.accepted() or not player.running(), timeout=40)
            self.still_running(player, True)
            return
        if self.confirm == "box":
            boxes = dk.wait_for("the player's message box", lambda: [
                w for w in watcher.shown(started) if ours(w) and w.is_dialog and watcher.viewable(w.id)]
                or not player.running(), timeout=40)
            self.still_running(player, boxes)
            mains = [w for w in watcher.shown(started) if pw.is_main(w)]
            if mains:
                raise dk.Failure("the main window was mapped before the box was closed")
            return

        mains = dk.wait_for("the main window", lambda: [
            w for w in watcher.shown(started) if pw.is_main(w)] or not player.running(), timeout=60)
        self.still_running(player, mains)
        import test_desktop
        scenario = test_desktop.Scenario(self.desk, self.args)
        scenario.window = pw.PlayerWindow(watcher, mains[0])
        scenario.shot = lambda what: self.desk.screenshot("%s-%s" % (self.label.replace("/", "-"), what))
        dk.wait_for("the main window to be viewable", lambda: watcher.viewable(mains[0].id))

        def controls():
            try:
                return scenario.control("PlayButton")
            except dk.Failure:  # the window is mapped before its controls reach the bus
                return None

        dk.wait_for("the window's controls on the screen-reader bus", controls, timeout=30)
        if self.confirm == "window":
            return

        scenario.choose_station()
        scenario.press("PlayButton")
        if self.confirm == "playing":
            scenario.recorder = self.recorder
            scenario.wait_tone("the %d Hz tone at the sink after Play" % TONE_HZ)
            return
        dk.wait_for("the station server to be asked for the station",
                    lambda: STATION_PATH in self.stations.asked(), timeout=20)
        want = {"connecting": "connecting...", "buffering": "buffering... "}[self.confirm]
        seen = []

        def probe():
            text = scenario.read_line("Label4", "station")
            if not seen or seen[-1] != text:
                seen.append(text)
            return text.startswith(want)

        try:
            dk.wait_for("the station line to read %r" % want, probe, timeout=20, interval=0.05)
        except dk.Failure as e:
            raise dk.Failure("%s; it read %r" % (e, seen))
        dk.log("the station line reads %r" % seen[-1])
        self.still_running(player, True)

    def still_running(self, player, found):
        if found is True and not player.running():
            raise dk.Failure("the player ended (code %s) before the state was reached:\n%s"
                             % (player.popen.returncode, player.log_tail()))


def main():
    ap = base.end_to_end_arguments(__doc__)
    ap.add_argument("--only", action="append", help="run only these states")
    args = ap.parse_args()
    code = base.end_to_end_start(args, *dk.BASE_TOOLS, "parec", "ffmpeg")
    if code is not None:
        return code

    failures = []
    results = []
    with dk.Desktop(args.artifacts, "signals") as desk:
        try:
            desk.start_x()
            dk.XWatcher.instance()
            desk.start_window_manager()
            desk.start_session_bus()
            sink = desk.start_sound()
            recorder = dk.Recorder(desk, sink)
            stations = StationServer(args.icecast_port)
            desk.closers.append(stations.stop)
        except dk.Failure as e:
            print("the desktop did not start: %s" % e)
            return 1
        for state in STATES:
            if args.only and state[0] not in args.only:
                continue
            for sig in SIGNALS:
                case = Case(desk, args, stations, recorder, state, sig)
                dk.log("case", case.label)
                try:
                    case.run()
                    dk.log("ok", case.label, "ended %.3f s after the signal" % case.took)
                    results.append((case.label, "%.3f s" % case.took))
                except dk.Failure as e:
                    desk.screenshot("failure-%s" % case.label.replace("/", "-"))
                    failures.append("%s: %s" % (case.label, e))
                    results.append((case.label, "FAIL"))
                    dk.log("FAIL", case.label + ":", e)
    print("\n%-30s %s" % ("state/signal", "ended after"))
    for label, took in results:
        print("%-30s %s" % (label, took))
    if not results:
        print("no case ran")
        return 1
    if failures:
        print("\n%d problem(s):\n  %s" % (len(failures), "\n  ".join(failures)))
        return 1
    print("the player ends on every signal in every state")
    return 0


if __name__ == "__main__":
    sys.exit(main())
