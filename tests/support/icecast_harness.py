#!/usr/bin/env python3
"""A local Icecast 2 server fed by ffmpeg tone sources, for tests and benchmarks.

Runs Debian's icecast2 on 127.0.0.1 on a free port with a configuration written to
a temporary folder, and one source per mount: ffmpeg encodes a generated sine in
real time into a pipe, and a small source client of ours PUTs those bytes to
Icecast with the headers a station sends (name, genre, Ice-Audio-Info with the
bit rate, so that Icecast answers listeners with icy-br).

Used three ways:
  * as a program: `icecast_harness.py --ready-file ready.json` runs until SIGTERM,
    SIGINT or the death of its parent; with --control-stdin it also takes
    commands, one a line, on standard input and answers each on standard output
    (see README.md in this folder);
  * from Python: `with IcecastHarness(mounts=["mp3"]) as ice: ...`;
  * from C++ through tests/support/IcecastServer.h, which drives the program.

Everything listens on 127.0.0.1 only. Every process started here dies with the
harness, whether it ends normally, by a signal or because its parent died.
"""

import argparse
import base64
import functools
import json
import os
import pwd
import grp
import shutil
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import script_base as base  # noqa: E402

HOST = "127.0.0.1"
ICECAST = "/usr/bin/icecast2"
FFMPEG = "/usr/bin/ffmpeg"
# Debian's icecast2 package runs the server as this user and group.
ICECAST_USER = "icecast2"
ICECAST_GROUP = "icecast"

# key -> (mount, tone in Hz, bit rate in kbit/s, content type, ffmpeg output arguments)
FORMATS = {
    "mp3": ("/tone.mp3", 440, 128, "audio/mpeg",
            ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"]),
    "aac": ("/tone.aac", 550, 128, "audio/aac",
            ["-c:a", "aac", "-b:a", "128k", "-f", "adts"]),
    "ogg": ("/tone.ogg", 660, 128, "application/ogg",
            ["-c:a", "libvorbis", "-b:a", "128k", "-f", "ogg", "-page_duration", "100000"]),
    "opus": ("/tone.opus", 770, 96, "audio/ogg",
             ["-c:a", "libopus", "-b:a", "96k", "-f", "opus", "-page_duration", "100000"]),
}

_log = functools.partial(base.log, "icecast_harness:")


def _die_with_parent():
    # Runs in the child between fork and exec. The signal is sent when the thread
    # that spawned the child ends, so children are only ever spawned from the
    # harness's main thread, which lives as long as the harness.
    base.die_with_parent(signal.SIGKILL)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _listeners_on(port):
    """The sockets on 127.0.0.1:`port` as the kernel lists them (state, inode)."""
    found = []
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                ip, hexport = fields[1].split(":")
                if int(hexport, 16) == port:
                    found.append("%s state %s inode %s" % (fields[1], fields[3], fields[9]))
    except (OSError, ValueError, StopIteration):
        pass
    return found


def free_port():
    """A free port below the range the system gives outgoing connections. A server
    that is killed and started again on its port (RestartServer) must find it free:
    a port of that range can meanwhile become the local end of any connection on
    the machine, a player's own retries to that very port included."""
    low, _ = _ephemeral_range()
    first = max(10000, low - 12000)
    if low - first >= 1000:
        rng = random.Random()
        for _ in range(200):
            port = rng.randrange(first, low)
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind((HOST, port))
                except OSError:
                    continue
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


class SourceClient:
    """One mount: ffmpeg encoding a tone into a pipe, and a thread PUTting it to Icecast."""

    def __init__(self, harness, key):
        self.harness = harness
        self.key = key
        self.mount, self.freq, self.bitrate, self.content_type, self.codec_args = FORMATS[key]
        self.ffmpeg = None
        self.sock = None
        self.thread = None
        self.stopping = threading.Event()
        self.paused = threading.Event()
        self.connected = threading.Event()
        self.go = threading.Event()          # set once the mount's title is in place
        self.failed = threading.Event()
        self.lock = threading.Lock()
        self.next_ffmpeg = None   # guarded by lock: the encoder to continue with

    def start(self):
        h = self.harness
        self.stopping.clear()
        self.paused.clear()
        self.connected.clear()
        self.go.clear()
        self.failed.clear()
        self.ffmpeg = self._spawn_encoder(h.titles[self.key])
        self.thread = threading.Thread(target=self._pump, name="source " + self.key, daemon=True)
        self.thread.start()

    def _spawn_encoder(self, title):
        h = self.harness
        cmd = [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
               "-filter_threads", "1", "-re",
               "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % self.freq,
               "-ac", "2", "-metadata", b"title=" + title,
               *self.codec_args, "-flush_packets", "1", "pipe:1"]
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=h.ffmpeg_log, preexec_fn=_die_with_parent)

    def chain(self, title):
        """Continues the Ogg stream with a new logical stream whose comments carry
        `title`, as Ogg stations change titles. Call from the main thread."""
        with self.lock:
            old = self.ffmpeg
            if old is None or self.thread is None:
                raise RuntimeError("source %s is not running" % self.mount)
            self.next_ffmpeg = self._spawn_encoder(title)
        # ffmpeg ends its stream properly on SIGTERM; the pump switches at that end.
        old.terminate()

    def _connect(self):
        h = self.harness
        sock = socket.create_connection((HOST, h.port), timeout=5)
        auth = base64.b64encode(("source:" + h.source_password).encode()).decode()
        headers = [
            "PUT %s HTTP/1.1" % self.mount,
            "Host: %s:%d" % (HOST, h.port),
            "Authorization: Basic " + auth,
            "User-Agent: kestrune-test-source",
            "Content-Type: " + self.content_type,
            "Ice-Public: 0",
            "Ice-Name: " + h.station_name,
            "Ice-Genre: " + h.genre,
            "Ice-Description: " + h.description,
            "Ice-Url: http://%s:%d/" % (HOST, h.port),
            "Ice-Audio-Info: ice-bitrate=%d;ice-channels=2;ice-samplerate=44100" % self.bitrate,
            "Expect: 100-continue",
        ]
        # Station texts go out as the bytes they were given (stations send UTF-8 and 8-bit code pages).
        sock.sendall(("\r\n".join(headers) + "\r\n\r\n").encode("utf-8", "surrogateescape"))
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        status = reply.split(b"\r\n", 1)[0].decode("latin-1", "replace")
        parts = status.split()
        if len(parts) < 2 or parts[1] not in ("100", "200"):
            sock.close()
            raise ConnectionError("Icecast refused the source on %s: %s" % (self.mount, status))
        sock.settimeout(None)
        return sock

    def _pump(self):
        try:
            sock = self._connect()
        except OSError as e:
            if not self.stopping.is_set():
                _log("source %s: %s" % (self.mount, e))
            self.failed.set()
            return
        self.sock = sock   # stop() shuts it down to end this thread
        self.connected.set()
        # Icecast ties a title to the audio that follows it; held back until the
        # title is set, the very first byte a listener gets already has it.
        if not self.go.wait(10):
            _log("source %s: its title was not set within 10 s; feeding without it" % self.mount)
        out = self.ffmpeg.stdout
        try:
            while not self.stopping.is_set():
                data = out.read1(65536)
                if not data:
                    with self.lock:
                        nxt, self.next_ffmpeg = self.next_ffmpeg, None
                        if nxt is None or self.stopping.is_set():
                            if nxt is not None:
                                nxt.kill()
                                nxt.wait()
                                nxt.stdout.close()
                            break
                        old, self.ffmpeg = self.ffmpeg, nxt
                    old.wait()
                    old.stdout.close()
                    out = nxt.stdout
                    continue
                if self.paused.is_set():
                    continue   # keep ffmpeg's clock running, send nothing: a stalled source
                sock.sendall(data)
        except OSError:
            pass
        finally:
            self.failed.set()

    def stop(self):
        self.stopping.set()
        self.go.set()
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None
        with self.lock:
            encoders = [e for e in (self.ffmpeg, self.next_ffmpeg) if e is not None]
            self.next_ffmpeg = None
        for e in encoders:
            e.kill()
        if self.thread is not None:
            self.thread.join(5)
            self.thread = None
        for e in encoders:
            e.wait()
            e.stdout.close()
        self.ffmpeg = None


class IcecastHarness:
    """Icecast on 127.0.0.1 with tone sources. See README.md for the options."""

    def __init__(self, mounts=("mp3", "aac", "ogg", "opus"), burst_size=None,
                 station_name="Kestrune Test Radio", genre="Test Genre",
                 description="Tones for the Kestrune tests", title="Test Artist - First Title",
                 port=None, ready_timeout=20.0, warmup=0.0, tls_cert=None, charset_mounts=None):
        for m in mounts:
            if m not in FORMATS:
                raise ValueError("unknown mount %r (known: %s)" % (m, ", ".join(FORMATS)))
        self.mounts = list(mounts)
        self.burst_size = burst_size
        self.station_name = station_name
        self.genre = genre
        self.description = description
        self.title = title
        self.requested_port = port
        self.ready_timeout = ready_timeout
        self.warmup = warmup
        self.port = None
        # A second listen socket with TLS, when a PEM file (key and certificate) is given.
        self.tls_cert = tls_cert
        self.tls_port = None
        # Mounts for source clients of a test's own: path -> the charset Icecast is
        # told their metadata is in (None: Icecast's default, Latin-1).
        self.charset_mounts = dict(charset_mounts or {})
        self.admin_user = "admin"
        self.admin_password = "admin-" + os.urandom(6).hex()
        self.source_password = "source-" + os.urandom(6).hex()
        self.token = "kestrune-" + os.urandom(6).hex()
        # The current title of each mount, as bytes.
        self.titles = {k: title.encode("utf-8", "surrogateescape") for k in self.mounts}
        self.dir = None
        self.server = None
        self.sources = {}
        self.ffmpeg_log = None

    # -- the server ------------------------------------------------------------

    def _write_config(self):
        burst = ""
        if self.burst_size is not None:
            burst = "<burst-on-connect>%d</burst-on-connect><burst-size>%d</burst-size>" % (
                0 if self.burst_size == 0 else 1, self.burst_size)
        security = "<chroot>0</chroot>"
        if os.geteuid() == 0:
            # Icecast refuses to run as root; it binds the port first, then drops to this user.
            security += ("<changeowner><user>%s</user><group>%s</group></changeowner>"
                         % (ICECAST_USER, ICECAST_GROUP))
        tls_socket = tls_paths = ""
        if self.tls_cert:
            # Sources feed the plain socket; listeners may use either.
            tls_socket = ("\n  <listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address>"
                          "<ssl>1</ssl></listen-socket>" % self.tls_port)
            tls_paths = "\n    <ssl-certificate>%s</ssl-certificate>" % _xml_escape(self._tls_copy())
        config = """<icecast>
  <location>%(token)s</location>
  <admin>test@127.0.0.1</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>100</clients><sources>8</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>%(burst)s
  </limits>
  <authentication>
    <source-password>%(source)s</source-password>
    <admin-user>%(admin_user)s</admin-user>
    <admin-password>%(admin)s</admin-password>
  </authentication>
  <listen-socket><port>%(port)d</port><bind-address>127.0.0.1</bind-address></listen-socket>%(tls_socket)s
  <fileserve>1</fileserve>
  <paths>%(tls_paths)s
    <basedir>/usr/share/icecast2</basedir>
    <logdir>%(dir)s</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog><errorlog>error.log</errorlog>
    <loglevel>3</loglevel><logsize>10000</logsize>
  </logging>
  <security>%(security)s</security>%(mounts)s
</icecast>
""" % {"token": self.token, "burst": burst, "source": _xml_escape(self.source_password),
       "admin_user": _xml_escape(self.admin_user), "admin": _xml_escape(self.admin_password),
       "port": self.port, "dir": _xml_escape(self.dir), "security": security,
       "tls_socket": tls_socket, "tls_paths": tls_paths,
       "mounts": "".join("\n  <mount><mount-name>%s</mount-name>%s</mount>" % (
           _xml_escape(m), "<charset>%s</charset>" % _xml_escape(c) if c else "")
           for m, c in self.charset_mounts.items())}
        path = os.path.join(self.dir, "icecast.xml")
        with open(path, "w") as f:
            f.write(config)
        os.chmod(path, 0o644)
        return path

    def _tls_copy(self):
        """The PEM file inside our folder, readable by the user Icecast runs as."""
        path = os.path.join(self.dir, "tls.pem")
        if not os.path.exists(path):
            shutil.copyfile(self.tls_cert, path)
            os.chmod(path, 0o644)
        return path

    def _prepare_dir(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-icecast-")
        if os.geteuid() == 0:
            # The server writes its logs after dropping to the icecast2 user.
            uid = pwd.getpwnam(ICECAST_USER).pw_uid
            gid = grp.getgrnam(ICECAST_GROUP).gr_gid
            os.chown(self.dir, uid, gid)
        os.chmod(self.dir, 0o755)
        self.ffmpeg_log = open(os.path.join(self.dir, "ffmpeg.log"), "ab")

    def _spawn_server(self):
        config = self._write_config()
        # The guard (this script with --guard) stays root and keeps the parent-death
        # signal, which the kernel clears for Icecast when it changes its user.
        cmd = [sys.executable, os.path.abspath(__file__), "--guard", str(os.getpid()),
               self.dir, ICECAST, "-c", config]
        self.server = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(self.dir, "icecast.out"), "ab"),
                                       preexec_fn=_die_with_parent)

    def _server_answers(self):
        # Another program may have taken the port between our probe and Icecast's
        # bind; only our own server knows the token in its <location>.
        try:
            url = "http://%s:%d/status-json.xsl" % (HOST, self.port)
            with urllib.request.urlopen(url, timeout=2) as r:
                return self.token in r.read(65536).decode("utf-8", "replace")
        except (OSError, ValueError):
            return False

    def _wait_server(self, deadline):
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                return False
            if self._server_answers():
                return True
            time.sleep(0.02)
        return False

    def _start_server(self):
        # A free port can be taken between our probe and Icecast's bind, and Debian's
        # Icecast 2.4.4 now and then dies of a segfault in libc as it starts (seen in
        # the kernel's log, once in a few hundred starts): try a few times, on the same
        # port when one was asked for.
        attempts = 5
        deadline = time.monotonic() + self.ready_timeout
        for _ in range(attempts):
            self.port = self.requested_port or free_port()
            if self.tls_cert:
                self.tls_port = free_port()
                while self.tls_port == self.port:
                    self.tls_port = free_port()
            self._spawn_server()
            if self._wait_server(deadline):
                return
            self._kill_server()
        raise RuntimeError("Icecast did not start; %s" % self._log_tail())

    def _kill_server(self):
        if self.server is None:
            return
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server = None

    # -- status --------------------------------------------------------------

    def status(self):
        """The parsed /status-json.xsl; "source" is always a list of mounts."""
        with urllib.request.urlopen("http://%s:%d/status-json.xsl" % (HOST, self.port),
                                    timeout=5) as r:
            data = json.loads(r.read().decode("utf-8", "replace"))
        stats = data.get("icestats", {})
        src = stats.get("source", [])
        if isinstance(src, dict):
            src = [src]
        stats["source"] = src
        return stats

    def mount_status(self, key):
        mount = FORMATS[key][0]
        try:
            for s in self.status()["source"]:
                if s.get("listenurl", "").endswith(mount):
                    return s
        except (OSError, ValueError):
            pass
        return None

    def _wait_live(self, keys, deadline):
        # A mount is live once Icecast lists it with its format, i.e. has seen audio.
        pending = set(keys)
        while pending and time.monotonic() < deadline:
            for k in list(pending):
                src = self.sources.get(k)
                if src is not None and src.failed.is_set() and not src.connected.is_set():
                    raise RuntimeError("source %s could not connect (Icecast %s)" % (
                        FORMATS[k][0], "running" if self.server and self.server.poll() is None
                        else "not running"))
                st = self.mount_status(k)
                if st is not None and st.get("server_type"):
                    pending.discard(k)
            if pending:
                time.sleep(0.02)
        if pending:
            raise RuntimeError("mounts not live in time: %s" % ", ".join(sorted(pending)))

    # -- sources ---------------------------------------------------------------

    def _start_sources(self, keys):
        deadline = time.monotonic() + self.ready_timeout
        for k in keys:
            src = SourceClient(self, k)
            self.sources[k] = src
            src.start()
        try:
            for k in keys:
                src = self.sources[k]
                while not src.connected.wait(0.02):
                    if src.failed.is_set() or time.monotonic() > deadline:
                        raise RuntimeError("source %s could not connect (Icecast %s)" % (
                            FORMATS[k][0], "running" if self.server and self.server.poll() is None
                            else "not running"))
                if k in ("mp3", "aac"):   # Ogg sources carry it in their stream comments
                    self._update_metadata(k, self.titles[k], deadline)
        finally:
            for k in keys:
                self.sources[k].go.set()
        self._wait_live(keys, deadline)

    def _update_metadata(self, key, title, deadline):
        # The mount may take a moment to appear after its source was accepted.
        while True:
            try:
                return self._admin_metadata(key, title)
            except (RuntimeError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def kill_source(self, key):
        """Disconnects the mount's source; Icecast drops the mount and its listeners."""
        src = self.sources.pop(key, None)
        if src is not None:
            src.stop()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.mount_status(key) is not None:
            time.sleep(0.02)

    def restart_source(self, key):
        if key in self.sources:
            self.kill_source(key)
        self._start_sources([key])

    def pause_source(self, key):
        """The source stays connected but sends nothing (Icecast drops it after 10 s)."""
        self.sources[key].paused.set()

    def resume_source(self, key):
        self.sources[key].paused.clear()

    def kill_server(self):
        """Kills Icecast and every source, keeping the port for restart_server."""
        for k in list(self.sources):
            self.sources.pop(k).stop()
        self._kill_server()

    def restart_server(self):
        """Starts Icecast again on the same port with every mount. The port is ours,
        but a new Icecast that cannot bind it yet ends at once: it is started again
        until the ready time-out."""
        self.kill_server()
        deadline = time.monotonic() + self.ready_timeout
        tries = 0
        while True:
            tries += 1
            self._spawn_server()
            if self._wait_server(deadline):
                break
            self._kill_server()
            if time.monotonic() >= deadline:
                raise RuntimeError("Icecast did not restart on port %d (%d tries); %s"
                                   % (self.port, tries, self._log_tail()))
            time.sleep(0.1)
        self._start_sources(self.mounts)

    def _log_tail(self, lines=6):
        """The last lines of the server's own logs, for a failure message."""
        out = []
        for name in ("error.log", "icecast.out"):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    text = f.read()[-4096:].decode("utf-8", "replace")
            except OSError as e:
                text = str(e)
            out.append("%s: %s" % (name, " | ".join(text.strip().splitlines()[-lines:])))
        held = [l for l in _listeners_on(self.port)]
        out.append("listening on the port: %s" % (held or "nothing"))
        return "; ".join(out)

    def set_title(self, key, title):
        """Changes the mount's title. MP3, AAC and Vorbis go through Icecast's admin
        request (ICY metadata, or new Vorbis comments); Icecast refuses that for Opus,
        so there the source chains a new Ogg stream whose comments carry the title."""
        if isinstance(title, str):
            title = title.encode("utf-8", "surrogateescape")
        if key not in self.sources:
            raise RuntimeError("no source on %s" % FORMATS[key][0])
        if key == "opus":
            self.sources[key].chain(title)
        else:
            self._admin_metadata(key, title)
        self.titles[key] = title   # a restarted source starts with it

    def _admin_metadata(self, key, title):
        mount = FORMATS[key][0]
        query = urllib.parse.urlencode({"mode": "updinfo", "mount": mount, "song": title})
        req = urllib.request.Request("http://%s:%d/admin/metadata?%s" % (HOST, self.port, query))
        auth = base64.b64encode(("%s:%s" % (self.admin_user, self.admin_password)).encode())
        req.add_header("Authorization", "Basic " + auth.decode())
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read().decode("utf-8", "replace")
        if "Metadata update successful" not in body:
            raise RuntimeError("title update refused on %s: %s" % (mount, body))

    # -- whole life --------------------------------------------------------------

    def url(self, key):
        return "http://%s:%d%s" % (HOST, self.port, FORMATS[key][0])

    def tls_url(self, key):
        """The mount over TLS (only with tls_cert)."""
        return "https://%s:%d%s" % (HOST, self.tls_port, FORMATS[key][0])

    def info(self):
        return {
            "host": HOST,
            "port": self.port,
            "base_url": "http://%s:%d" % (HOST, self.port),
            "mounts": {k: FORMATS[k][0] for k in self.mounts},
            "urls": {k: self.url(k) for k in self.mounts},
            "tls_port": self.tls_port,
            "tls_urls": {k: self.tls_url(k) for k in self.mounts} if self.tls_cert else {},
            "tones": {k: FORMATS[k][1] for k in self.mounts},
            "bitrates": {k: FORMATS[k][2] for k in self.mounts},
            "station_name": self.station_name,
            "genre": self.genre,
            "title": self.title,
            "burst_size": self.burst_size,
            "admin_user": self.admin_user,
            "admin_password": self.admin_password,
            "source_password": self.source_password,
            "pid": os.getpid(),
            "icecast_pid": self.server.pid if self.server else None,
            "dir": self.dir,
        }

    def start(self):
        try:
            self._prepare_dir()
            self._start_server()
            self._start_sources(self.mounts)
            # Icecast's burst is what a source has sent so far: right after start a
            # listener gets less than a full burst. A warm-up fills it.
            if self.warmup > 0:
                time.sleep(self.warmup)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for k in list(self.sources):
            self.sources.pop(k).stop()
        self._kill_server()
        if self.ffmpeg_log is not None:
            self.ffmpeg_log.close()
            self.ffmpeg_log = None
        if self.dir is not None and not os.environ.get("KESTRUNE_KEEP_ICECAST_DIR"):
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# -- the guard process ------------------------------------------------------------

def run_guard(parent_pid, folder, cmd):
    """Runs `cmd` and ends it when the harness ends, even by SIGKILL. A test server
    has nothing to save, and Icecast takes seconds to shut down cleanly, so it is
    killed outright; that also frees the port at once for a restart."""
    base.die_with_parent(signal.SIGTERM)
    child = None
    stop = []

    def on_signal(*_):
        stop.append(True)
        if child is not None:
            try:
                os.kill(child.pid, signal.SIGKILL)   # the loop below reaps it
            except OSError:
                pass

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    if os.getppid() == parent_pid:
        child = subprocess.Popen(cmd)
        while child.poll() is None:
            if stop or os.getppid() != parent_pid:
                on_signal()
            time.sleep(0.1)
    if os.getppid() != parent_pid and not os.environ.get("KESTRUNE_KEEP_ICECAST_DIR"):
        shutil.rmtree(folder, ignore_errors=True)   # the harness could not
    return 0 if child is None else child.returncode


# -- the program -------------------------------------------------------------------

def _control_loop(harness, lines):
    """Answers each command line with one line: "ok[ <data>]" or "error <message>".
    Lines are bytes: a title passes through unchanged, whatever its character set."""
    for raw in lines:
        raw = raw.rstrip(b"\r\n")
        words = raw.split(b" ", 2)
        line = raw.decode("latin-1")
        cmd = words[0].decode("latin-1")
        args = [w.decode("latin-1") for w in words[1:2]] + words[2:]
        if not cmd:
            continue
        try:
            if cmd == "title" and len(args) == 2:
                harness.set_title(args[0], args[1])
                reply = "ok"
            elif cmd in ("kill-source", "restart-source", "pause-source", "resume-source") \
                    and len(args) == 1:
                if args[0] not in harness.mounts:
                    raise ValueError("no mount %s" % args[0])
                getattr(harness, cmd.replace("-", "_"))(args[0])
                reply = "ok"
            elif cmd in ("kill-server", "restart-server") and not args:
                getattr(harness, cmd.replace("-", "_"))()
                reply = "ok"
            elif cmd == "status" and not args:
                reply = "ok " + json.dumps(harness.status())
            elif cmd == "info" and not args:
                reply = "ok " + json.dumps(harness.info())
            elif cmd == "stop" and not args:
                print("ok", flush=True)
                return
            else:
                reply = "error unknown command: " + line
        except Exception as e:  # one bad command must not end the server
            reply = "error " + " ".join(str(e).split())
        print(reply, flush=True)


class _Stop(Exception):
    pass


def main(argv):
    if len(argv) > 1 and argv[1] == "--guard":
        return run_guard(int(argv[2]), argv[3], argv[4:])

    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mounts", default="mp3,aac,ogg,opus",
                   help="comma-separated mounts to feed: mp3, aac, ogg, opus")
    p.add_argument("--burst-size", type=int, default=None,
                   help="bytes sent to a new listener at once; 0 turns burst-on-connect off "
                        "(default: Icecast's own, 64 KiB)")
    p.add_argument("--station-name", default="Kestrune Test Radio")
    p.add_argument("--genre", default="Test Genre")
    p.add_argument("--description", default="Tones for the Kestrune tests")
    p.add_argument("--title", default="Test Artist - First Title",
                   help="title set on the MP3 and AAC mounts before they are reported ready")
    p.add_argument("--port", type=int, default=None, help="default: a free port")
    p.add_argument("--ready-file", help="write the JSON description here once every mount is live")
    p.add_argument("--control-stdin", action="store_true",
                   help="read commands from standard input; end at its end")
    p.add_argument("--ready-timeout", type=float, default=20.0)
    p.add_argument("--warmup", type=float, default=0.0,
                   help="seconds to let the sources run before reporting ready (fills the burst)")
    p.add_argument("--tls-cert", metavar="PEM",
                   help="also listen with TLS on a second port, with this key and certificate (one PEM file)")
    args = p.parse_args(argv[1:])

    parent = os.getppid()
    harness = IcecastHarness(
        mounts=[m for m in args.mounts.split(",") if m], burst_size=args.burst_size,
        station_name=args.station_name, genre=args.genre, description=args.description,
        title=args.title, port=args.port, ready_timeout=args.ready_timeout, warmup=args.warmup,
        tls_cert=args.tls_cert)

    stopping = []

    def on_signal(*_):
        if not stopping:   # once: never inside the cleanup that follows
            stopping.append(True)
            raise _Stop()

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    base.die_with_parent(signal.SIGTERM)
    # The parent-death signal is tied to the parent's thread; the pid check below
    # catches the death of the parent process whichever thread started us.
    if os.getppid() != parent:
        return 0

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.25)
        os.kill(os.getpid(), signal.SIGTERM)

    try:
        harness.start()
        threading.Thread(target=watch_parent, daemon=True).start()
        info = harness.info()
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump(info, f)
            os.replace(tmp, args.ready_file)
        if args.control_stdin:
            print("ready " + json.dumps(info), flush=True)
            _control_loop(harness, sys.stdin.buffer)
        else:
            while True:
                signal.pause()
    except _Stop:
        pass
    except RuntimeError as e:
        _log(e)
        if args.control_stdin:
            print("error " + " ".join(str(e).split()), flush=True)
        return 1
    finally:
        stopping.append(True)
        harness.stop()
        if args.ready_file:
            try:
                os.unlink(args.ready_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
