#!/usr/bin/python3
"""tools/run.sh on a machine without a display: it returns after its screenshot, and
when it is interrupted (SIGINT as from Ctrl+C, SIGTERM, SIGHUP as from a closed
terminal) while the player runs, it ends at once; either way nothing it started is
left running.

Runs the script (as root: in network and mount namespaces of its own, with its own
/tmp) against an existing build (`--build`, so nothing is installed or
built) with no DISPLAY, WAYLAND_DISPLAY or sound server in its environment: it starts
the check-in server, PulseAudio, Xvfb, openbox and the player itself. This script is
the child subreaper of everything the run starts, so a process the run leaves behind
becomes this script's child and is found.

  test_run_script.py --build <build folder> --artifacts DIR

Exit code 0 when every case holds, 1 otherwise (also when a tool is missing).
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import script_base as base  # noqa: E402  (on the path through desktop)

RUN_SH = os.path.join(dk.SOURCE_DIR, "tools", "run.sh")
PR_SET_CHILD_SUBREAPER = 36
MS_BIND, MS_REC = 0x1000, 0x4000

# name; the signal sent to run.sh once the player's window is up (None: let it take
# its screenshot); run.sh's exit code; how long it may take to return from then on.
CASES = [
    ("screenshot", None, 0, 60),
    ("interrupted-by-SIGINT", signal.SIGINT, 130, 15),
    ("interrupted-by-SIGTERM", signal.SIGTERM, 143, 15),
    ("interrupted-by-SIGHUP", signal.SIGHUP, 129, 15),
]


def as_from_a_terminal():
    """In the child, before run.sh starts: the signals as a shell in a terminal has
    them. A shell keeps a signal that was ignored when it started ignored, traps and
    all, and this test may itself run with SIGINT ignored (a background job)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


_NS_MARK = "KESTRUNE_RUN_SH_NAMESPACES"


def private_tmp(keep):
    """In a mount namespace of our own: an empty /tmp (a tmpfs) in place of the
    machine's, through which the folders in `keep` are still reached where they are.
    Each kept folder under /tmp brings its top folder there back (bound from the
    machine's /tmp, reached through a descriptor opened before the tmpfs covers it),
    so that a checkout or a build under /tmp stays in view. Raises Failure for a
    folder that is /tmp itself, which cannot be kept without keeping all of it."""
    tops = set()
    # The path as given and as it resolves: /tmp may hold a link to it, or it a link into /tmp.
    for path in {p for k in keep for p in (os.path.abspath(k), os.path.realpath(k))}:
        rel = os.path.relpath(path, "/tmp")
        if rel == ".":
            raise dk.Failure("%s is /tmp itself: the run needs a /tmp of its own" % path)
        if not rel.startswith(".."):
            tops.add(rel.split(os.sep)[0])
    machine_tmp = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "kestrune-run-sh-tmp", "/tmp"], check=True)
        for top in sorted(tops):
            source = "/proc/self/fd/%d/%s" % (machine_tmp, top)
            target = os.path.join("/tmp", top)
            if os.path.isdir(source):
                os.mkdir(target)
            else:
                open(target, "w").close()
            # The call itself, not mount(8), which would make the source a path again
            # ("/tmp/<top>", now the tmpfs's) before binding it.
            libc = ctypes.CDLL("libc.so.6", use_errno=True)
            if libc.mount(source.encode(), target.encode(), None, MS_BIND | MS_REC, None) != 0:
                raise dk.Failure("binding %s back into the private /tmp: %s" % (target, os.strerror(ctypes.get_errno())))
            dk.log("kept %s in the private /tmp" % target)
    finally:
        os.close(machine_tmp)


def enter_private_machine(keep):
    """As root: re-runs this script in network and mount namespaces of its own, with
    a /tmp of its own that still shows the folders in `keep` (private_tmp), and
    returns True once inside. The ports are then ours, and so are the X displays: X
    servers tell a live display's lock file (in /tmp) from a stale one by its process
    id, which means nothing across process namespaces, so a server of another run on
    the machine could otherwise take the display of ours. Returns False where
    namespaces are not available."""
    if os.environ.get(_NS_MARK) == "1":
        base.loopback_up()
        private_tmp(keep)
        return True
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare or not shutil.which("mount"):
        return False
    if subprocess.run([unshare, "--net", "--mount", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return False
    sys.stdout.flush()
    os.execve(unshare, [unshare, "--net", "--mount", "--propagation", "private", sys.executable] + sys.argv,
              dict(os.environ, **{_NS_MARK: "1"}))
    return True  # not reached


def children():
    """Processes whose parent is this one, zombies reaped and left out."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        rest = stat[stat.rindex(")") + 2:].split()
        if int(rest[1]) != me:
            continue
        if rest[0] == "Z":
            try:
                os.waitpid(int(entry), os.WNOHANG)
            except ChildProcessError:
                pass
            continue
        found.append("%s %s" % (entry, stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


class Run:
    def __init__(self, args, name, sig, want_code, within):
        self.args, self.name, self.sig, self.want_code, self.within = args, name, sig, want_code, within
        self.output = []
        self.lock = threading.Lock()

    def lines(self):
        with self.lock:
            return list(self.output)

    def read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.output.append(line)

    def env(self, tmp):
        env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS",
                    "XAUTHORITY", "XDG_SESSION_TYPE", "AT_SPI_BUS_ADDRESS"):
            env.pop(var, None)
        env["HOME"] = os.path.join(tmp, "home")
        env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "runtime")
        os.makedirs(env["HOME"])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # No sound server may be started behind the script's back by its first question.
        conf = os.path.join(tmp, "client.conf")
        with open(conf, "w") as f:
            f.write("autospawn = no\n")
        env["PULSE_CLIENTCONFIG"] = conf
        env["KESTRUNE_SCREENSHOT_DELAY"] = "2" if self.sig is None else "600"
        return env

    def run(self):
        tmp = tempfile.mkdtemp(prefix="kestrune-run-sh-")
        shot = os.path.join(self.args.build, "kestrune-screenshot.png")
        try:
            os.remove(shot)
        except FileNotFoundError:
            pass
        script = subprocess.Popen(["bash", RUN_SH, "--build", self.args.build], env=self.env(tmp),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  preexec_fn=as_from_a_terminal)
        reader = threading.Thread(target=self.read, args=(script.stdout,), daemon=True)
        reader.start()
        try:
            return self._check(script, shot)
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
            reader.join(5)
            with open(os.path.join(self.args.artifacts, "%s.log" % self.name), "w") as f:
                f.write("\n".join(self.lines()) + "\n")
            for line in children():
                os.kill(int(line.split()[0]), signal.SIGKILL)
            shutil.rmtree(tmp, ignore_errors=True)

    def _check(self, script, shot):
        problems = []
        display = dk.wait_for("run.sh to start Xvfb", lambda: next(
            (m.group(1) for m in (re.search(r"under Xvfb on (:\d+)", line) for line in self.lines()) if m), None)
            or script.poll() is not None, timeout=60)
        if display is True:
            return ["run.sh ended (code %s) before it started Xvfb:\n%s" % (script.returncode, "\n".join(self.lines()))]
        env = dict(os.environ, DISPLAY=display)
        dk.wait_for("the player's window on %s" % display, lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Kestrune$"], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0 or script.poll() is not None, timeout=60)
        if script.poll() is not None and self.sig is not None:
            return ["run.sh ended (code %s) before the player's window was up" % script.returncode]

        since = time.monotonic()
        if self.sig is not None:
            script.send_signal(self.sig)
        try:
            code = script.wait(self.within * dk.SCALE)
        except subprocess.TimeoutExpired:
            return ["run.sh has not returned %.0f s after %s" % (
                self.within * dk.SCALE, "the window was up" if self.sig is None else self.sig.name)]
        dk.log("%s: run.sh returned %.2f s after %s, with %d" % (
            self.name, time.monotonic() - since, "the window was up" if self.sig is None else self.sig.name, code))
        if code != self.want_code:
            problems.append("run.sh returned %d, not %d" % (code, self.want_code))
        if self.sig is None:
            if not os.path.isfile(shot) or os.path.getsize(shot) == 0:
                problems.append("no screenshot at %s" % shot)
            if "the player ended (exit code 0)" not in self.lines():
                problems.append("the player did not end with 0 on SIGTERM; what run.sh and the player printed:\n  %s"
                                % "\n  ".join(self.lines()))
        # Whatever run.sh started and did not end is now ours.
        try:
            dk.wait_for("everything run.sh started to end", lambda: not children(), timeout=1)
        except dk.Failure:
            problems.append("left running: %s" % ", ".join(children()))
        number = display.lstrip(":")
        if os.path.exists("/tmp/.X%s-lock" % number) or os.path.exists("/tmp/.X11-unix/X%s" % number):
            problems.append("the X display %s was left behind (lock file or socket)" % display)
        return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="a configured build folder with app/kestrune")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--only", action="append")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.artifacts = os.path.abspath(args.artifacts)
    if not os.access(os.path.join(args.build, "app", "kestrune"), os.X_OK):
        print("no player in %s/app" % args.build)
        return 1
    try:
        dk.require("bash", "setsid", "Xvfb", "openbox", "xdotool", "xdpyinfo", "import", "php",
                   "pulseaudio", "pactl")
    except dk.Failure as e:
        print(e)
        return 1
    os.makedirs(args.artifacts, exist_ok=True)
    # The player, this script and run.sh are read from these folders, and the run's
    # logs go to them.
    try:
        private = enter_private_machine([args.build, args.artifacts, dk.SOURCE_DIR, sys.executable])
    except dk.Failure as e:
        print(e)
        return 1
    with open(os.path.join(args.build, "CMakeCache.txt")) as f:
        host = re.search(r"^KESTRUNE_DEVELOPMENT_HOST:STRING=(.*)$", f.read(), re.M)
    port = int(host.group(1).rpartition(":")[2]) if host and ":" in host.group(1) else 80
    if not private and not base.port_is_free(port):
        print("port %d, which the build checks in with, is taken; stop what listens there" % port)
        return 1
    if ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("cannot become the child subreaper: leftovers could not be found")
        return 1

    failures = []
    ran = 0
    for name, sig, code, within in CASES:
        if args.only and name not in args.only:
            continue
        ran += 1
        dk.log("case", name)
        try:
            problems = Run(args, name, sig, code, within).run()
        except dk.Failure as e:
            problems = [str(e)]
        for p in problems:
            failures.append("%s: %s" % (name, p))
            dk.log("FAIL", name + ":", p)
        if not problems:
            dk.log("ok", name)
    if not ran:
        print("no case ran")
        return 1
    if failures:
        print("\n%d problem(s):\n  %s\n(the script's output: %s)" % (len(failures), "\n  ".join(failures),
                                                                     args.artifacts))
        return 1
    print("run.sh returns, and ends everything it started, in every case")
    return 0


if __name__ == "__main__":
    sys.exit(main())
