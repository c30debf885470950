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

import ctypes
import fcntl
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

HOST = "127.0.0.1"
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")

# Waits poll a condition; these are upper bounds for a loaded 2-core machine, not
# expectations. KESTRUNE_E2E_TIMEOUT_SCALE stretches them all.
SCALE = float(os.environ.get("KESTRUNE_E2E_TIMEOUT_SCALE", "1") or "1")

PR_SET_PDEATHSIG = 1
_NS_MARK = "KESTRUNE_E2E_NAMESPACES"


class Failure(AssertionError):
    """A check that did not hold; its text says what the user would have seen."""


def log(*parts):
    print("[%7.2f]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


def wait_for(what, predicate, timeout=30.0, interval=0.1):
    """Polls `predicate` until it returns something true and returns that. Raises
    Failure naming `what` after `timeout` seconds (scaled)."""
    deadline = time.monotonic() + timeout * SCALE
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Failure:
            raise
        except Exception as e:  # a probe that cannot answer yet is a "not yet"
            last_error = e
        if time.monotonic() >= deadline:
            extra = " (last probe error: %r)" % (last_error,) if last_error else ""
            raise Failure("timed out after %.0f s waiting for %s%s" % (timeout * SCALE, what, extra))
        time.sleep(interval)


# --- a private network --------------------------------------------

def _loopback_up():
    # SIOCGIFFLAGS / SIOCSIFFLAGS on "lo": a fresh network namespace has its
    # loopback down, and this keeps us from needing iproute2.
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def enter_private_network():
    """Re-runs this script in a network namespace of its own, when the system allows
    it (root), and returns True once inside.

    The player's check-in host and the catalog's station addresses are compiled in,
    ports included; in a network namespace of our own those ports can never be
    taken by anything else on the machine. (Not a process namespace as well: X
    servers tell a live display's lock file from a stale one by its process id,
    and would take each other's displays across process namespaces.)

    Returns False when namespaces are not available, or KESTRUNE_E2E_SHARED_NETWORK=1
    asks for the machine's own network: the caller must then check that its fixed
    ports are free."""
    if os.environ.get(_NS_MARK) == "1":
        _loopback_up()
        return True
    if os.environ.get("KESTRUNE_E2E_SHARED_NETWORK") == "1":
        return False
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        return False
    probe = subprocess.run([unshare, "--net", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return False
    env = dict(os.environ)
    env[_NS_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    # unshare execs the script in place: same process, so whatever waits for it
    # (CTest) still holds it.
    os.execve(unshare, [unshare, "--net", sys.executable] + sys.argv, env)
    return True  # not reached


def require(*tools):
    """Fails at once, naming them, when programs the run needs are missing."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Failure("missing programs: %s (tools/install-deps.sh installs them)" % ", ".join(missing))


BASE_TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "import", "convert", "dbus-daemon", "dbus-send",
              "pulseaudio", "pactl", "php")


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((HOST, port))
        except OSError:
            return False
    return True


def port_answers(port):
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def _set_pdeathsig():
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except OSError:
        pass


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
                                 preexec_fn=_set_pdeathsig, pass_fds=pass_fds)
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
        the same number; the lock file is shared by the whole machine."""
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


# --- what reached the sound server ---------------------------------------------------

class Recorder:
    """Records the null sink's monitor with parec, from start to end of the run,
    into a raw file (s16le, 44100 Hz, stereo) that the checks read back by frame."""

    RATE = 44100
    CHANNELS = 2
    FRAME_BYTES = 4

    def __init__(self, desk, sink):
        self.path = os.path.join(desk.tmp, "sink.raw")
        self.proc = desk.spawn("parec", ["parec", "--raw", "--format=s16le", "--rate=%d" % self.RATE,
                                         "--channels=%d" % self.CHANNELS, "--latency-msec=50",
                                         "--device=%s.monitor" % sink], stdout_path=self.path)
        wait_for("the recording of the sink to run", lambda: self.frames() > self.RATE // 10 or not self.proc.running())
        if not self.proc.running():
            raise Failure("parec ended:\n" + self.proc.log_tail())

    def frames(self):
        try:
            return os.path.getsize(self.path) // self.FRAME_BYTES
        except OSError:
            return 0

    def read(self, start, end):
        import numpy as np
        with open(self.path, "rb") as f:
            f.seek(start * self.FRAME_BYTES)
            data = f.read((end - start) * self.FRAME_BYTES)
        samples = np.frombuffer(data[:len(data) // self.FRAME_BYTES * self.FRAME_BYTES], dtype="<i2")
        return samples.reshape(-1, self.CHANNELS).astype(np.float64) / 32768.0

    def next(self, seconds):
        """Sound of the next `seconds`, from now on."""
        start = self.frames()
        end = start + int(seconds * self.RATE)
        wait_for("%.1f s more of recording" % seconds, lambda: self.frames() >= end, timeout=seconds + 20)
        return Sound(self.read(start, end), self.RATE)

    def save(self, path, start=0):
        import wave
        end = self.frames()
        with open(self.path, "rb") as f:
            f.seek(start * self.FRAME_BYTES)
            data = f.read((end - start) * self.FRAME_BYTES)
        with wave.open(path, "wb") as w:
            w.setnchannels(self.CHANNELS)
            w.setsampwidth(2)
            w.setframerate(self.RATE)
            w.writeframes(data)


class Sound:
    """A stretch of recorded frames: level and dominant frequency."""

    def __init__(self, frames, rate):
        import numpy as np
        self.rate = rate
        self.frames = frames
        mono = frames.mean(axis=1) if len(frames) else np.zeros(0)
        self.rms = float(np.sqrt(np.mean(frames ** 2))) if len(frames) else 0.0
        self.peak = float(np.max(np.abs(frames))) if len(frames) else 0.0
        self.frequency = 0.0
        if len(mono) >= 1024 and self.rms > 1e-4:
            windowed = mono * np.hanning(len(mono))
            spectrum = np.abs(np.fft.rfft(windowed))
            k = int(np.argmax(spectrum[1:])) + 1
            # Parabolic interpolation between the peak bin and its neighbours.
            if 1 <= k < len(spectrum) - 1:
                a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
                k = k + 0.5 * (a - c) / (a - 2 * b + c)
            self.frequency = float(k * rate / len(mono))

    def is_tone(self, hz, tolerance=5.0, min_rms=0.005):
        return self.rms >= min_rms and abs(self.frequency - hz) <= tolerance

    def is_silent(self, max_peak=0.001):
        return self.peak <= max_peak

    def __repr__(self):
        return "%.1f Hz at RMS %.4f (peak %.4f)" % (self.frequency, self.rms, self.peak)


# --- the X server, watched --------------------------------------------------------

class XWindow:
    def __init__(self, wid):
        self.id = wid
        self.name = None
        self.wm_class = None
        self.types = []
        self.size = None
        self.managed = []  # times the window manager took the window on (a map request)
        self.mapped = []   # times it was mapped directly on the root (override-redirect)

    def describe(self):
        return "0x%x %r %s %s %s" % (self.id, self.name, self.wm_class, self.size,
                                     ",".join(t.replace("_NET_WM_WINDOW_TYPE_", "") for t in self.types))

    @property
    def is_dialog(self):
        return "_NET_WM_WINDOW_TYPE_DIALOG" in self.types


class XWatcher:
    """Records every top-level client window as it appears, from the X server's own
    events (its own connection and thread), so that a window shown even for an
    instant is seen.

    Under a reparenting window manager a client's map request is turned into a
    reparent into the manager's frame, which the root's SubstructureNotify reports;
    override-redirect windows (menus, tooltips) are mapped on the root directly."""

    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __init__(self):
        from Xlib import X, display as xdisplay
        self.X = X
        self.lock = threading.Lock()
        self.windows = {}
        self.dpy = xdisplay.Display()
        self.root = self.dpy.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.PropertyChangeMask)
        self.atoms = {}
        self.dpy.sync()
        self.query = xdisplay.Display()  # for questions from the test's thread
        self.thread = threading.Thread(target=self._loop, name="x-watcher", daemon=True)
        self.thread.start()

    def _atom(self, dpy, name):
        return dpy.intern_atom(name)

    def _read(self, dpy, w):
        from Xlib import Xatom
        win = dpy.create_resource_object("window", w.id)
        try:
            name = win.get_full_property(self._atom(dpy, "_NET_WM_NAME"), self._atom(dpy, "UTF8_STRING"))
            w.name = name.value.decode("utf-8", "replace") if name else (win.get_wm_name() or w.name)
            if isinstance(w.name, bytes):
                w.name = w.name.decode("latin-1")
            w.wm_class = win.get_wm_class() or w.wm_class
            types = win.get_full_property(self._atom(dpy, "_NET_WM_WINDOW_TYPE"), Xatom.ATOM)
            if types:
                w.types = [dpy.get_atom_name(a) for a in types.value]
            g = win.get_geometry()
            w.size = (g.width, g.height)
        except Exception:
            pass  # gone already: keep what the creation told us

    def _loop(self):
        while True:
            try:
                ev = self.dpy.next_event()
            except Exception as e:
                log("X watcher: the connection ended: %r" % (e,))
                return
            try:
                self._handle(ev, time.monotonic())
            except Exception as e:  # one odd event must not end the watching
                log("X watcher: %r" % (e,))

    def _handle(self, ev, now):
        X = self.X
        if ev.type == X.CreateNotify and ev.parent == self.root and not ev.override:
            with self.lock:
                w = self.windows.setdefault(ev.window.id, XWindow(ev.window.id))
                w.size = (ev.width, ev.height)
        elif ev.type == X.ReparentNotify and ev.event == self.root:
            with self.lock:
                w = self.windows.get(ev.window.id)
            if w is not None and ev.parent.id != self.root.id:
                self._read(self.dpy, w)
                with self.lock:
                    w.managed.append(now)
        elif ev.type == X.MapNotify and ev.event == self.root:
            with self.lock:
                w = self.windows.get(ev.window.id)
                if w is None and ev.override:
                    w = self.windows.setdefault(ev.window.id, XWindow(ev.window.id))
            if w is not None:
                self._read(self.dpy, w)
                with self.lock:
                    w.mapped.append(now)

    def popups(self):
        """Override-redirect top-level windows on the screen now (menus, tooltips),
        asked of the X server directly."""
        from Xlib import X
        out = []
        for c in self.query.screen().root.query_tree().children:
            try:
                a = c.get_attributes()
                if a.override_redirect and a.map_state == X.IsViewable:
                    out.append(c.id)
            except Exception:
                continue
        return out

    def snapshot(self):
        """Every window seen, with its properties read again now where it still exists."""
        with self.lock:
            wins = list(self.windows.values())
        for w in wins:
            self._read(self.query, w)
        return wins

    def shown(self, since=0.0):
        """Windows the window manager took on (or mapped directly) after `since`."""
        return [w for w in self.snapshot() if any(t >= since for t in w.managed + w.mapped)]

    def viewable(self, wid):
        from Xlib import X
        try:
            win = self.query.create_resource_object("window", wid)
            return win.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def geometry(self, wid):
        """The window's place on the screen and its size: (x, y, w, h)."""
        win = self.query.create_resource_object("window", wid)
        g = win.get_geometry()
        pos = win.translate_coords(self.root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def client_list(self):
        """The windows the window manager lists for taskbars (_NET_CLIENT_LIST)."""
        from Xlib import Xatom
        prop = self.query.screen().root.get_full_property(self.query.intern_atom("_NET_CLIENT_LIST"),
                                                          Xatom.WINDOW)
        return list(prop.value) if prop else []

    def tray_owner(self):
        sel = self.query.get_selection_owner(self.query.intern_atom("_NET_SYSTEM_TRAY_S0"))
        return sel.id if sel and sel.id else 0

    def tray_icons(self):
        """Windows embedded in the tray host (each an icon), with their places."""
        owner = self.tray_owner()
        if not owner:
            return []
        # trayer's selection window is not where icons go; its top-level is the one
        # named "panel", whose descendants hold the embedded icon windows.
        icons = []
        for w in self._descendants(self.root):
            try:
                cls = w.get_wm_class()
            except Exception:
                continue
            if cls and cls[1].lower() == "trayer":
                for d in self._descendants(w):
                    try:
                        if d.get_full_property(self.query.intern_atom("_XEMBED_INFO"), 0) is not None:
                            icons.append(d.id)
                    except Exception:
                        pass
        return icons

    def _descendants(self, win):
        out = []
        try:
            children = win.query_tree().children
        except Exception:
            return out
        for c in children:
            out.append(c)
            out.extend(self._descendants(c))
        return out


def clipboard_text(timeout=10.0):
    """What the X clipboard (CLIPBOARD) holds as UTF-8 text, asked of its owner as a
    program that pastes asks; None when nobody owns it or the owner does not answer."""
    from Xlib import X, display as xdisplay
    dpy = xdisplay.Display()
    try:
        clipboard = dpy.intern_atom("CLIPBOARD")
        owner = dpy.get_selection_owner(clipboard)
        if not owner or not getattr(owner, "id", owner):
            return None
        win = dpy.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        target = dpy.intern_atom("KESTRUNE_E2E_PASTE")
        win.convert_selection(clipboard, dpy.intern_atom("UTF8_STRING"), target, X.CurrentTime)
        dpy.flush()
        end = time.monotonic() + timeout * SCALE
        while time.monotonic() < end:
            while dpy.pending_events():
                ev = dpy.next_event()
                if ev.type == X.SelectionNotify and ev.selection == clipboard:
                    if ev.property == X.NONE:
                        return None
                    data = win.get_full_property(target, X.AnyPropertyType)
                    return data.value.decode("utf-8", "replace") if data is not None else None
            time.sleep(0.05)
        return None
    finally:
        dpy.close()


# --- the screen reader's view -------------------------------------------------------

def atspi():
    """pyatspi, imported once the session bus is known."""
    import pyatspi  # noqa: F401  (Debian's python3-pyatspi)
    return pyatspi


def accessible_app(name):
    pa = atspi()
    desktop = pa.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.name.lower() == name.lower():
                return app
        except Exception:
            continue
    return None


def walk(acc, depth=0, limit=12):
    """Every accessible under `acc` (depth first), with its depth."""
    if acc is None or depth > limit:
        return
    yield acc, depth
    try:
        n = acc.childCount
    except Exception:
        return
    for i in range(n):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def extents(acc):
    """(x, y, w, h) on the screen, as the toolkit believes it."""
    pa = atspi()
    e = acc.queryComponent().getExtents(pa.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def text_of(acc):
    """What a screen reader reads for a control: its text, else its name."""
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return acc.name


def showing(acc):
    pa = atspi()
    try:
        return acc.getState().contains(pa.STATE_SHOWING)
    except Exception:
        return False


def dump(acc, limit=8):
    lines = []
    for a, d in walk(acc, limit=limit):
        try:
            lines.append("%s%s %r %s%s" % ("  " * d, a.getRoleName(), a.name, extents(a) if d else "",
                                            "" if showing(a) or not d else " (not showing)"))
        except Exception:
            pass
    return "\n".join(lines)


def write_json(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
