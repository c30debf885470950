#!/usr/bin/python3
"""The production package on a clean Debian 12, end to end, as a user gets it.

    check_clean_install.py --build BUILD --source SRC --work DIR --deb PACKAGE

1. The Debian package as it ships, built from debian/ by packaging/build-deb.sh (the
   test package.deb_builds): a production build with BUILD's host and key settings.
2. A fresh Debian 12 (debootstrap, minimal, no recommended packages): its tarball is
   kept in DIR and made again only when missing. The package is installed with apt,
   which must bring everything the player needs from the package's Depends alone.
3. In network, mount and PID namespaces of their own (so nothing outlives the check):
   nginx and PHP-FPM installed in the chroot and configured as server/production/
   says, answering as the production host, whose name /etc/hosts of the chroot maps
   to 127.0.0.1. The player (the chroot's /usr/bin/kestrune) on an Xvfb display opens
   its window, and the memo is not on it.
4. The service stopped, the player started again shows the box "Error connection to
   server, Pleser check your Internet Connection [1]"; Enter closes it and the player
   ends with exit code 0, its window never shown.

Screenshots are kept in DIR. Needs root (debootstrap, chroot, namespaces); a missing
tool or permission fails the check.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MIRROR = "http://deb.debian.org/debian"
SUITE = "bookworm"
UNREACHABLE = "Error connection to server, Pleser check your Internet Connection [1]"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def log(*parts):
    print("--", *parts, flush=True)


def run(cmd, timeout=1800, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("text", True)
    r = subprocess.run(cmd, timeout=timeout, **kw)
    return r


def must(cmd, what, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        print(r.stdout)
        raise SystemExit("FAIL %s (exit %d): %s" % (what, r.returncode, " ".join(cmd)))
    return r.stdout


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


# --- outside the namespaces -------------------------------------------------------------

def base_tarball(args):
    tarball = os.path.join(args.work, "%s-minbase.tar" % SUITE)
    if os.path.exists(tarball):
        log("the clean Debian 12 from", tarball)
        return tarball
    root = tempfile.mkdtemp(prefix="debootstrap-", dir=args.work)
    try:
        log("debootstrap of a clean Debian 12 into", root)
        started = time.monotonic()
        must(["debootstrap", "--variant=minbase", SUITE, root, MIRROR], "debootstrap")
        with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
            f.write("deb %s %s main\ndeb %s %s-updates main\ndeb http://deb.debian.org/debian-security %s-security main\n"
                    % (MIRROR, SUITE, MIRROR, SUITE, SUITE))
        os.chmod(root, 0o755)  # a system's / (mkdtemp made it 0700): the services' users go through it
        must(["tar", "-C", root, "-cf", tarball + ".part", "."], "packing the chroot")
        os.rename(tarball + ".part", tarball)
        log("made in %.0f s" % (time.monotonic() - started))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return tarball


def chroot(root, *cmd, **kw):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8", "HOME": "/root"}
    env.update(kw.pop("env", {}))
    return run(["chroot", root, "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + list(cmd), **kw)


def prepare_root(args, tarball, deb, tmp):
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    must(["tar", "-C", root, "-xf", tarball], "unpacking the clean Debian 12")
    os.chmod(root, 0o755)  # whatever the tarball says of "./"
    archives = os.path.join(args.work, "apt-archives")
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    shutil.copy(deb, os.path.join(root, "tmp", "kestrune.deb"))
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    # The downloaded packages are kept between runs; nothing else of the host is seen.
    must(["mount", "--bind", archives, os.path.join(root, "var/cache/apt/archives")], "binding the package cache")
    try:
        for attempt in (1, 2):
            r = chroot(root, "apt-get", "update", "-qq")
            if r.returncode == 0:
                break
        check(r.returncode == 0, "apt-get update in the chroot")
        r = chroot(root, "apt-get", "install", "-y", "-qq", "--no-install-recommends", "/tmp/kestrune.deb")
        if not check(r.returncode == 0, "apt installs the package on a clean Debian 12, recommends left out"):
            print(r.stdout)
            return root
        r = chroot(root, "dpkg-query", "-W", "-f", "${Status}", "ca-certificates")
        check("install ok installed" in r.stdout, "the package brought ca-certificates")
        r = chroot(root, "ldd", "/usr/bin/kestrune")
        check("not found" not in r.stdout, "every library the player links is there")
        # The service side, as a server administrator installs it.
        r = chroot(root, "apt-get", "install", "-y", "-qq", "--no-install-recommends", "nginx", "php-fpm")
        check(r.returncode == 0, "nginx and PHP-FPM install in the chroot")
    finally:
        run(["umount", os.path.join(root, "var/cache/apt/archives")])
    deploy_service(args, root)
    return root


def deploy_service(args, root):
    """server/production/ put where its comments say."""
    prod = os.path.join(args.source, "server", "production")
    fpm_pools = [d for d in os.listdir(os.path.join(root, "etc/php")) if os.path.isdir(os.path.join(root, "etc/php", d, "fpm/pool.d"))]
    pool = os.path.join(root, "etc/php", fpm_pools[0], "fpm/pool.d")
    shutil.copy(os.path.join(prod, "kestrune-checkin.fpm.conf"), os.path.join(pool, "kestrune-checkin.conf"))
    os.remove(os.path.join(pool, "www.conf"))
    shutil.copy(os.path.join(prod, "kestrune-checkin.nginx.conf"), os.path.join(root, "etc/nginx/sites-available/kestrune-checkin"))
    os.remove(os.path.join(root, "etc/nginx/sites-enabled/default"))
    os.symlink("/etc/nginx/sites-available/kestrune-checkin", os.path.join(root, "etc/nginx/sites-enabled/kestrune-checkin"))
    os.makedirs(os.path.join(root, "etc/kestrune"))
    with open(os.path.join(prod, "kestrune-checkin.ini.example")) as f:
        ini = f.read()
    ini = ini.replace("key = 00000000000000000000000000000000", "key = " + args.key)
    with open(os.path.join(root, "etc/kestrune/checkin.ini"), "w") as f:
        f.write(ini)
    chroot(root, "chown", "root:www-data", "/etc/kestrune/checkin.ini")
    os.chmod(os.path.join(root, "etc/kestrune/checkin.ini"), 0o640)
    web = os.path.join(root, "srv/kestrune/www/kestrune/e")
    os.makedirs(web)
    shutil.copy(os.path.join(args.source, "server", args.host, "kestrune/e/init.php"), web)
    os.makedirs(os.path.join(root, "run/php"), exist_ok=True)
    with open(os.path.join(root, "etc/hosts"), "a") as f:
        f.write("127.0.0.1 %s\n" % args.host)


# --- inside the namespaces --------------------------------------------------------------

def wait_for(probe, timeout, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


class Screen:
    def __init__(self, work):
        self.work = work
        # The display is ours once its lock file names our Xvfb: another test may take
        # a free number between the look and the start, and ours then ends.
        for display in range(90, 400):
            if os.path.exists("/tmp/.X11-unix/X%d" % display) or os.path.exists("/tmp/.X%d-lock" % display):
                continue
            self.display = ":%d" % display
            self.env = dict(os.environ, DISPLAY=self.display)
            self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                          "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def ours():
                if self.xvfb.poll() is not None:
                    return True
                try:
                    with open("/tmp/.X%d-lock" % display) as f:
                        owner = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    return False
                return owner == self.xvfb.pid and run(["xdpyinfo"], env=self.env, timeout=10).returncode == 0
            if wait_for(ours, 30) and self.xvfb.poll() is None:
                return
            self.xvfb.kill()
            self.xvfb.wait()
        raise SystemExit("FAIL Xvfb did not start")

    def windows(self):
        """Mapped windows named Kestrune: (id, width, height)."""
        r = run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"], env=self.env, timeout=10)
        out = []
        for wid in r.stdout.split():
            g = run(["xdotool", "getwindowgeometry", wid], env=self.env, timeout=10).stdout
            m = re.search(r"Geometry: (\d+)x(\d+)", g)
            if m:
                out.append((wid, int(m.group(1)), int(m.group(2))))
        return out

    def shot(self, wid, name):
        path = os.path.join(self.work, name + ".png")
        run(["import", "-window", wid, path], env=self.env, timeout=30)
        return path

    def memo_white(self, image, width, height):
        """The share of pure white pixels inside the memo's place (client area 264, 159,
        544 x 60, 8 pixels in from its edges): a shown memo is its white field."""
        border = (width - 837) // 2
        top = height - 374 - border
        crop = "520x44+%d+%d" % (border + 264 + 8, top + 159 + 8)
        r = run(["convert", image, "-crop", crop, "+repage", "-fill", "black", "+opaque", "white",
                 "-format", "%[fx:mean]", "info:"], timeout=60)
        try:
            return float(r.stdout.strip())
        except ValueError:
            return 1.0

    def ocr(self, image):
        big = image[:-4] + "-ocr.png"
        run(["convert", image, "-colorspace", "Gray", "-resize", "300%", big], timeout=60)
        return run(["tesseract", big, "-", "--psm", "6"], timeout=60, stderr=subprocess.DEVNULL).stdout

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait()


def post(host):
    try:
        with socket.create_connection(("127.0.0.1", 80), timeout=5) as s:
            s.sendall(("POST /kestrune/e/init.php HTTP/1.0\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 9\r\n\r\nver=1%%2E1" % host).encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
    except OSError:
        return b""


def inner(args):
    root = args.root
    run(["ip", "link", "set", "lo", "up"])
    # This mount namespace's own: gone with it.
    must(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], "mounting /proc in the chroot")
    must(["mount", "--rbind", "/dev", os.path.join(root, "dev")], "binding /dev into the chroot")
    screen = Screen(args.work)
    os.makedirs(os.path.join(root, "tmp/.X11-unix"), exist_ok=True)
    must(["mount", "--bind", "/tmp/.X11-unix", os.path.join(root, "tmp/.X11-unix")], "binding the X sockets")
    player_env = {"DISPLAY": screen.display, "QT_QPA_PLATFORM": "xcb", "SDL_AUDIODRIVER": "dummy",
                  "XDG_RUNTIME_DIR": "/tmp/runtime", "HOME": "/tmp"}
    os.makedirs(os.path.join(root, "tmp/runtime"), mode=0o700, exist_ok=True)
    try:
        fpm = [f for f in os.listdir(os.path.join(root, "usr/sbin")) if f.startswith("php-fpm")][0]
        check(chroot(root, "/usr/sbin/" + fpm, "--test").returncode == 0, "the pool configuration is valid")
        check(chroot(root, "nginx", "-t").returncode == 0, "the nginx configuration is valid")
        check(chroot(root, "/usr/sbin/" + fpm).returncode == 0, "PHP-FPM starts in the chroot")
        check(chroot(root, "nginx").returncode == 0, "nginx starts in the chroot")
        # PHP-FPM may take a moment for its pool: nginx says 502 until then.
        answer = wait_for(lambda: (lambda a: a if a.startswith(b"HTTP/1.1 200") else None)(post(args.host)), 30) \
            or post(args.host)
        if not check(answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"Kestrune:End"),
                     "the production host answers the check-in (%r)" % answer[:40]):
            # What the service said of it.
            for name in ("var/log/nginx/error.log", "var/log/" + fpm + ".log"):
                path = os.path.join(root, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print("--- /%s (end)\n%s" % (name, "".join(f.readlines()[-15:])), end="")

        # The window, the memo hidden.
        started = time.monotonic()
        player = subprocess.Popen(["chroot", root, "env", "-i"] + ["%s=%s" % kv for kv in player_env.items()]
                                  + ["/usr/bin/kestrune"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wins = wait_for(lambda: [w for w in screen.windows() if w[1] >= 837 and w[2] >= 374] or player.poll() is not None, 90)
        if check(isinstance(wins, list) and wins, "the installed player opens its window"):
            wid = wins[0][0]
            log("window after %.1f s" % (time.monotonic() - started))
            # Drawn: the labels of the player area can be read.
            text = wait_for(lambda: (lambda t: t if "Volume" in t else "")(screen.ocr(screen.shot(wid, "clean-install-window"))), 30)
            check("Volume" in text, "the window is drawn (read: %r)" % " ".join(text.split())[:120])
            white = screen.memo_white(os.path.join(args.work, "clean-install-window.png"), wins[0][1], wins[0][2])
            check(white < 0.05, "the memo is hidden: its place is not the memo's white (%.3f of it white)" % white)
        else:
            print(player.stdout.read().decode(errors="replace") if player.poll() is not None else "")
        if player.poll() is None:
            player.kill()
            player.wait(30)

        # The service gone: the box, Enter, exit code 0, no window.
        chroot(root, "nginx", "-s", "stop")
        chroot(root, "sh", "-c", "kill $(cat /run/php/php*-fpm.pid)")
        check(wait_for(lambda: post(args.host) == b"", 30), "the service is stopped")
        player = subprocess.Popen(["chroot", root, "env", "-i"] + ["%s=%s" % kv for kv in player_env.items()]
                                  + ["/usr/bin/kestrune"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen_main = []

        def box():
            wins = screen.windows()
            seen_main.extend(w for w in wins if w[1] >= 837 and w[2] >= 374)
            small = [w for w in wins if w[1] < 837]
            return small or player.poll() is not None
        found = wait_for(box, 90)
        if check(isinstance(found, list) and found, "a message box comes up"):
            wid = found[0][0]
            text = wait_for(lambda: (lambda t: t if "server" in t else "")(screen.ocr(screen.shot(wid, "clean-install-box"))), 20)
            flat = " ".join(text.split())
            check("Error connection to server" in flat and "Internet Connection" in flat and "1]" in flat,
                  "it reads %r (read: %r)" % (UNREACHABLE, flat))
            run(["xdotool", "key", "--window", wid, "Return"], env=screen.env, timeout=10)
        try:
            code = player.wait(30)
        except subprocess.TimeoutExpired:
            player.kill()
            code = None
        check(code == 0, "after OK the player ends with exit code 0 (%r)" % code)
        check(not seen_main, "its main window is never shown")
    finally:
        screen.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--deb", help="the package to install")
    ap.add_argument("--inner", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--host")
    ap.add_argument("--key")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    args.source = os.path.abspath(args.source)
    if args.build:
        args.build = os.path.abspath(args.build)
    if args.inner:
        inner(args)
        return 1 if failures else 0

    if os.getuid() != 0:
        raise SystemExit("FAIL the clean-install check needs root (debootstrap, chroot, namespaces)")
    for tool in ("debootstrap", "chroot", "unshare", "mount", "tar", "Xvfb", "xdpyinfo", "xdotool", "import",
                 "convert", "tesseract", "ip"):
        if not shutil.which(tool):
            raise SystemExit("FAIL %s is missing (tools/install-deps.sh installs it)" % tool)
    started = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="run-", dir=args.work)
    try:
        deb = args.deb
        if not (deb and os.path.isfile(deb)):
            raise SystemExit("FAIL the package %s is not there (packaging/build-deb.sh makes it)" % deb)
        args.host = cache_value(args.build, "KESTRUNE_PRODUCTION_HOST")
        args.key = cache_value(args.build, "KESTRUNE_REPLY_KEY")
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
        print("Depends: " + depends)
        check(re.search(r"(^|, )ca-certificates\b", depends) is not None, "the package depends on ca-certificates")
        root = prepare_root(args, base_tarball(args), deb, tmp)
        if not failures:
            r = run(["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", sys.executable,
                     os.path.abspath(__file__), "--inner", "--root", root, "--work", args.work,
                     "--source", args.source, "--host", args.host, "--key", args.key], timeout=600)
            print(r.stdout, end="")
            check(r.returncode == 0, "the run in the chroot")
    finally:
        with open("/proc/self/mounts") as f:
            mounted = [line.split()[1] for line in f if line.split()[1].startswith(tmp)]
        if mounted:
            print("left in place, still mounted: %s" % mounted)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("-- the clean-install check took %.0f s" % (time.monotonic() - started))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
