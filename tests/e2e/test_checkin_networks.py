#!/usr/bin/python3
"""The start-up check-in of the real executable on the networks people have.

Runs as root in network and mount namespaces of its own (they go with the run):
the check-in host of the build (a name) resolves through a private /etc/hosts to
an IPv6 and an IPv4 address on the loopback link, /etc/gai.conf says which comes
first, and nftables drops every packet of one family, as on a network whose IPv6
is broken. The check-in server is this script's own (the reply the reference
script gives, on both addresses), so it can also trickle. Courses:

  * a healthy network: the window opens (the time from start to the check-in's
    connection is the baseline);
  * IPv6 first and IPv6 dropped, IPv4 first and IPv4 dropped: the window opens,
    the check-in connected over the other family, within 1 s of the baseline;
  * a name server that swallows every query (glibc would wait 30 s): the "[1]" box
    within 5 s (and the start-up) and, after OK, the process ends at once;
  * a server that trickles its reply one byte every 3 s: the "[1]" box 15 s after
    the connection and, after OK, exit code 0.

  test_checkin_networks.py --exe DIR/kestrune --host checkin.kestrune.test:28642 \
      --reply-key <hex> --artifacts DIR
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import player_window as pw  # noqa: E402
import test_checkin as tc  # noqa: E402

V4 = "10.88.0.1"
V6 = "fd88::1"
UNREACHABLE = tc.UNREACHABLE
_MARK = "KESTRUNE_E2E_CHECKIN_NAMESPACES"
# glibc's own table with IPv4 at the top.
IPV4_FIRST = ("precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\nprecedence ::/96 20\n"
              "precedence ::ffff:0:0/96 100\n")
# The reply text: no notice, no error: the window opens.
QUIET = b"a:1;k:3;msg;s:5;quiet;"
TOTAL = 15.0  # the check-in's whole exchange, TVTransfer::DefaultTotalTimeout

# name, the host resolves (to both addresses), gai.conf, the address dropped, the
# name server swallows, the reply's trickle ("" at once, "body": one byte every 3 s
# after the headers), what the user meets ("window" or "box").
COURSES = [
    ("healthy", True, "", None, False, "", "window"),
    ("ipv6-first-ipv6-dropped", True, "", V6, False, "", "window"),
    ("ipv4-first-ipv4-dropped", True, IPV4_FIRST, V4, False, "", "window"),
    ("name-server-swallows", False, "", None, True, "", "box"),
    ("reply-trickles", True, "", None, False, "body", "box"),
]


def enter_namespaces():
    """Re-runs the script in network and mount namespaces of its own (mounts
    private), and returns once inside."""
    if os.environ.get(_MARK) == "1":
        return
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        raise dk.Failure("this test makes network and mount namespaces: it needs root and unshare")
    env = dict(os.environ, **{_MARK: "1"})
    sys.stdout.flush()
    os.execve(unshare, [unshare, "--net", "--mount", "--propagation", "private", sys.executable] + sys.argv, env)


def run(*argv, stdin=None):
    r = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise dk.Failure("%s failed: %s" % (" ".join(argv), r.stdout.decode("utf-8", "replace").strip()))


class Network:
    """The private network and the three resolver files, rewritten per course (in
    place: the bind mounts follow the file)."""

    def __init__(self, tmp, host):
        self.host = host
        self.files = {}
        for target in ("/etc/hosts", "/etc/gai.conf", "/etc/resolv.conf"):
            source = os.path.join(tmp, os.path.basename(target))
            open(source, "w").close()
            run("mount", "--bind", source, target)
            self.files[target] = source
        run("ip", "link", "set", "lo", "up")
        run("ip", "addr", "add", V4 + "/32", "dev", "lo")
        run("ip", "addr", "add", V6 + "/128", "dev", "lo", "nodad")

    def set(self, resolves, gai, dropped, swallowing):
        hosts = "127.0.0.1 localhost\n"
        if resolves:
            hosts += "%s %s\n%s %s\n" % (V6, self.host, V4, self.host)
        resolv = "nameserver 127.0.0.1\n" + ("options timeout:10 attempts:3\n" if swallowing else "")
        for target, text in (("/etc/hosts", hosts), ("/etc/gai.conf", gai), ("/etc/resolv.conf", resolv)):
            with open(self.files[target], "w") as f:
                f.write(text)
        run("nft", "flush", "ruleset")
        if dropped:
            family = "ip6" if ":" in dropped else "ip"
            run("nft", "-f", "-", stdin=(
                "table inet e2e {\n  chain out {\n    type filter hook output priority 0;\n    %s daddr %s drop\n"
                "  }\n}\n" % (family, dropped)).encode())

    def order(self):
        """The host's addresses in the order a fresh process gets them (this one's
        resolver keeps the /etc/gai.conf it read first)."""
        r = subprocess.run([sys.executable, "-c",
                            "import socket, sys\n"
                            "for i in socket.getaddrinfo(sys.argv[1], 80, type=socket.SOCK_STREAM): print(i[4][0])",
                            self.host], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout.decode().split() if r.returncode == 0 else []


class CheckInServer:
    """The check-in's reply on both addresses of the host, at once or trickled;
    records when each connection came, and over which family."""

    def __init__(self, port, key, trickle):
        coded = bytes(b ^ key[i % len(key)] for i, b in enumerate(QUIET))
        body = b"Kestrune:Begin" + zlib.compress(coded) + b"Kestrune:End"
        self.reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        self.fast = len(self.reply) - len(body) if trickle == "body" else len(self.reply)
        self.accepted = []  # (monotonic time, family)
        self.stopping = threading.Event()
        self.sockets = []
        for family, address in ((socket.AF_INET6, V6), (socket.AF_INET, V4)):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, port))
            s.listen(8)
            s.settimeout(0.05)
            self.sockets.append(s)
        self.threads = [threading.Thread(target=self._serve, args=(s,), daemon=True) for s in self.sockets]
        for t in self.threads:
            t.start()

    def _serve(self, listener):
        while not self.stopping.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted.append((time.monotonic(), listener.family))
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(10)
            request = b""
            try:
                while b"\r\n\r\n" not in request or len(request) < request.index(b"\r\n\r\n") + 4 + 9:
                    piece = conn.recv(4096)
                    if not piece:
                        return
                    request += piece
                conn.sendall(self.reply[:self.fast])
                for i in range(self.fast, len(self.reply)):
                    if self.stopping.wait(3.0):
                        return
                    conn.sendall(self.reply[i:i + 1])
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        for s in self.sockets:
            s.close()


def first_seen(w, since):
    """When the window manager took the window on (or it was mapped), after `since`."""
    return min(t for t in w.managed + w.mapped if t >= since)


class Course(tc.Course):
    def __init__(self, desk, args, net, row):
        name, self.resolves, self.gai, self.dropped, self.swallowing, self.trickle, after = row
        super().__init__(desk, args, name, None, UNREACHABLE, False, after)
        self.net = net
        self.connected_after = None  # seconds from start to the check-in's connection

    def run(self):
        desk, watcher = self.desk, dk.XWatcher.instance()
        self.net.set(self.resolves, self.gai, self.dropped, self.swallowing)
        if self.resolves:
            want = [V4, V6] if self.gai else [V6, V4]
            order = self.net.order()
            if order != want:
                raise dk.Failure("the host resolves to %s here, not %s: the course is not set up" % (order, want))
        dns = None
        if self.swallowing:
            # It takes every query and answers none.
            dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            dns.bind(("127.0.0.1", 53))
        server = CheckInServer(self.args.port, self.args.key, self.trickle)
        try:
            started = time.monotonic()
            player = desk.spawn("kestrune-" + self.name, [self.args.exe])
            try:
                self._run_player(desk, watcher, player, started, server)
            finally:
                if player.running():
                    player.stop()
        finally:
            server.stop()
            if dns is not None:
                self.check(self._pending(dns), "no query reached the name server")
                dns.close()

    @staticmethod
    def _pending(s):
        try:
            s.recv(512, socket.MSG_DONTWAIT | socket.MSG_PEEK)
            return True
        except BlockingIOError:
            return False

    def _run_player(self, desk, watcher, player, started, server):
        if self.after == "window":
            def boxes():
                return [w for w in watcher.shown(started) if tc.ours(w) and w.is_dialog]
            mains = dk.wait_for("the main window",
                                lambda: self.main_windows(started) or boxes() or not player.running(), timeout=40)
            if mains is True:
                raise dk.Failure("the player ended (exit code %s) without its window:\n%s"
                                 % (player.popen.returncode, player.log_tail()))
            if boxes():
                raise dk.Failure("a box came %.3f s after the start instead of the window"
                                 % (first_seen(boxes()[0], started) - started))
            self.check(len(server.accepted) == 1, "%d connections reached the server, not one"
                       % len(server.accepted))
            if server.accepted:
                when, family = server.accepted[0]
                self.connected_after = when - started
                dk.log("%s: the check-in connected %.3f s after the start, over %s, the window %.3f s after the start"
                       % (self.name, self.connected_after, "IPv6" if family == socket.AF_INET6 else "IPv4",
                          first_seen(mains[0], started) - started))
                if self.dropped:
                    self.check(family != (socket.AF_INET6 if ":" in self.dropped else socket.AF_INET),
                               "connected over the family whose packets are dropped")
            desk.screenshot("networks-%s-window" % self.name)
            return

        dialogs = dk.wait_for("the player's message box",
                              lambda: [w for w in watcher.shown(started) if tc.ours(w) and w.is_dialog]
                              or not player.running(), timeout=60)
        if dialogs is True:
            raise dk.Failure("the player ended (exit code %s) without a message box:\n%s"
                             % (player.popen.returncode, player.log_tail()))
        box = dialogs[0]
        shown = first_seen(box, started)
        self.check(not self.main_windows(started), "the main window was mapped before the box")
        self.read_box()
        desk.screenshot("networks-%s-box" % self.name)
        if self.trickle:
            self.check(len(server.accepted) == 1, "%d connections reached the server, not one" % len(server.accepted))
            if server.accepted:
                took = shown - server.accepted[0][0]
                dk.log("%s: the box %.3f s after the check-in's connection" % (self.name, took))
                self.check(TOTAL - 0.1 <= took <= TOTAL + 1.5,
                           "the box came %.3f s after the connection, not after the %.0f s of the check-in"
                           % (took, TOTAL))
        else:
            dk.log("%s: the box %.3f s after the start" % (self.name, shown - started))
            self.check(shown - started <= self.args.baseline + 5.0 + 1.5,
                       "the box came %.3f s after the start, not 5 s after the start-up's %.3f s"
                       % (shown - started, self.args.baseline))
        pressed = time.monotonic()
        desk.xdotool("windowactivate", "--sync", box.id)
        desk.key("Return")
        code = player.wait(30)
        ended = time.monotonic() - pressed
        dk.log("%s: the process ended %.3f s after OK" % (self.name, ended))
        self.check(code == 0, "the player's exit code is %s, not 0" % code)
        # A lookup that the exit waited for would hold it for up to 25 s more.
        self.check(ended < 2.0, "the process ended %.3f s after OK" % ended)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--host", required=True, help="name:port the build checks in with")
    ap.add_argument("--reply-key", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--only", action="append", help="run only these courses (after the healthy one)")
    args = ap.parse_args()
    name, _, port = args.host.rpartition(":")
    args.port, args.key = int(port), bytes.fromhex(args.reply_key)
    try:
        enter_namespaces()
        dk.require(*(dk.BASE_TOOLS + ("ip", "nft", "mount")))
    except dk.Failure as e:
        print(e)
        return 1
    failures = []
    with dk.Desktop(args.artifacts, "checkin-networks") as desk:
        net = Network(desk.tmp, name)
        desk.start_x()
        dk.XWatcher.instance()
        desk.start_window_manager()
        desk.start_session_bus()
        desk.start_sound()
        for row in COURSES:
            if args.only and row[0] != "healthy" and row[0] not in args.only:
                continue
            dk.log("course", row[0])
            course = Course(desk, args, net, row)
            try:
                course.run()
            except dk.Failure as e:
                course.problems.append(str(e))
            if row[0] == "healthy":
                if course.connected_after is None:
                    course.problems.append("no baseline: the healthy start did not connect")
                args.baseline = course.connected_after or 0.0
            elif row[6] == "window" and course.connected_after is not None:
                late = course.connected_after - args.baseline
                course.check(late < 1.0, "the check-in connected %.3f s later than on a healthy network" % late)
            for p in course.problems:
                failures.append("%s: %s" % (row[0], p))
                dk.log("FAIL", row[0] + ":", p)
            if not course.problems:
                dk.log("ok", row[0])
            if row[0] == "healthy" and course.problems:
                break
    if failures:
        print("\n%d problem(s):\n  %s" % (len(failures), "\n  ".join(failures)))
        return 1
    print("the check-in holds on every network")
    return 0


if __name__ == "__main__":
    sys.exit(main())
