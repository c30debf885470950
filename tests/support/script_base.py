"""What the test and benchmark scripts share: their log lines, their checks, free
ports, children that die with them, a network of their own, and the arguments and
ports of the end-to-end scripts.

    sys.path.insert(0, "<source>/tests/support")
    import script_base as base
"""

import argparse
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HOST = "127.0.0.1"
PR_SET_PDEATHSIG = 1

_T0 = time.monotonic()


def log(*parts):
    """A line on stderr: the seconds since the script started, then `parts`."""
    print("[%7.2f]" % (time.monotonic() - _T0), *parts, file=sys.stderr, flush=True)


# --- waits -------------------------------------------------------------------------

# Waits poll a condition; these are upper bounds for a loaded 2-core machine, not
# expectations. KESTRUNE_E2E_TIMEOUT_SCALE stretches them all.
SCALE = float(os.environ.get("KESTRUNE_E2E_TIMEOUT_SCALE", "1") or "1")


class Failure(AssertionError):
    """A check that did not hold; its text says what the user would have seen."""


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


def require(*tools):
    """Fails at once, naming them, when programs the run needs are missing."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Failure("missing programs: %s (tools/install-deps.sh installs them)" % ", ".join(missing))


# --- checks ------------------------------------------------------------------------

failures = []


def check(ok, what):
    """Prints "ok" or "FAIL" and `what`; a failed one is kept in `failures`. Returns `ok`."""
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def failed():
    """Exit code 1 after naming how many checks failed, or 0 when none did."""
    if failures:
        print("%d check(s) failed" % len(failures), flush=True)
        return 1
    return 0


# --- ports -------------------------------------------------------------------------

def free_port(avoid=()):
    """A port on 127.0.0.1 that the system gives as free, none of `avoid`."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((HOST, 0))
            port = s.getsockname()[1]
        if port not in avoid:
            return port


def port_is_free(port, reuse_address=False):
    """Whether a server can bind `port` on 127.0.0.1 now; with `reuse_address`, as a
    server that sets SO_REUSEADDR does (connections still in TIME_WAIT do not count)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        if reuse_address:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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


# --- children ----------------------------------------------------------------------

def die_with_parent(sig=signal.SIGKILL):
    """In a child between fork and exec (preexec_fn): the kernel sends it `sig` when
    the thread that started it ends, so children are started from a thread that
    lives as long as they should."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    except OSError:
        pass


# --- a private network -------------------------------------------------------------

_NS_MARK = "KESTRUNE_E2E_NAMESPACES"


def loopback_up():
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
        loopback_up()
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


# --- the end-to-end scripts' start -------------------------------------------------

def end_to_end_arguments(doc):
    """The arguments every end-to-end script against the end-to-end build takes; the
    description is the first line of `doc`. The caller adds its own."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--checkin-port", type=int, required=True)
    ap.add_argument("--icecast-port", type=int, required=True)
    ap.add_argument("--production-host", required=True)
    ap.add_argument("--reply-key", required=True)
    ap.add_argument("--catalog", default="")
    ap.add_argument("--artifacts", required=True)
    return ap


def end_to_end_start(args, *tools):
    """The player there, its ports ours (in a network of our own as root, else the
    build's fixed ports free on the machine) and the programs in `tools` installed.
    Returns an exit code to end with (after saying why), or None to go on."""
    if not os.access(args.exe, os.X_OK):
        print("no executable at %s (is the end-to-end build built?)" % args.exe)
        return 1
    if not enter_private_network():
        for what, port in (("check-in", args.checkin_port), ("station", args.icecast_port)):
            if not port_is_free(port):
                print("port %d (the end-to-end build's %s port) is taken; stop what listens there" % (port, what))
                return 1
    try:
        require(*tools)
    except Failure as e:
        print(e)
        return 1
    return None


# --- packages ----------------------------------------------------------------------

def ensure_packages(packages):
    """Installs those of Debian's `packages` that are missing (with sudo when not root)."""
    missing = [p for p in packages
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    log("installing", " ".join(missing))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)
