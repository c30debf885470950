#!/usr/bin/python3
"""The start-up check-in's courses on the real executable, on a real X display.

For each course the reference check-in script answers as its settings say (or no
server listens at all); the player is started, its message box is found on the X
server and read through the screen-reader bus, OK is pressed with the keyboard,
and then either the process must end with exit code 0 without its main window
ever having been mapped, or the main window must open afterwards.

  test_checkin.py --exe build/app/kestrune --development-host 127.0.0.1:8642 \
      --production-host kestrune.example.net --reply-key <hex> --artifacts DIR

Exit code 0 when every course holds, 1 when one fails, 77 when the build cannot
be tested this way (a production build checks in with the production host).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import script_base as base  # noqa: E402  (on the path through desktop)
import player_window as pw  # noqa: E402

SKIP = 77

UNREACHABLE = "Error connection to server, Pleser check your Internet Connection [1]"
NO_ARRAY = "Error connection to server, Pleser check your Internet Connection [2] "

# name, the server's settings (None: nothing listens), the box's text, whether the
# box carries the error icon, and what follows OK: "exit" (ends with 0, window never
# shown) or "window" (the window opens with Memo1 visible).
COURSES = [
    ("unreachable", None, UNREACHABLE, False, "exit"),
    ("trailing-line-break", {"envelope": "newline"}, UNREACHABLE, False, "exit"),
    ("empty-payload", {"payload": "empty"}, NO_ARRAY, False, "exit"),
    ("error", {"error": "1", "errormsg": "This version is no longer supported"},
     "Error!\n\rThis version is no longer supported", False, "exit"),
    ("error-before-message", {"error": "1", "errormsg": "Refused", "message": "1", "msg": "Never shown"},
     "Error!\n\rRefused", False, "exit"),
    ("message", {"message": "1", "msg": "Hello from the server"}, "Hello from the server", False, "window"),
    ("bad-zlib", {"payload": "notzlib"}, "Error.", True, "window"),
]

def ours(w):
    return w.wm_class is not None and w.wm_class[0] == "kestrune"


class Course:
    def __init__(self, desk, args, name, settings, text, error_icon, after):
        self.desk, self.args = desk, args
        self.name, self.settings, self.text, self.error_icon, self.after = name, settings, text, error_icon, after
        self.problems = []

    def check(self, ok, message):
        if not ok:
            self.problems.append(message)

    def main_windows(self, since):
        return [w for w in dk.XWatcher.instance().shown(since) if pw.is_main(w)]

    def run(self):
        desk, watcher = self.desk, dk.XWatcher.instance()
        server = None
        if self.settings is not None:
            settings = {"key": self.args.reply_key}
            settings.update(self.settings)
            server = desk.start_checkin_server(self.args.port, self.args.production_host, settings)
        try:
            self._run_player(desk, watcher)
        finally:
            if server is not None:
                server.stop()
                desk.procs.remove(server)

    def _run_player(self, desk, watcher):
        started = time.monotonic()
        player = desk.spawn("kestrune-" + self.name, [self.args.exe])
        try:
            dialogs = dk.wait_for(
                "the player's message box",
                lambda: [w for w in watcher.shown(started) if ours(w) and w.is_dialog] or not player.running(),
                timeout=40)
            if dialogs is True:
                raise dk.Failure("the player ended (exit code %s) without a message box:\n%s"
                                 % (player.popen.returncode, player.log_tail()))
            box = dialogs[0]
            self.check(not self.main_windows(started),
                       "the main window was mapped before the message box was closed")
            self.check(box.name == "Kestrune", "the box's caption is %r, not 'Kestrune'" % box.name)
            self.read_box()
            desk.screenshot("checkin-%s-box" % self.name)

            pressed = time.monotonic()
            # OK is the default button: Return closes the box once it has the focus.
            desk.xdotool("windowactivate", "--sync", box.id)
            desk.key("Return")
            dk.wait_for("the message box to close", lambda: not watcher.viewable(box.id), timeout=20)

            if self.after == "exit":
                code = player.wait(30)
                self.check(code is not None, "the player still runs after OK")
                self.check(code == 0, "the player's exit code is %s, not 0" % code)
                shown = self.main_windows(started)
                self.check(not shown, "the main window was mapped: %s" % ", ".join(w.describe() for w in shown))
            else:
                mains = dk.wait_for("the main window to open after OK",
                                    lambda: self.main_windows(pressed) or not player.running(), timeout=30)
                self.check(mains is not True, "the player ended instead of opening its window (code %s)"
                           % player.popen.returncode)
                if mains is not True:
                    self.check_window(mains[0], player)
        finally:
            if player.running():
                player.stop()

    def read_box(self):
        """The box as a screen reader presents it: caption, text, one OK button, and
        an icon only for the error box."""
        def find():
            app = dk.accessible_app("kestrune")
            if app is None:
                return None
            for acc, _ in dk.walk(app, limit=3):
                if acc.getRoleName() in ("alert", "dialog") and dk.showing(acc):
                    return acc
            return None

        box = dk.wait_for("the message box on the screen-reader bus", find, timeout=20)
        children = [box.getChildAtIndex(i) for i in range(box.childCount)]
        texts = [c.name for c in children if c.getRoleName() == "label"]
        icons = [c for c in children if c.getRoleName() in ("image", "icon")]
        buttons = [b.name for b, _ in dk.walk(box) if b.getRoleName() == "push button"]
        self.check(box.name == "Kestrune", "the box's accessible name is %r" % box.name)
        self.check(self.text in texts, "the box says %r, not %r" % (texts, self.text))
        self.check(buttons == ["OK"], "the box's buttons are %r, not just OK" % buttons)
        self.check(bool(icons) == self.error_icon,
                   "the box %s an icon" % ("lacks" if self.error_icon else "shows"))

    def check_window(self, main, player):
        desk = self.desk
        self.check(main.name == "Kestrune", "the window's caption is %r" % main.name)

        window = pw.PlayerWindow(dk.XWatcher.instance(), main)
        dk.wait_for("the window's controls on the screen-reader bus", lambda: window.control("PlayButton"),
                    timeout=30)
        self.check(window.control("Memo1") is not None, "Memo1 is not shown; a development build keeps it visible")
        others = [w for w in dk.XWatcher.instance().shown(0) if ours(w) and w.is_dialog and
                  dk.XWatcher.instance().viewable(w.id)]
        self.check(not others, "another box is open with the window: %s" % [w.describe() for w in others])
        desk.screenshot("checkin-%s-window" % self.name)
        desk.xdotool("windowactivate", "--sync", main.id)
        desk.key("alt+F4")
        code = player.wait(30)
        self.check(code == 0, "closing the window ended the player with %s, not 0" % code)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--development-host", required=True, help="host:port the build checks in with")
    ap.add_argument("--production-host", required=True)
    ap.add_argument("--reply-key", required=True)
    ap.add_argument("--production", default="OFF")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--only", action="append", help="run only these courses")
    args = ap.parse_args()

    if args.production.upper() in ("ON", "1", "TRUE", "YES"):
        print("a production build checks in with the production host; nothing to test here")
        return SKIP
    host, _, port = args.development_host.rpartition(":")
    if host != dk.HOST or not port.isdigit():
        print("the development host %r is not on %s with a port; nothing to test here"
              % (args.development_host, dk.HOST))
        return SKIP
    args.port = int(port)
    if not os.access(args.exe, os.X_OK):
        print("no executable at %s" % args.exe)
        return 1

    private = base.enter_private_network()
    if not private and not base.port_is_free(args.port):
        print("port %d, which this build checks in with, is taken; stop what listens there" % args.port)
        return 1

    try:
        dk.require(*dk.BASE_TOOLS)
    except dk.Failure as e:
        print(e)
        return 1
    failures = []
    with dk.Desktop(args.artifacts, "checkin") as desk:
        desk.start_x()
        dk.XWatcher.instance()
        desk.start_window_manager()
        desk.start_session_bus()
        # A sound server, so that start-up gets as far as the check-in.
        desk.start_sound()
        for name, settings, text, icon, after in COURSES:
            if args.only and name not in args.only:
                continue
            dk.log("course", name)
            course = Course(desk, args, name, settings, text, icon, after)
            try:
                course.run()
            except dk.Failure as e:
                course.problems.append(str(e))
            for p in course.problems:
                failures.append("%s: %s" % (name, p))
                dk.log("FAIL", name + ":", p)
            if not course.problems:
                dk.log("ok", name)
    if failures:
        print("\n%d problem(s):\n  %s" % (len(failures), "\n  ".join(failures)))
        return 1
    print("every check-in course holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
