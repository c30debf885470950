"""The benchmark's packages and builds: the player (a release build of a commit or of
the work tree, with the bench catalog and check-in port) and the bare Qt window."""

import io
import json
import os
import subprocess
import tarfile

import make_e2e_catalog
import script_base as base
from script_base import log

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def export_source(commit, folder):
    """The committed tree at `commit`, written into `folder`; files that did not change
    keep their times, so that a second run rebuilds only what changed."""
    data = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", commit], check=True,
                          capture_output=True).stdout
    wanted = set()
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar:
            path = os.path.join(folder, member.name)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            wanted.add(os.path.normpath(path))
            if member.issym():
                if not (os.path.islink(path) and os.readlink(path) == member.linkname):
                    if os.path.lexists(path):
                        os.remove(path)
                    os.symlink(member.linkname, path)
                continue
            content = tar.extractfile(member).read()
            try:
                with open(path, "rb") as f:
                    same = f.read() == content
            except OSError:
                same = False
            if not same:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
            os.chmod(path, member.mode & 0o777)
    for here, _, files in os.walk(folder):
        for name in files:
            path = os.path.normpath(os.path.join(here, name))
            if path not in wanted:
                os.remove(path)
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", commit], check=True, capture_output=True,
                          text=True).stdout.strip()


def choose_ports(build_dir):
    """The check-in and Icecast ports are compiled into the build: the ones of the last
    build are kept while they are free, so that a second run does not rebuild."""
    path = os.path.join(build_dir, "bench-ports.json")
    try:
        with open(path) as f:
            ports = json.load(f)
        if all(base.port_is_free(ports[k], reuse_address=True) for k in ("checkin", "icecast")) and ports["checkin"] != ports["icecast"]:
            return ports
    except (OSError, ValueError, KeyError, TypeError):
        pass
    checkin = base.free_port()
    ports = {"checkin": checkin, "icecast": base.free_port(avoid=(checkin, checkin + 1))}
    os.makedirs(build_dir, exist_ok=True)
    with open(path, "w") as f:
        json.dump(ports, f)
    return ports


def build_player(build_dir, ports, jobs, commit):
    """A release build of the window whose catalog points at the local Icecast and
    whose check-in goes to the local server: of the committed tree at `commit`, or of
    the work tree as it is when `commit` is empty."""
    catalog = os.path.join(build_dir, "catalog")
    make_e2e_catalog.main(["--icecast-port", str(ports["icecast"]), "--out", catalog])
    if commit:
        source = os.path.join(build_dir, "source")
        version = export_source(commit, source)
    else:
        source, version = ROOT, "the work tree"
    binary = os.path.join(build_dir, "player")
    log("building the player (%s) in %s" % (version, binary))
    subprocess.run(["cmake", "-S", source, "-B", binary, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRUNE_BUILD_APP=ON", "-DKESTRUNE_BUILD_TESTS=OFF", "-DKESTRUNE_BUILD_BENCH=OFF",
                    "-DKESTRUNE_BUILD_FUZZ=OFF", "-DKESTRUNE_SANITIZE=", "-DKESTRUNE_PRODUCTION=OFF",
                    "-DKESTRUNE_DEVELOPMENT_HOST=127.0.0.1:%d" % ports["checkin"],
                    "-DKESTRUNE_CATALOG_DIR=" + catalog], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", binary, "--target", "kestrune", "-j", str(jobs)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(binary, "CMakeCache.txt")) as f:
        cache = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith(("#", "//")))
    host = next(v for k, v in cache.items() if k.startswith("KESTRUNE_PRODUCTION_HOST:"))
    return os.path.join(binary, "app", "kestrune"), host, version


def build_qt_window(build_dir):
    exe = os.path.join(build_dir, "qt-window")
    source = os.path.join(HERE, "qt_window.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(source):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["g++", "-std=c++20", "-O2", "-fPIC", source, "-o", exe] + flags, check=True)
    return exe
