#!/usr/bin/env python3
"""The servers and source clients that stations run, on 127.0.0.1: mpd's httpd
output, liquidsoap's harbor, liquidsoap's output.icecast and ezstream into Icecast,
and Icecast's own admin metadata updates, each sending a tone with a title.

    station_servers.py --kind KIND --control-stdin

Kinds (README.md has what each sends):
  mpd-httpd           mpd playing a tagged MP3 file through its httpd output (lame, 128 kbit/s)
  harbor              liquidsoap's output.harbor, MP3 128 kbit/s, the same file
  liquidsoap-icecast  liquidsoap's output.icecast into Icecast, mount /liquidsoap.mp3
  ezstream-icecast    ezstream into Icecast, mount /ezstream.mp3
  icecast-admin       ezstream into Icecast on /latin1.mp3 (Icecast's default charset) and
                      /utf8.mp3 (<charset>UTF-8</charset>); titles through the admin request

It prints "ready <json>" ({"urls": {name: url}, "tone": 440, "name", "bitrate"}) once
a listener gets audio, then takes commands on stdin, one per line, each answered by
"ok" or "error <message>": `title <mount> <UTF-8 text>` (icecast-admin: Icecast's
/admin/metadata?mode=updinfo with charset=UTF-8, as source clients send it). It ends
at the end of its input, on SIGTERM/SIGINT/SIGHUP or when its parent dies, and
stops everything it started.
"""

import argparse
import base64
import json
import os
import shutil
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
import icecast_harness  # noqa: E402
import script_base as base  # noqa: E402

HOST = "127.0.0.1"
FFMPEG = "/usr/bin/ffmpeg"
TONE_HZ = 440
# What the file's tags say: outside ASCII, and outside Latin-1 (the dash, U+2013).
ARTIST = "Motörhead"
TITLE = "Café – Déjà vu"


def _child():
    os.setpgrp()
    base.die_with_parent(signal.SIGKILL)


def _wait_audio(url, deadline, want=4096):
    """True once a listener of `url` gets `want` audio bytes."""
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                if len(r.read(want)) >= want:
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    return False


class Stations:
    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="kestrune-stations-")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.icecast = None
        self.urls = {}
        self.name = None      # the station name the server is set to announce
        self.bitrate = None   # the icy-br it is set to announce (None: none)

    def _spawn(self, argv, log):
        self.procs.append(subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stdout=open(os.path.join(self.dir, log), "ab"),
                                           stderr=subprocess.STDOUT, preexec_fn=_child))

    def _tone_file(self):
        path = os.path.join(self.dir, "tone.mp3")
        subprocess.run([FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "sine=frequency=%d:sample_rate=44100:duration=20" % TONE_HZ, "-ac", "2",
                        "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "artist=" + ARTIST,
                        "-metadata", "title=" + TITLE, path],
                       check=True, stdin=subprocess.DEVNULL, preexec_fn=_child)
        os.chmod(path, 0o644)
        return path

    def start(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        tone = self._tone_file()
        getattr(self, "_start_" + self.kind.replace("-", "_"))(tone)
        for url in self.urls.values():
            if not _wait_audio(url, deadline):
                raise RuntimeError("no audio from %s; %s" % (url, self._log_tail()))

    def _log_tail(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.dir, name), "rb") as f:
                    out.append(name + ": " + " | ".join(f.read().decode("utf-8", "replace").splitlines()[-4:]))
        return "; ".join(out)

    # -- the kinds -------------------------------------------------------------

    def _start_mpd_httpd(self, tone):
        music = os.path.join(self.dir, "music")
        os.mkdir(music)
        shutil.move(tone, os.path.join(music, "tone.mp3"))
        port, control = icecast_harness.free_port(), icecast_harness.free_port()
        self.name = "MPD httpd MP3"
        with open(os.path.join(self.dir, "mpd.conf"), "w") as f:
            f.write('music_directory "%s"\ndb_file "%s/db"\nstate_file "%s/state"\n'
                    'bind_to_address "127.0.0.1"\nport "%d"\nzeroconf_enabled "no"\n'
                    'audio_output {\n type "httpd"\n name "%s"\n encoder "lame"\n'
                    ' bind_to_address "127.0.0.1"\n port "%d"\n bitrate "128"\n format "44100:16:2"\n'
                    ' always_on "yes"\n}\n' % (music, self.dir, self.dir, control, self.name, port))
        self._spawn(["mpd", "--no-daemon", "--stderr", os.path.join(self.dir, "mpd.conf")], "mpd.log")
        # mpd's own protocol: index the folder, queue the file, repeat it, play.
        deadline = time.monotonic() + 10
        while True:
            try:
                s = socket.create_connection((HOST, control), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mpd does not answer; " + self._log_tail())
                time.sleep(0.05)
        with s:
            f = s.makefile("rwb")
            f.readline()

            def command(cmd):
                f.write(cmd + b"\n")
                f.flush()
                while True:
                    line = f.readline()
                    if not line or line.startswith(b"OK") or line.startswith(b"ACK"):
                        return line.startswith(b"OK")

            command(b"update")
            # The file can be queued once the update has indexed it.
            while not command(b"add tone.mp3"):
                if time.monotonic() > deadline:
                    raise RuntimeError("mpd did not index the file; " + self._log_tail())
                time.sleep(0.05)
            if not command(b"repeat 1") or not command(b"play"):
                raise RuntimeError("mpd does not play; " + self._log_tail())
        self.urls["mpd"] = "http://%s:%d/" % (HOST, port)

    def _liquidsoap(self, output, tone):
        script = os.path.join(self.dir, "station.liq")
        with open(script, "w") as f:
            f.write('settings.log.stdout.set(true)\nsettings.log.file.set(false)\n'
                    'settings.init.allow_root.set(true)\nsettings.harbor.bind_addrs.set(["127.0.0.1"])\n'
                    's = mksafe(single(%s))\n%s\n' % (json.dumps(tone), output))
        self._spawn(["liquidsoap", script], "liquidsoap.log")

    def _start_harbor(self, tone):
        port = icecast_harness.free_port()
        self.name, self.bitrate = "Liquidsoap Harbor", 128
        # The station's own headers, as liquidsoap writes them: "icy-name: ...".
        self._liquidsoap('output.harbor(%%mp3(bitrate=128), port=%d, mount="tone.mp3", '
                         'headers=[("icy-name", %s), ("icy-br", "128")], s)' % (port, json.dumps(self.name)), tone)
        self.urls["harbor"] = "http://%s:%d/tone.mp3" % (HOST, port)

    def _start_icecast(self, mounts):
        self.icecast = icecast_harness.IcecastHarness(mounts=(), charset_mounts=mounts)
        self.icecast.start()

    def _start_liquidsoap_icecast(self, tone):
        self._start_icecast({"/liquidsoap.mp3": None})
        self.name, self.bitrate = "Liquidsoap Radio", 128
        self._liquidsoap('output.icecast(%%mp3(bitrate=128), host="127.0.0.1", port=%d, password=%s, '
                         'mount="/liquidsoap.mp3", name=%s, s)'
                         % (self.icecast.port, json.dumps(self.icecast.source_password), json.dumps(self.name)), tone)
        self.urls["liquidsoap"] = "http://%s:%d/liquidsoap.mp3" % (HOST, self.icecast.port)

    def _ezstream(self, mount, tone):
        config = os.path.join(self.dir, "ezstream%s.xml" % mount.replace("/", "-"))
        with open(config, "w") as f:
            f.write("<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname>"
                    "<port>%d</port><password>%s</password></server></servers>"
                    "<streams><stream><mountpoint>%s</mountpoint><format>MP3</format>"
                    "<stream_name>%s</stream_name><stream_bitrate>128</stream_bitrate></stream></streams>"
                    "<intakes><intake><type>file</type><filename>%s</filename></intake></intakes></ezstream>"
                    % (self.icecast.port, icecast_harness._xml_escape(self.icecast.source_password), mount,
                       icecast_harness._xml_escape(self.name), icecast_harness._xml_escape(tone)))
        os.chmod(config, 0o600)   # ezstream refuses a configuration others can read
        self._spawn(["ezstream", "-c", config], "ezstream%s.log" % mount.replace("/", "-"))

    def _start_ezstream_icecast(self, tone):
        self._start_icecast({"/ezstream.mp3": None})
        self.name, self.bitrate = "Ezstream Radio", 128
        self._ezstream("/ezstream.mp3", tone)
        self.urls["ezstream"] = "http://%s:%d/ezstream.mp3" % (HOST, self.icecast.port)

    def _start_icecast_admin(self, tone):
        self._start_icecast({"/latin1.mp3": None, "/utf8.mp3": "UTF-8"})
        self.name, self.bitrate = "Icecast Radio", 128
        for mount in ("/latin1.mp3", "/utf8.mp3"):
            self._ezstream(mount, tone)
            self.urls[mount[1:-4]] = "http://%s:%d%s" % (HOST, self.icecast.port, mount)

    # -- titles ----------------------------------------------------------------

    def set_title(self, mount, title):
        if self.icecast is None:
            raise RuntimeError("no Icecast here")
        query = urllib.parse.urlencode({"mode": "updinfo", "mount": mount, "song": title, "charset": "UTF-8"})
        req = urllib.request.Request("http://%s:%d/admin/metadata?%s" % (HOST, self.icecast.port, query))
        auth = base64.b64encode(("%s:%s" % (self.icecast.admin_user, self.icecast.admin_password)).encode())
        req.add_header("Authorization", "Basic " + auth.decode())
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read().decode("utf-8", "replace")
        if "Metadata update successful" not in body:
            raise RuntimeError("title update refused on %s: %s" % (mount, body))

    def stop(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
        self.procs = []
        if self.icecast is not None:
            self.icecast.stop()
            self.icecast = None
        shutil.rmtree(self.dir, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--kind", required=True,
                   choices=["mpd-httpd", "harbor", "liquidsoap-icecast", "ezstream-icecast", "icecast-admin"])
    p.add_argument("--control-stdin", action="store_true")
    p.add_argument("--ready-timeout", type=float, default=30.0)
    args = p.parse_args(argv[1:])
    parent = os.getppid()
    base.die_with_parent(signal.SIGTERM)
    stop = threading.Event()

    def on_signal(*_):
        stop.set()

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    stations = Stations(args.kind)
    try:
        stations.start(args.ready_timeout)
        info = {"urls": stations.urls, "tone": TONE_HZ, "name": stations.name, "bitrate": stations.bitrate,
                "artist": ARTIST, "title": TITLE}
        print("ready " + json.dumps(info), flush=True)

        def watch_parent():
            while os.getppid() == parent and not stop.is_set():
                time.sleep(0.25)
            stop.set()

        threading.Thread(target=watch_parent, daemon=True).start()
        if args.control_stdin:
            def commands():
                for raw in sys.stdin.buffer:
                    words = raw.rstrip(b"\r\n").split(b" ", 2)
                    try:
                        if words[0] == b"title" and len(words) == 3:
                            stations.set_title(words[1].decode(), words[2].decode("utf-8"))
                            print("ok", flush=True)
                        else:
                            print("error unknown command", flush=True)
                    except Exception as e:   # noqa: BLE001 - every failure is an answer
                        print("error " + " ".join(str(e).split()), flush=True)
                stop.set()

            threading.Thread(target=commands, daemon=True).start()
        while not stop.wait(0.25):
            pass
    except Exception as e:   # noqa: BLE001
        print("error " + " ".join(str(e).split()), flush=True)
        return 1
    finally:
        stations.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
