#!/usr/bin/python3
"""The player on a Wayland desktop: Debian's weston, started by the test, with no X
server for the player (it runs with QT_QPA_PLATFORM=wayland and no DISPLAY), and a
status-notifier tray host on the session bus instead of an X tray.

weston runs on its X11 backend inside a private Xvfb: the Xvfb is only weston's screen
and its seat. xdotool's pointer and keys reach weston as its seat's input, which it
hands to the player as Wayland input, and `import` of the Xvfb's root is a picture of
weston's output. (The headless backend has no seat to press a caption with.)

Checked: the window opens at the size it has on X11 (837 x 374 and the skin's own
frame), with no decorations of the compositor's or the toolkit's own; a drag on its
caption moves it; it plays a station of the local Icecast (the tone on the null
sink); minimize takes it into the tray through the status-notifier interface (the
window goes, its item is registered, the sound goes on) and the item's menu "&Restore"
brings it back; "&Close" in that menu ends it with exit code 0. Where weston put the
window (it places new windows itself; a Wayland client cannot place itself, so the
window is not centred) is printed. Screenshots in the artifacts folder.

  test_wayland.py --exe <e2e build>/app/kestrune --checkin-port 48642 --icecast-port 48000 \
      --production-host kestrune.example.net --reply-key <hex> --artifacts DIR
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import script_base as base  # noqa: E402  (on the path through desktop)


HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN = (1280, 800)
# The X display is larger than weston's output window (at its top left), and the
# pointer rests outside that window between actions. weston's X11 backend turns X
# motion into relative motion, so a pointer that only ever moves inside its window
# drifts from where X has it (seen on a busy 2-core machine: every click missed);
# each entry into the window puts it back where X has it.
X_SCREEN = (SCREEN[0] + 40, SCREEN[1] + 40)
PARK = (SCREEN[0] + 20, SCREEN[1] + 20)
BACKGROUND = (0x20, 0x40, 0x60)
STATION_NAME = "Kestrune Tone FM"
TITLE = "Tone Artist - Wayland Song"
TONE_HZ = 440
CLIENT = (837, 374)
# Within the window, as drawn on X11 with the skin's frame (left border, caption).
GENRE_JAZZ = (48, 156)      # the seventh genre row of the tree
FIRST_STATION = (300, 67)   # the station list's first row
CAPTION = (200, 14)         # a point of the caption away from its buttons
MINIMIZE = (805, 15)        # the caption's minimize button


class Run:
    def __init__(self, desk, args):
        self.desk, self.args = desk, args
        self.problems = []
        self.stage = 0

    def check(self, ok, message):
        dk.log(("ok  " if ok else "FAIL:"), message)
        if not ok:
            self.problems.append(message)
        return ok

    def shot(self, name):
        self.stage += 1
        return self.desk.screenshot("%02d-%s" % (self.stage, name))

    def frame_box(self):
        """(x, y, w, h) of what is not weston's background on its output, or None;
        rows and columns with only a few such pixels (the pointer) do not count."""
        import numpy as np
        raw = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % SCREEN, "-depth", "8", "rgb:-"],
                             env=self.desk.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
        if len(raw) != SCREEN[0] * SCREEN[1] * 3:
            return None
        img = np.frombuffer(raw, dtype=np.uint8).reshape(SCREEN[1], SCREEN[0], 3).astype(int)
        other = (np.abs(img - np.array(BACKGROUND)).max(axis=2) > 8)
        cols = np.where(other.sum(axis=0) > 40)[0]
        rows = np.where(other.sum(axis=1) > 40)[0]
        if len(cols) == 0 or len(rows) == 0:
            return None
        return int(cols[0]), int(rows[0]), int(cols[-1] - cols[0] + 1), int(rows[-1] - rows[0] + 1)

    def wait_box(self, what, want, timeout=30):
        last = [None]

        def probe():
            last[0] = self.frame_box()
            return want(last[0])
        try:
            dk.wait_for(what, probe, timeout=timeout, interval=0.2)
        except dk.Failure:
            pass
        return last[0]

    def pointer(self, *args):
        self.desk.run(["xdotool"] + [str(a) for a in args])

    def click(self, x, y, repeat=1):
        self.pointer("mousemove", x, y)
        self.pointer("click", "--repeat", repeat, "--delay", 80, 1)
        self.pointer("mousemove", *PARK)

    def x11_size(self):
        """The window's size on X11, with no window manager: the player's own frame."""
        env = dict(self.desk.env, QT_QPA_PLATFORM="xcb", KESTRUNE_BASS_OUTPUT="none")
        player = self.desk.spawn("kestrune-x11", [self.args.exe], env=env)
        try:
            def size():
                r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$",
                                    "getwindowgeometry", "%@"], env=self.desk.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout.decode()
                for line in r.splitlines():
                    if "Geometry:" in line:
                        w, h = map(int, line.split()[-1].split("x"))
                        if w >= CLIENT[0] and h >= CLIENT[1]:
                            return (w, h)
                return None
            return dk.wait_for("the window on X11", size, timeout=60)
        finally:
            player.stop()

    def start_weston(self):
        ini = os.path.join(self.desk.tmp, "weston.ini")
        with open(ini, "w") as f:
            f.write("[core]\nidle-time=0\n[shell]\nbackground-color=0xff%02x%02x%02x\npanel-position=none\n"
                    "locking=false\nanimation=none\nclose-animation=none\nstartup-animation=none\n"
                    "[keyboard]\nvt-switching=false\n" % BACKGROUND)
        socket_name = "kestrune-wayland"
        self.weston = self.desk.spawn("weston", [
            "weston", "--backend=x11-backend.so", "--use-pixman", "--socket=" + socket_name,
            "--width=%d" % SCREEN[0], "--height=%d" % SCREEN[1], "--config=" + ini, "--idle-time=0"])
        path = os.path.join(self.desk.env["XDG_RUNTIME_DIR"], socket_name)
        dk.wait_for("weston's socket", lambda: os.path.exists(path) or not self.weston.running(), timeout=30)
        if not self.weston.running():
            raise dk.Failure("weston ended:\n" + self.weston.log_tail())
        # weston's output is on the Xvfb once its background is drawn.
        dk.wait_for("weston's output", lambda: self.frame_box() is None and self.background_drawn(), timeout=30)
        self.pointer("mousemove", *PARK)
        return socket_name

    def background_drawn(self):
        raw = subprocess.run(["import", "-window", "root", "-crop", "1x1+640+790", "-depth", "8", "rgb:-"],
                             env=self.desk.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
        return len(raw) >= 3 and max(abs(a - b) for a, b in zip(raw[:3], BACKGROUND)) <= 8

    def tray_items(self):
        try:
            with open(self.items_file) as f:
                return [line.split()[1:] for line in f if line.startswith("item ")]
        except OSError:
            return []

    def menu(self, service, label, ends=False):
        """Clicks the item of the tray icon's menu (com.canonical.dbusmenu) whose label,
        without its mnemonic, is `label`. An item that `ends` the player may take the
        process away before its reply to the click is sent: the bus then answers for it
        with NoReply, and whether the player ended well is for its exit code to tell."""
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        props = bus.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                              Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        _, layout = bus.call_sync(service, props, "com.canonical.dbusmenu", "GetLayout",
                                  GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                  10000, None).unpack()
        found = []

        def walk(node):
            ident, properties, children = node
            if properties.get("label", "").replace("_", "").replace("&", "") == label:
                found.append(ident)
            for child in children:
                walk(child)
        walk(layout)
        if not found:
            raise dk.Failure("no %r in the tray icon's menu: %r" % (label, layout))
        try:
            bus.call_sync(service, props, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (found[0], "clicked", GLib.Variant("i", 0), 0)), None,
                          Gio.DBusCallFlags.NONE, 10000, None)
        except GLib.Error as e:
            if not (ends and "org.freedesktop.DBus.Error.NoReply" in e.message):
                raise

    def wait_tone(self, what, timeout=40):
        def probe():
            s = self.recorder.next(0.5)
            return s if s.is_tone(TONE_HZ) else None
        try:
            dk.wait_for(what, probe, timeout=timeout, interval=0)
            return True
        except dk.Failure:
            return False

    def run(self):
        desk = self.desk
        self.items_file = os.path.join(desk.tmp, "tray-items")
        tray = desk.spawn("sni-watcher", ["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                          stdout_path=self.items_file)
        dk.wait_for("the tray host", lambda: "ready" in open(self.items_file).read() or not tray.running())
        if not tray.running():
            raise dk.Failure("the tray host ended:\n" + tray.log_tail())

        x11 = self.x11_size()
        dk.log("the window on X11 is %dx%d" % x11)
        socket_name = self.start_weston()

        # The X11 run registered an item of its own (and is gone): only later ones count.
        known = len(self.tray_items())
        env = dict(desk.env, WAYLAND_DISPLAY=socket_name, QT_QPA_PLATFORM="wayland")
        env.pop("DISPLAY", None)
        player = desk.spawn("kestrune", [self.args.exe], env=env)
        box = self.wait_box("the window on weston", lambda b: b is not None and b[2] >= CLIENT[0] and b[3] >= CLIENT[1], 60)
        self.shot("opened")
        if not self.check(box is not None, "the window opens on weston"):
            raise dk.Failure("no window:\n" + player.log_tail())
        x, y, w, h = box
        self.check((w, h) == x11, "it has the size it has on X11, %dx%d, no frame added (%dx%d)" % (x11 + (w, h)))
        centred = ((SCREEN[0] - w) // 2, (SCREEN[1] - h) // 2)
        dk.log("weston placed the window at %d,%d (centred would be %d,%d): a Wayland client cannot place itself"
               % (x, y, centred[0], centred[1]))
        ours = lambda: self.tray_items()[known:]
        try:
            dk.wait_for("the tray icon", lambda: len(ours()) == 1, timeout=30)
        except dk.Failure:
            pass
        self.check(len(ours()) == 1, "the tray icon is registered with the status-notifier host (%s)" % ours())

        # A drag on the caption moves it.
        dx, dy = (-150, -200) if y > 300 else (150, 150)
        start = (x + CAPTION[0], y + CAPTION[1])
        self.pointer("mousemove", *start)
        self.pointer("mousedown", 1)
        for i in range(1, 11):
            self.pointer("mousemove", start[0] + dx * i // 10, start[1] + dy * i // 10)
        self.pointer("mouseup", 1)
        self.pointer("mousemove", *PARK)
        moved = self.wait_box("the window to move", lambda b: b is not None and abs(b[0] - (x + dx)) <= 2
                              and abs(b[1] - (y + dy)) <= 2)
        self.shot("moved")
        self.check(moved is not None and abs(moved[0] - (x + dx)) <= 2 and abs(moved[1] - (y + dy)) <= 2,
                   "a drag of %+d,%+d on the caption moves it from %d,%d to %s" % (dx, dy, x, y, moved and moved[:2]))
        if moved is not None:
            x, y = moved[:2]

        # It plays: Jazz, then a double click on the first station.
        self.click(x + GENRE_JAZZ[0], y + GENRE_JAZZ[1])
        time.sleep(0)  # the list fills on the click itself
        self.click(x + FIRST_STATION[0], y + FIRST_STATION[1], repeat=2)
        self.check(self.wait_tone("the tone"), "a double click on a station plays it: the tone on the sink")
        self.shot("playing")

        # Minimize: into the tray.
        self.click(x + MINIMIZE[0], y + MINIMIZE[1])
        gone = self.wait_box("the window to go", lambda b: b is None)
        self.shot("in-tray")
        self.check(gone is None, "minimize takes the window off the screen")
        items = ours()
        self.check(len(items) == 1, "its status-notifier item is the only one the player registered (%s)" % items)
        self.check(player.running() and self.wait_tone("the tone in the tray", 10), "and it plays on")
        if items:
            self.menu(items[0][0], "Restore")
            back = self.wait_box("the window to come back", lambda b: b is not None and b[2:] == (w, h))
            self.shot("restored")
            self.check(back is not None, "the tray icon's menu Restore shows it again (%s)" % (back,))
            self.menu(items[0][0], "Close", ends=True)
            try:
                code = player.wait(30)
            except Exception:
                code = None
            self.check(code == 0, "its menu Close ends the player with exit code 0 (%r)" % code)


def main():
    args = base.end_to_end_arguments(__doc__).parse_args()
    code = base.end_to_end_start(args, "Xvfb", "weston", "xdotool", "import", "dbus-daemon", "dbus-send",
                                 "pulseaudio", "pactl", "parec", "php", "icecast2", "ffmpeg")
    if code is not None:
        return code
    from icecast_harness import IcecastHarness

    run = None
    with dk.Desktop(args.artifacts, "wayland") as desk:
        run = Run(desk, args)
        try:
            desk.start_x(*X_SCREEN)
            desk.start_session_bus()
            sink = desk.start_sound()
            ice = IcecastHarness(mounts=["mp3"], station_name=STATION_NAME, title=TITLE, port=args.icecast_port)
            ice.start()
            desk.closers.append(ice.stop)
            desk.start_checkin_server(args.checkin_port, args.production_host, {"key": args.reply_key})
            run.recorder = dk.Recorder(desk, sink)
            run.run()
        except dk.Failure as e:
            desk.screenshot("failure")
            run.problems.append(str(e))
            dk.log("FAIL:", e)
    if run.problems:
        print("\n%d problem(s):\n  %s" % (len(run.problems), "\n  ".join(run.problems)))
        return 1
    print("the player works on Wayland; screenshots in %s" % args.artifacts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
