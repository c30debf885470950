"""A throw-away desktop for running the real player as a user meets it.

Starts, each on demand and all owned by one `Desktop`: Xvfb, openbox, a tray host
(trayer), a session bus with the screen-reader bus (AT-SPI), a PulseAudio server
whose only (and so default) sink is a null sink, the reference check-in server
under `php -S`, and the player itself. Everything is stopped when the `Desktop`
closes and on SIGTERM/SIGINT/SIGHUP; every child is in a process group of its own
that is ended as a whole, and gets SIGKILL from the kernel should the script die
by any other means.

Reading the screen: windows through a watcher of our own on the X server (every
client window the window manager takes on, with its name, type and size, so that
"this window was never mapped" can be asserted, not sampled), controls and texts
through AT-SPI as a screen reader reads them, and pictures with ImageMagick's
`import`, with tesseract as the reader of last resort.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
sys.path.insert(0, SUPPORT_DIR)
from script_base import HOST, SCALE, Failure, die_with_parent, log, port_answers, require, wait_for  # noqa: E402,F401
# The parts of the desktop, each a module of its own; the scripts know them all as dk.*.
from desktop_accessible import accessible_app, atspi, dump, extents, showing, text_of, walk  # noqa: E402,F401
from desktop_sound import Recorder, Sound  # noqa: E402,F401
from desktop_x import XWatcher, XWindow, clipboard_text  # noqa: E402,F401


BASE_TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "import", "convert", "dbus-daemon", "dbus-send",
              "pulseaudio", "pactl", "php")


# --- processes ----------------------------------------------------------------------

class Proc:
    def __init__(self, name, popen, log_path):
        self.name = name
        self.popen = popen
        self.log_path = log_path

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        try:
            return self.popen.wait(timeout=timeout * SCALE)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=5.0):
        if self.popen.poll() is None:
            for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
                try:
                    os.killpg(self.popen.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.popen.wait(timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        else:
            # The leader is gone; whatever it left in its group goes too.
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])


class Desktop:
    """Owns every process and the temporary folder of one run."""

    def __init__(self, artifacts, name):
        self.artifacts = artifacts
        # Nothing an earlier run left may be mistaken for this run's.
        os.makedirs(artifacts, exist_ok=True)
        for entry in os.listdir(artifacts):
            path = os.path.join(artifacts, entry)
            if entry == "logs":
                shutil.rmtree(path, ignore_errors=True)
            elif entry.endswith((".png", ".wav", ".txt")) and os.path.isfile(path):
                os.remove(path)
        self.tmp = tempfile.mkdtemp(prefix="kestrune-e2e-%s-" % name)
        os.chmod(self.tmp, 0o755)
        self.logs = os.path.join(artifacts, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.procs = []
        self.closers = []
        self.env = dict(os.environ)
        # Nothing of the machine's own desktop may leak in.
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                    "XDG_SESSION_TYPE", "XAUTHORITY", "SESSION_MANAGER", "AT_SPI_BUS_ADDRESS"):
            self.env.pop(var, None)
        self.env["HOME"] = os.path.join(self.tmp, "home")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "runtime")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "home", ".config")
        self.env["XDG_CACHE_HOME"] = os.path.join(self.tmp, "home", ".cache")
        for d in (self.env["HOME"], self.env["XDG_CONFIG_HOME"], self.env["XDG_CACHE_HOME"]):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.display = None
        self._closed = False
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, _frame):
        log("signal %d: stopping everything" % signum)
        self.close()
        os._exit(128 + signum)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._closed:
            return
        self._closed = True
        for closer in reversed(self.closers):
            try:
                closer()
            except Exception as e:
                log("while stopping: %r" % (e,))
        for p in reversed(self.procs):
            p.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, name, argv, env=None, cwd=None, stdin=subprocess.DEVNULL, pass_fds=(), stdout_path=None):
        """Starts a child in its own process group, which dies with this script. Its
        output (and, without `stdout_path`, its standard output) goes to a log."""
        log_path = os.path.join(self.logs, "%s.log" % name)
        err = open(log_path, "ab")
        err.write(("\n--- %s: %s\n" % (time.strftime("%H:%M:%S"), " ".join(argv))).encode())
        err.flush()
        out = open(stdout_path, "wb") if stdout_path else err
        popen = subprocess.Popen(argv, env=env or self.env, cwd=cwd, stdin=stdin, stdout=out,
                                 stderr=err, start_new_session=True,
                                 preexec_fn=die_with_parent, pass_fds=pass_fds)
        err.close()
        if out is not err:
            out.close()
        proc = Proc(name, popen, log_path)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout=30.0, check=True):
        r = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout * SCALE)
        if check and r.returncode != 0:
            raise Failure("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                  r.stderr.decode("utf-8", "replace").strip()))
        return r.stdout.decode("utf-8", "replace")

    # -- the display -------------------------------------------------------------

    def start_x(self, width=1280, height=800):
        """Xvfb without TCP, on the first display number whose lock it gets. Not
        -displayfd's own search: with it Xvfb takes no lock file, and in a network
        namespace of our own every abstract socket is free, so two runs could pick
        the same number; the lock file is shared by the whole machine. The display
        is ours once its lock file names our Xvfb: two runs that start a server on
        the same number at once both find it answering, the other's."""
        from Xlib import display as xdisplay
        for number in range(90, 400):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            xvfb = self.spawn("xvfb", ["Xvfb", ":%d" % number, "-screen", "0", "%dx%dx24" % (width, height),
                                       "-nolisten", "tcp", "-noreset"])

            def answers():
                if not xvfb.running():
                    return "gone"  # the display was taken after all
                try:
                    with open("/tmp/.X%d-lock" % number) as f:
                        if int(f.read().strip() or 0) != xvfb.popen.pid:
                            return None  # not (yet) ours: another server's, which ours gives way to
                except (OSError, ValueError):
                    return None
                try:
                    xdisplay.Display(":%d" % number).close()
                    return "up"
                except Exception:
                    return None

            if wait_for("Xvfb on :%d" % number, answers, timeout=30, interval=0.05) == "up":
                self.display = ":%d" % number
                self.env["DISPLAY"] = self.display
                os.environ["DISPLAY"] = self.display
                log("Xvfb on", self.display)
                return self.display
            self.procs.remove(xvfb)
        raise Failure("Xvfb did not start on any display")

    def start_window_manager(self):
        wm = self.spawn("openbox", ["openbox", "--sm-disable"])
        wait_for("openbox to take over the screen", lambda: self._wm_running() or not wm.running())
        if not wm.running():
            raise Failure("openbox ended:\n" + wm.log_tail())

    def _wm_running(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        return b"window id" in out

    def start_tray(self):
        """trayer on the top edge; returns once it owns the system-tray selection."""
        tray = self.spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true",
                                     "--transparent", "false", "--tint", "0xdddddd", "--expand", "true"])
        watcher = XWatcher.instance()
        wait_for("the tray host to own the tray", lambda: watcher.tray_owner() or not tray.running())
        if not tray.running():
            raise Failure("trayer ended:\n" + tray.log_tail())

    # -- the session bus and the screen-reader bus ---------------------------------

    def start_session_bus(self):
        address_file = os.path.join(self.tmp, "bus-address")
        bus_dir = os.path.join(self.tmp, "bus")
        os.makedirs(bus_dir)
        rfd, wfd = os.pipe()
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:dir=" + bus_dir, "--print-address=%d" % wfd], pass_fds=(wfd,))
        os.close(wfd)
        address = b""
        deadline = time.monotonic() + 30 * SCALE
        while not address.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(rfd, 256)
            if not chunk:
                break
            address += chunk
        os.close(rfd)
        address = address.decode().strip()
        if not address:
            raise Failure("the session bus did not start:\n" + self.procs[-1].log_tail())
        with open(address_file, "w") as f:
            f.write(address)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        # The screen-reader bus comes on demand; asking for it now starts it before
        # the player looks for it.
        self.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                  "org.a11y.Bus.GetAddress"], timeout=30)
        # What a screen reader does when it starts: tells applications to expose
        # themselves.
        self.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                  "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                  "variant:boolean:true"], timeout=30)
        log("session bus", address)
        return address

    # -- sound ----------------------------------------------------------------------

    def start_sound(self, sink="e2e_null"):
        """PulseAudio with one null sink, which is then the default sink. As root it
        runs in user mode with a warning, which is what we want here."""
        self.sink = sink
        pulse = self.spawn("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "--use-pid-file=no", "--log-target=stderr",
            "-L", "module-null-sink sink_name=%s rate=44100 channels=2 "
                  "sink_properties=device.description=Kestrune-e2e-null" % sink,
            "-L", "module-native-protocol-unix",
            "-L", "module-always-sink"])
        wait_for("PulseAudio to answer", lambda: not pulse.running() or subprocess.run(
            ["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0)
        if not pulse.running():
            raise Failure("PulseAudio ended:\n" + pulse.log_tail())
        self.run(["pactl", "set-default-sink", sink])
        info = self.run(["pactl", "info"])
        if ("Default Sink: %s" % sink) not in info:
            raise Failure("the null sink is not the default sink:\n" + info)
        log("PulseAudio with default sink", sink)
        return sink

    # -- the check-in server -----------------------------------------------------------

    def start_checkin_server(self, port, production_host, settings):
        """The reference script under php -S on 127.0.0.1:`port`, answering with
        `settings` (a dict of its INI settings). Its folder is served under the
        production host's name, as a development build looks for it."""
        docroot = os.path.join(self.tmp, "docroot")
        os.makedirs(docroot, exist_ok=True)
        link = os.path.join(docroot, production_host)
        if not os.path.lexists(link):
            os.symlink(os.path.join(SOURCE_DIR, "server", "kestrune.example.net"), link)
        ini = os.path.join(self.tmp, "checkin-%d.ini" % len(self.procs))
        with open(ini, "w") as f:
            for k, v in settings.items():
                f.write('%s = "%s"\n' % (k, v))
        env = dict(self.env, KESTRUNE_CHECKIN_SETTINGS=ini)
        php = self.spawn("checkin-server", ["php", "-S", "%s:%d" % (HOST, port), "-t", docroot], env=env)
        wait_for("the check-in server on port %d" % port, lambda: not php.running() or port_answers(port))
        if not php.running():
            raise Failure("the check-in server did not start on %s:%d:\n%s" % (HOST, port, php.log_tail()))
        return php

    # -- pictures -------------------------------------------------------------------------

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name + ".png")
        r = subprocess.run(["import", "-window", "root", path], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            log("screenshot %s failed: %s" % (name, r.stderr.decode("utf-8", "replace").strip()))
            return None
        log("screenshot", path)
        return path

    def ocr(self, rect, name, lines=1):
        """Text in a rectangle of the screen (x, y, w, h), read by tesseract from a
        crop enlarged four times: one line, or a block of lines. The crop is kept
        as `name`.png."""
        x, y, w, h = rect
        shot = os.path.join(self.tmp, "ocr-screen.png")
        crop = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-window", "root", shot], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                        "-colorspace", "Gray", "-resize", "400%", "-bordercolor", "white", "-border", "20",
                        crop], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = subprocess.run(["tesseract", crop, "-", "--psm", "7" if lines == 1 else "6"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout.decode("utf-8", "replace").strip()

    # -- input ---------------------------------------------------------------------------

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args])

    def click(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", button)

    def key(self, *keys):
        self.xdotool("key", *keys)


def write_json(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
