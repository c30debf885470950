#!/usr/bin/env python3
"""What the player brings to a Linux desktop, checked as a packager would.

    check_install.py ARGS install   cmake --install into a fresh prefix: the layout, the
                                    icon sizes, the entries pointing at each other, and
                                    the installed player finding its own audio library
    check_install.py ARGS package   the Debian package (--deb, built from debian/ by
                                    packaging/build-deb.sh): its fields and files, every
                                    library the player loads coming from a package its
                                    Depends pulls in, and the unpacked player starting
                                    and answering on the session bus
    check_install.py ARGS player    the build's own player on the session bus

A player that starts checks in with the check-in server whose address the build fixes:
the development host, or for the package (a production build) the production host, which
the check maps to 127.0.0.1 in its own /etc/hosts. It runs in network, mount and PID
namespaces of its own with the reference server under `php -S`, on a private session bus
and a private PulseAudio server, offscreen.
A tool that is missing, or namespaces this machine does not give, fail the check: the
install step (tools/install-deps.sh, as root) provides them. Exit status 77 (reported as
skipped) only for a production build, which checks in with the production host; CMake
says so when it is configured.
"""

import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUS_NAME = "org.mpris.MediaPlayer2.kestrune"
OBJECT = "/org/mpris/MediaPlayer2"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, **kw)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                entry[k] = v
    return entry


def runpath(binary):
    out = run(["readelf", "-d", binary]).stdout
    m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return m.group(1) if m else None


def resolved_libraries(binary):
    """name -> path, as the loader finds them with no help from the environment."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = run(["ldd", binary], env=env).stdout
    libs = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (.*?) \(0x", line)
        if m:
            libs[m.group(1)] = m.group(2)
        elif "=> not found" in line:
            libs[line.split()[0]] = None
    return libs


def check_layout(root, app_id, bindir="bin", libdir="lib/kestrune", share="share"):
    """The installed tree under `root` (a prefix)."""
    exe = os.path.join(root, bindir, "kestrune")
    lib = os.path.join(root, libdir, "libkestrune-bass.so")
    desktop = os.path.join(root, share, "applications", app_id + ".desktop")
    metainfo = os.path.join(root, share, "metainfo", app_id + ".metainfo.xml")
    check(os.path.isfile(exe) and os.access(exe, os.X_OK), "the player is installed as %s/kestrune" % bindir)
    check(os.path.isfile(lib), "its audio library is installed in %s" % libdir)
    check(runpath(exe) == "$ORIGIN/../lib/kestrune", "the player's RUNPATH is $ORIGIN/../lib/kestrune (%r)" % runpath(exe))
    found = resolved_libraries(exe).get("libkestrune-bass.so")
    check(found is not None and os.path.realpath(found) == os.path.realpath(lib),
          "the installed player loads the installed audio library (%r)" % found)
    missing = [n for n, p in resolved_libraries(exe).items() if p is None]
    check(not missing, "every library of the player is found (%s missing)" % missing)

    for size in ICON_SIZES:
        icon = os.path.join(root, share, "icons", "hicolor", "%dx%d" % (size, size), "apps", app_id + ".png")
        check(os.path.isfile(icon) and png_size(icon) == (size, size), "a %d-pixel icon in the hicolor theme" % size)

    if check(os.path.isfile(desktop), "the menu entry is share/applications/%s.desktop" % app_id):
        entry = desktop_entry(desktop)
        check(entry.get("Exec", "").split()[:1] == ["kestrune"], "the menu entry starts kestrune")
        check(entry.get("Icon") == app_id, "the menu entry's icon is the app id")
        check(entry.get("Name") == "Kestrune", "the menu entry is called Kestrune")
    if check(os.path.isfile(metainfo), "the description is share/metainfo/%s.metainfo.xml" % app_id):
        text = open(metainfo, encoding="utf-8").read()
        check("<id>%s</id>" % app_id in text, "the description's id is the app id")
        check('<launchable type="desktop-id">%s.desktop</launchable>' % app_id in text,
              "the description launches the menu entry")
        check("<binary>kestrune</binary>" in text, "the description provides the binary")
    return exe


# --- the player on the session bus ------------------------------------------------------

def gdbus(*args, timeout=30):
    return run(["gdbus", "call", "--session", "--timeout", str(timeout)] + list(args), timeout=timeout + 10)


def prop(iface, name):
    r = gdbus("--dest", BUS_NAME, "--object-path", OBJECT, "--method",
              "org.freedesktop.DBus.Properties.Get", iface, name)
    return r.stdout.strip() if r.returncode == 0 else "error: " + r.stdout.strip()


def wait_for(what, probe, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    return probe()


def player_checks(exe, server_dir, port, app_id, host=None):
    """Inside the namespaces and on the private bus: start the player, talk to it. With
    `host`, that name is 127.0.0.1 in this mount namespace's /etc/hosts."""
    run(["ip", "link", "set", "lo", "up"])
    log = tempfile.TemporaryFile()
    runtime = tempfile.TemporaryDirectory()
    if host:
        hosts = os.path.join(runtime.name, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost %s\n" % host)
        mounted = run(["mount", "--bind", hosts, "/etc/hosts"])
        if not check(mounted.returncode == 0, "%s is 127.0.0.1 for the player (%s)" % (host, mounted.stdout.strip())):
            return
    php = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % port, "-t", server_dir], stdout=log, stderr=log)
    helpers = [php]
    player = None
    try:
        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        if not check(wait_for("the check-in server", listening, 30), "the check-in server listens"):
            return
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", SDL_AUDIODRIVER="dummy")
        env.pop("LD_LIBRARY_PATH", None)
        pulse = start_pulse(runtime.name)
        check(pulse is not None, "a private PulseAudio server starts for the player")
        if pulse:
            helpers.append(pulse[0])
            env.update(SDL_AUDIODRIVER="pulseaudio", PULSE_SERVER=pulse[1])
        player = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def on_bus():
            if player.poll() is not None:
                return "ended"
            r = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.NameHasOwner", BUS_NAME, timeout=5)
            return "yes" if "true" in r.stdout else None
        state = wait_for("the player's bus name", on_bus, 90)
        if not check(state == "yes", "the player starts and takes %s on the session bus" % BUS_NAME):
            if player.poll() is not None:
                print(player.stdout.read().decode(errors="replace"))
            return

        if pulse:
            # The audio library is connected from start-up on (its stream opens only
            # at Play, and carries the same names): the client is listed now.
            inputs = run(["pactl", "--server", pulse[1], "list", "clients"]).stdout
            check('application.name = "Kestrune"' in inputs, "the sound server lists the player as Kestrune")
            check('application.icon_name = "%s"' % app_id in inputs, "with the menu entry's icon")
            if failures:
                print(inputs)

        root = "org.mpris.MediaPlayer2"
        check(prop(root, "Identity") == "(<'Kestrune'>,)", "Identity is Kestrune")
        check(prop(root, "DesktopEntry") == "(<'%s'>,)" % app_id, "DesktopEntry is the app id")
        check(prop(root, "CanQuit") == "(<true>,)", "CanQuit")
        intro = gdbus("--dest", BUS_NAME, "--object-path", OBJECT, "--method",
                      "org.freedesktop.DBus.Introspectable.Introspect").stdout
        check("org.mpris.MediaPlayer2.Player" in intro, "the player interface is there")
        pl = root + ".Player"
        check(prop(pl, "PlaybackStatus") == "(<'Stopped'>,)", "nothing plays at start (%s)" % prop(pl, "PlaybackStatus"))
        check(prop(pl, "Volume") == "(<0.5>,)", "the volume starts at a half (%s)" % prop(pl, "Volume"))
        gdbus("--dest", BUS_NAME, "--object-path", OBJECT, "--method", "org.freedesktop.DBus.Properties.Set",
              pl, "Volume", "<0.3>")
        volume = re.match(r"\(<([0-9.]+)>,\)", prop(pl, "Volume"))
        check(volume is not None and abs(float(volume.group(1)) - 0.3) < 1e-9,
              "a volume set on the bus reads back (%s)" % prop(pl, "Volume"))
        r = gdbus("--dest", BUS_NAME, "--object-path", OBJECT, "--method", root + ".Raise")
        check(r.returncode == 0, "Raise answers (%s)" % r.stdout.strip())
        r = gdbus("--dest", BUS_NAME, "--object-path", OBJECT, "--method", root + ".Quit")
        check(r.returncode == 0, "Quit answers before the player ends (%s)" % r.stdout.strip())
        try:
            code = player.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "Quit ends the player with exit code 0 (%r)" % code)
    finally:
        for p in [player] + helpers:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        runtime.cleanup()


def start_pulse(folder):
    """A private PulseAudio server with a null sink, on a socket in `folder`:
    (process, server address), or None when there is none to start."""
    if not (shutil.which("pulseaudio") and shutil.which("pactl")):
        return None
    socket_path = os.path.join(folder, "pulse.socket")
    env = dict(os.environ, PULSE_RUNTIME_PATH=os.path.join(folder, "pulse"), HOME=folder)
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
         "-L", "module-null-sink sink_name=kestrune_check",
         "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket_path],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = "unix:" + socket_path
    if wait_for("PulseAudio", lambda: run(["pactl", "--server", server, "info"]).returncode == 0, 30):
        return proc, server
    proc.kill()
    proc.wait()
    return None


# A session bus as Debian's session.conf makes it, listening on a socket of ours.
SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs />
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_player(args, exe, production=False):
    """Runs player_checks in network, mount and PID namespaces of their own, on a private
    session bus. A production player checks in with the production host on port 80."""
    if args.production and not production:
        print("skipped: a production build checks in with the production host")
        return SKIP
    missing = [tool for tool in ("unshare", "dbus-run-session", "gdbus", "php", "ip", "pulseaudio", "pactl")
               if not shutil.which(tool)]
    if not check(not missing, "the tools the player's run needs are installed (%s missing; "
                 "tools/install-deps.sh installs them)" % (", ".join(missing) or "none")):
        return None
    if not check(run(["unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc", "true"]).returncode == 0,
                 "network and PID namespaces can be made here (the check runs as root, as CI does)"):
        return None
    host = args.production_host if production else args.dev_host
    name, _, port = host.partition(":")
    port = int(port or 80)
    served = ["--host", name, "--server", os.path.join(args.source, "server", "kestrune.example.net")] \
        if production else ["--server", os.path.join(args.source, "server")]
    # In a PID namespace of its own too, so that everything the run starts ends with it,
    # also when this script is killed. What ends with the namespace is killed without a
    # chance to clean up, so the bus listens in a folder of ours, removed afterwards,
    # not in /tmp.
    with tempfile.TemporaryDirectory(prefix="kestrune-bus-") as bus_dir:
        config = os.path.join(bus_dir, "session.conf")
        with open(config, "w") as f:
            f.write(SESSION_BUS_CONFIG % os.path.join(bus_dir, "socket"))
        r = run(["unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc",
                 "dbus-run-session", "--config-file=" + config, "--", sys.executable, os.path.abspath(__file__),
                 "--app-id", args.app_id, "--source", args.source, "inner", "--exe", exe, "--port", str(port)] + served,
                stderr=subprocess.STDOUT, timeout=400)
    print(r.stdout, end="")
    check(r.returncode == 0, "the player's run on the bus")
    return 0


# --- the modes ----------------------------------------------------------------------------

def mode_install(args):
    with tempfile.TemporaryDirectory() as prefix:
        r = run([args.cmake, "--install", args.build, "--prefix", prefix])
        if not check(r.returncode == 0, "cmake --install succeeds"):
            print(r.stdout)
            return
        check_layout(prefix, args.app_id)


def package_closure(depends):
    """Every installed package that the Depends field pulls in: alternatives and virtual
    packages stand for whichever installed packages satisfy them."""
    installed = {}  # name or provided name -> installed packages
    deps = {}
    listing = run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Provides}\t${Depends},${Pre-Depends}\n"]).stdout
    for line in listing.splitlines():
        name, status, provides, depends_of = (line.split("\t") + ["", "", ""])[:4]
        if "install ok installed" not in status:
            continue
        deps[name] = depends_of
        for provided in [name] + [p.split()[0] for p in provides.split(",") if p.strip()]:
            installed.setdefault(provided, set()).add(name)

    def names(field):
        return [alt.split()[0].split(":")[0] for clause in field.split(",") for alt in clause.split("|") if alt.strip()]

    seen = set()
    todo = names(depends)
    while todo:
        for pkg in installed.get(todo.pop(), ()):
            if pkg not in seen:
                seen.add(pkg)
                todo.extend(names(deps.get(pkg, "")))
    return seen


def owner(path):
    r = run(["dpkg-query", "-S", os.path.realpath(path)])
    if r.returncode != 0:
        r = run(["dpkg-query", "-S", path])
    return r.stdout.split(":")[0].strip() if r.returncode == 0 else None


def mode_package(args):
    with tempfile.TemporaryDirectory() as tmp:
        deb = args.deb
        if not check(deb is not None and os.path.isfile(deb), "the package %s is there (package.deb_builds)" % deb):
            return
        field = lambda name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()
        check(field("Package") == "kestrune", "the package is called kestrune")
        check(field("Architecture") == run(["dpkg", "--print-architecture"]).stdout.strip(), "built for this machine")
        check(field("Section") == "sound", "in the sound section")
        depends = field("Depends")
        print("Depends: " + depends)
        check("libqt6widgets6" in depends and "libqt6dbus6" in depends and "libpulse0" in depends
              and "libcurl" in depends and all(lib in depends for lib in ("libmpg123", "libfaad", "libvorbis", "libopus", "libspeexdsp")),
              "Depends names the libraries it links")
        check("libavcodec" not in depends and "libavformat" not in depends, "Depends names no FFmpeg library")
        check("ca-certificates" in depends, "Depends names the authorities https stations are checked against")

        contents = run(["dpkg-deb", "-c", deb]).stdout
        for path in ("./usr/bin/kestrune", "./usr/lib/kestrune/libkestrune-bass.so",
                     "./usr/share/applications/%s.desktop" % args.app_id,
                     "./usr/share/metainfo/%s.metainfo.xml" % args.app_id,
                     "./usr/share/icons/hicolor/256x256/apps/%s.png" % args.app_id,
                     "./usr/share/man/man1/kestrune.1.gz", "./usr/share/doc/kestrune/copyright",
                     "./usr/share/doc/kestrune/changelog.gz"):
            check(re.search(r" %s$" % re.escape(path), contents, re.M) is not None, "the package holds " + path)
        check("./usr/lib/x86_64-linux-gnu/" not in contents and "/include/" not in contents,
              "nothing of the build's own libraries or headers is in the package")

        root = os.path.join(tmp, "root")
        check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "the package unpacks")
        exe = check_layout(os.path.join(root, "usr"), args.app_id)

        # Every library the unpacked player and its audio library load, but their own,
        # must come from a package that Depends pulls in.
        closure = package_closure(depends)
        strays = set()
        for binary in (exe, os.path.join(root, "usr/lib/kestrune/libkestrune-bass.so")):
            for name, path in resolved_libraries(binary).items():
                if path is None or path.startswith(root):
                    continue
                pkg = owner(path)
                if pkg is None or pkg.split(":")[0] not in closure:
                    strays.add("%s (%s)" % (name, pkg))
        check(not strays, "every library loaded comes with the dependencies: %s" % sorted(strays))

        return start_player(args, exe, production=True)


def mode_player(args):
    return start_player(args, os.path.join(args.build, "app", "kestrune"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--source", required=True)
    ap.add_argument("--app-id", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--deb", help="the package to check (package mode)")
    ap.add_argument("--production-host", default="kestrune.example.net")
    ap.add_argument("--dev-host", default="127.0.0.1:8642")
    ap.add_argument("--production", action="store_true")
    sub = ap.add_subparsers(dest="mode", required=True)
    sub.add_parser("install")
    sub.add_parser("package")
    sub.add_parser("player")
    inner = sub.add_parser("inner")
    inner.add_argument("--exe", required=True)
    inner.add_argument("--port", type=int, required=True)
    inner.add_argument("--server", required=True)
    inner.add_argument("--host")
    args = ap.parse_args()

    if args.mode == "inner":
        player_checks(args.exe, args.server, args.port, args.app_id, args.host)
    else:
        result = {"install": mode_install, "package": mode_package, "player": mode_player}[args.mode](args)
        if result == SKIP and not failures:
            return SKIP
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
