#!/usr/bin/env python3
"""A scripted stream server on 127.0.0.1: real MP3 audio with the faults and oddities
that Icecast cannot be made to show, chosen by the request path (see README.md).

The audio is a generated sine (440 Hz unless asked otherwise), MP3 128 kbit/s CBR,
44100 Hz stereo, encoded without the bit reservoir so that every frame decodes on
its own: the server can switch tones at any frame boundary and tests know where.

    stream_server.py [--port N] [--ready-file PATH] [--control-stdin] [--tls PEM]

With --control-stdin it prints "ready <json>" once it listens and ends at the end
of standard input. It also ends on SIGTERM/SIGINT/SIGHUP and when its parent dies.
"""

import argparse
import functools
import json
import os
import random
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import script_base as base  # noqa: E402

HOST = "127.0.0.1"
FFMPEG = "/usr/bin/ffmpeg"
RATE = 44100
BYTES_PER_SECOND = 16000          # 128 kbit/s
FIXTURE_SECONDS = 20
ENCODED_SECONDS = 5               # a recording of another codec or rate, looped
MAX_HOLD_SECONDS = 300            # longest a stalled connection is held open
DEFAULT_TITLE = "Test Artist - Test Title"
DEFAULT_NAME = "Kestrune Stream Server"

# MPEG-1 Layer III bit rates (kbit/s) by index, and sample rates by index.
_BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
_SAMPLERATES = [44100, 48000, 32000, 0]

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


_log = functools.partial(base.log, "stream_server:")


def split_frames(data):
    """Byte lengths of the MP3 frames in `data`, which must begin with a frame."""
    frames = []
    at = 0
    while at + 4 <= len(data):
        b1, b2 = data[at + 1], data[at + 2]
        if data[at] != 0xFF or (b1 & 0xE0) != 0xE0:
            raise ValueError("lost MP3 frame sync at byte %d" % at)
        bitrate = _BITRATES[b2 >> 4] * 1000
        rate = _SAMPLERATES[(b2 >> 2) & 3]
        length = 144 * bitrate // rate + ((b2 >> 1) & 1)
        if at + length > len(data):
            break
        frames.append(length)
        at += length
    return frames


class Fixtures:
    """Tone recordings, generated once per frequency and kept as frame lists."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tones = {}   # hz -> (bytes, [frame offsets], [frame lengths])

    def tone(self, hz):
        with self.lock:
            if hz not in self.tones:
                done = subprocess.run(
                    [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-threads", "1",
                     "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%d" % (hz, RATE, FIXTURE_SECONDS),
                     "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-reservoir", "0",
                     "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", "pipe:1"],
                    check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    preexec_fn=base.die_with_parent)
                data = done.stdout
                lengths = split_frames(data)
                offsets = []
                at = 0
                for n in lengths:
                    offsets.append(at)
                    at += n
                self.tones[hz] = (data, offsets, lengths)
            return self.tones[hz]

    def encoded(self, codec, kbps, hz):
        """A recording of `hz` in `codec` ("mp3" or "aac", ADTS) at `kbps`, as an
        ordinary encoder makes it (MP3 with its bit reservoir): a rate's own file,
        generated once. Below 32 kbit/s at 22050 Hz, as stations send such rates."""
        key = (codec, kbps, hz)
        with self.lock:
            if key not in self.tones:
                rate = 22050 if kbps < 32 else RATE
                if codec == "aac":
                    encoder = ["-c:a", "aac", "-f", "adts"]
                else:
                    encoder = ["-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"]
                done = subprocess.run(
                    [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-threads", "1",
                     "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%d" % (hz, rate, ENCODED_SECONDS),
                     "-ac", "2", "-ar", str(rate), "-b:a", "%dk" % kbps] + encoder + ["pipe:1"],
                    check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    preexec_fn=base.die_with_parent)
                self.tones[key] = done.stdout
            return self.tones[key]


class Looped:
    """An endless byte stream: one recording over and over (it ends on a frame's end)."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            take = min(n - len(out), len(self.data) - self.at)
            out += self.data[self.at:self.at + take]
            self.at = (self.at + take) % len(self.data)
        return bytes(out)


class Audio:
    """An endless MP3 byte stream: segments of `segment_bytes` audio bytes each,
    segment k in tone freqs[k % len(freqs)]. A tone switches at the first frame
    boundary at or after the segment's start."""

    def __init__(self, fixtures, freqs, segment_bytes):
        self.tones = [fixtures.tone(hz) for hz in freqs]
        self.segment_bytes = segment_bytes
        self.frame = 0          # index of the next frame in the fixtures (they share a layout)
        self.position = 0       # audio bytes produced so far
        self.pending = b""

    def _next_frame(self):
        seg = self.position // self.segment_bytes if self.segment_bytes else 0
        data, offsets, lengths = self.tones[seg % len(self.tones)]
        i = self.frame % len(lengths)
        self.frame += 1
        return data[offsets[i]:offsets[i] + lengths[i]]

    def read(self, n):
        while len(self.pending) < n:
            frame = self._next_frame()
            self.position += len(frame)
            self.pending += frame
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


def metadata_block(text, fixed_len=None):
    """The ICY block for `text`: a length byte (x16), the text, NUL padding."""
    if fixed_len is not None:
        size = fixed_len * 16
        text = text[:size]
        return bytes([fixed_len]) + text + b"\0" * (size - len(text))
    n = (len(text) + 15) // 16
    if n > 255:
        text, n = text[:255 * 16], 255
    return bytes([n]) + text + b"\0" * (n * 16 - len(text))


def meta255_text():
    """4080 bytes, no NUL: a title full of quotes and semicolons (but never the
    two-character end mark), then a StreamUrl."""
    tail = b"';StreamUrl='http://127.0.0.1/a;b';"
    head = b"StreamTitle='"
    pattern = b"Rock'n'Roll; \"Live\" at Joe's; 'x' ;'' \"\"; "
    room = 255 * 16 - len(head) - len(tail)
    body = (pattern * (room // len(pattern) + 1))[:room]
    while body.endswith(b"'"):
        body = body[:-1] + b" "
    return head + body + tail


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, fixtures, tls=None, host=HOST):
        super().__init__((host, port), Handler)
        self.fixtures = fixtures
        self.tls = None
        if tls:
            # Key and certificate in one PEM file, as Icecast takes them.
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(tls)
        self.closing = threading.Event()
        self.log_lock = threading.Lock()
        self.requests = []   # guarded by log_lock


    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake happens on the handler's thread, at its first read:
            # a client that never finishes it holds up no one else.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def scheme(self):
        return "https" if self.tls else "http"


class Handler(socketserver.BaseRequestHandler):

    # -- plumbing --------------------------------------------------------------

    def send(self, data):
        self.request.sendall(data)

    def hold(self, seconds=MAX_HOLD_SECONDS):
        """Keeps the connection open, sending nothing, until the client goes or the
        server stops."""
        self.request.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.server.closing.is_set():
            try:
                if not self.request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def status_line(self, code, icy=False):
        if icy:
            return b"ICY %d %s\r\n" % (code, REASONS.get(code, "Status").encode())
        return b"HTTP/1.0 %d %s\r\n" % (code, REASONS.get(code, "Status").encode())

    def simple(self, code, body=b"", headers=()):
        head = self.status_line(code)
        for k, v in headers:
            head += b"%s: %s\r\n" % (k.encode(), v.encode())
        head += b"Content-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        self.send(head + body)

    def redirect(self, path, code=302):
        # A full address (another server, another scheme) is sent as it is.
        if path.startswith("/"):
            path = "%s://%s:%d%s" % (self.server.scheme(), self.server.server_address[0],
                                     self.server.server_address[1], path)
        self.simple(code, b"moved\n", [("Location", path)])

    def read_request(self):
        self.request.settimeout(15)
        if self.server.tls:
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                _log("TLS handshake failed:", e)
                return None
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            data += chunk
            if len(data) > 1 << 20:
                return None
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) < 2:
            return None
        headers = []
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append([k.strip(), v.strip()])
        return parts[0], parts[1], headers

    # -- entry -----------------------------------------------------------------

    def handle(self):
        try:
            req = self.read_request()
            if req is None:
                return
            method, target, headers = req
            url = urllib.parse.urlsplit(target)
            path = url.path
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            if path != "/requests":
                with self.server.log_lock:
                    self.server.requests.append({"method": method, "target": target, "path": path,
                                                 "headers": headers, "time": time.time()})
            self.dispatch(method, path, query, {k.lower(): v for k, v in headers})
        except (OSError, ValueError) as e:
            if not isinstance(e, (BrokenPipeError, ConnectionResetError, socket.timeout)):
                _log("request failed:", e)

    def dispatch(self, method, path, q, headers):
        def arg(name, default=None):
            return q[name][0] if name in q else default

        def intarg(name, default):
            try:
                return int(arg(name, default))
            except (TypeError, ValueError):
                return default

        if path == "/requests":
            if arg("clear") == "1":
                with self.server.log_lock:
                    self.server.requests.clear()
                body = b"[]"
            else:
                with self.server.log_lock:
                    body = json.dumps(self.server.requests).encode()
            self.send(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            return
        if path == "/info":
            body = json.dumps({"port": self.server.server_address[1], "bytes_per_second": BYTES_PER_SECOND,
                               "rate": RATE}).encode()
            self.simple(200, body)
            return
        if path.startswith("/status/"):
            try:
                code = int(path[len("/status/"):])
            except ValueError:
                code = 400
            self.simple(code, b"status %d\n" % code)
            return
        if path == "/redirect-loop":
            self.redirect("/redirect-loop-b")
            return
        if path == "/redirect-loop-b":
            self.redirect("/redirect-loop")
            return
        if path == "/redirect-self-chain" or path.startswith("/redirect-self-chain/"):
            try:
                n = int(path.rsplit("/", 1)[1]) + 1
            except ValueError:
                n = 1
            self.redirect("/redirect-self-chain/%d" % n)
            return
        if path == "/redirect":
            n = intarg("n", 1)
            to = arg("to", "/icy")
            code = intarg("code", 302)
            if n > 1:
                rest = urllib.parse.urlencode({"n": n - 1, "to": to, "code": code})
                self.redirect("/redirect?" + rest, code)
            else:
                self.redirect(to, code)
            return
        if path == "/stall-before-headers":
            self.hold()
            return
        if path == "/html":
            # A web page where a stream was: what a moved station's address often gives.
            body = (b"<!DOCTYPE html>\n<html><head><title>Radio</title></head><body>\n" +
                    b"<p>Our stream has moved. Listen on our web site.</p>\n" * 200 + b"</body></html>\n")
            self.send(b"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            return

        # Everything else is a stream.
        aliases = {
            "/icy": {}, "/icy200": {"icy": "1"}, "/plain": {"plain": "1"},
            "/metaint1": {"metaint": "1"},
            "/meta255": {"meta255": "1"},
            "/stall-after-headers": {"stall": "0"},
            "/stall-mid": {"stall": "32000"},
            "/close-mid": {"limit": "32000"},
            "/garbage": {"garbage": "1"},
            "/big-header": {"big": str(1 << 20)},
            "/empty": {"limit": "0"},
        }
        if path not in aliases:
            self.simple(404, b"no such scenario\n")
            return
        opts = dict(aliases[path])
        if path == "/stall-mid" and "after" in q:
            opts["stall"] = arg("after")
        if path == "/close-mid" and "after" in q:
            opts["limit"] = arg("after")
        if path == "/big-header" and "size" in q:
            opts["big"] = arg("size")
        for k, v in q.items():
            opts.setdefault(k, v[0])
        self.stream(opts, headers)

    # -- the stream ------------------------------------------------------------

    def stream(self, o, request_headers):
        def num(name, default):
            try:
                return int(o.get(name, default))
            except (TypeError, ValueError):
                return default

        plain = o.get("plain") == "1"
        # Another codec or bit rate than the 128 kbit/s MP3 fixtures: a recording of
        # its own, sent at its own rate (one tone, no segments).
        codec = o.get("codec", "")
        kbps = num("kbps", 0)
        encoded = codec in ("mp3", "aac") and kbps > 0
        wants_meta = request_headers.get("icy-metadata", "") == "1" or o.get("force") == "1"
        metaint = num("metaint", 16000) if wants_meta and not plain else 0
        freqs = [int(f) for f in o.get("freqs", "440").split(",") if f.strip()] or [440]
        titles = o["titles"].split("|") if "titles" in o else [o.get("title", DEFAULT_TITLE)]
        every = float(o.get("every", "0") or 0)
        segment = 0
        if every > 0:
            step = metaint if metaint > 0 else 1
            segment = max(1, round(every * BYTES_PER_SECOND / step)) * step
        block_len = num("block", 0) or None
        repeat = o.get("repeat") == "1"
        meta_raw = urllib.parse.unquote_to_bytes(o["meta"]) if "meta" in o else None
        if o.get("meta255") == "1":
            meta_raw, block_len = meta255_text(), 255

        chunked = o.get("chunked") == "1"
        head = self.status_line(200, icy=o.get("icy") == "1")
        if chunked:
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        content_type = o.get("type", "audio/aac" if encoded and codec == "aac" else "audio/mpeg")
        if content_type:
            head += b"Content-Type: %s\r\n" % content_type.encode("latin-1")
        if not plain:
            # How a server spells its icy headers: names as given, "title" (Icy-Name)
            # or "upper" (ICY-NAME), and `pad` blanks on each side of the value.
            spelling = o.get("case", "")
            pad = b" " * num("pad", 0)

            def icy(name, value):
                if spelling == "title":
                    name = "-".join(w.capitalize() for w in name.split("-"))
                elif spelling == "upper":
                    name = name.upper()
                return name.encode() + b":" + pad + value + pad + b"\r\n"

            head += icy("icy-name", o.get("name", DEFAULT_NAME).encode("utf-8", "surrogateescape"))
            head += icy("icy-genre", o.get("genre", "Test").encode("utf-8", "surrogateescape"))
            br = o.get("br", str(kbps) if encoded else "128")
            if br:
                head += icy("icy-br", br.encode("latin-1"))
            if o.get("br2"):
                head += icy("icy-br", o["br2"].encode("latin-1"))
            head += icy("icy-pub", b"0")
            if metaint:
                head += icy("icy-metaint", b"%d" % metaint)
        if segment:
            head += b"X-Segment-Bytes: %d\r\n" % segment
        if "big" in o:
            head += b"X-Big: " + b"a" * num("big", 1 << 20) + b"\r\n"
        head += b"Cache-Control: no-cache\r\nConnection: close\r\n\r\n"
        self.send(head)

        limit = num("limit", -1)
        stall = num("stall", -1)
        if stall == 0:
            self.hold()
            return
        if limit == 0:
            return

        rate_arg = o.get("rate", "realtime")
        realtime = kbps * 1000 // 8 if encoded else BYTES_PER_SECOND
        rate = None if rate_arg == "fast" else (realtime if rate_arg == "realtime" else int(rate_arg))
        burst = num("burst", 0)

        # Announces its metadata interval, then sends none.
        nometa = o.get("nometa") == "1"
        skip = num("skip", 0)
        if o.get("garbage") == "1":
            rnd = random.Random(num("seed", 1))

            def produce(n):
                return rnd.randbytes(n)
        elif encoded:
            produce = Looped(self.server.fixtures.encoded(codec, kbps, freqs[0])).read
        else:
            audio = Audio(self.server.fixtures, freqs, segment)
            produce = audio.read
            if skip:
                audio.read(skip)   # the stream starts inside a frame

        def title_at(pos):
            if not segment:
                return titles[0]
            return titles[(pos // segment) % len(titles)]

        sent = 0            # audio bytes sent
        last_meta = None
        start = time.monotonic()
        chunk = 1600 if rate is None or rate >= 16000 else max(1, rate // 10)   # 0.1 s
        while not self.server.closing.is_set():
            # Up to `chunk` audio bytes with their metadata blocks, in one send:
            # with a small metaint, a send per block would cost a core.
            out = bytearray()
            # A burst goes out in one send, as Icecast writes it: the client finds
            # it all in its socket at once.
            budget = max(chunk, burst - sent)
            while budget > 0:
                want = budget
                if limit >= 0:
                    want = min(want, limit - sent)
                if stall >= 0:
                    want = min(want, stall - sent)
                if want <= 0:
                    break
                if metaint:
                    want = min(want, metaint - sent % metaint)
                out += produce(want)
                sent += want
                budget -= want
                if metaint and sent % metaint == 0:
                    text = meta_raw if meta_raw is not None else (
                        b"StreamTitle='" + title_at(sent).encode("utf-8", "surrogateescape") + b"';")
                    if nometa:
                        pass
                    elif repeat or text != last_meta:
                        out += metadata_block(text, block_len)
                        last_meta = text
                    else:
                        out += b"\0"
            if not out:
                break
            if chunked:
                # One chunk per piece; its size line in hex, as HTTP/1.1 servers send.
                out = b"%x\r\n" % len(out) + bytes(out) + b"\r\n"
            self.send(bytes(out))
            if rate is not None:
                # By time t the client may have had burst + rate * t audio bytes.
                ahead = (sent - burst) / rate - (time.monotonic() - start)
                if ahead > 0 and self.server.closing.wait(ahead):
                    return
        if chunked and limit >= 0 and not self.server.closing.is_set():
            self.send(b"0\r\n\r\n")   # the body's proper end
        if stall >= 0 and not self.server.closing.is_set():
            self.hold()
        # limit reached: the connection closes here, mid-stream


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0, help="default: a free port")
    p.add_argument("--ready-file")
    p.add_argument("--control-stdin", action="store_true")
    p.add_argument("--tls", metavar="PEM", help="serve HTTPS with this key and certificate (one PEM file)")
    p.add_argument("--host", default=HOST,
                   help="address to listen on (default 127.0.0.1; a test's own veth link may name its address)")
    args = p.parse_args(argv[1:])

    parent = os.getppid()
    base.die_with_parent(signal.SIGTERM)
    if os.getppid() != parent:
        return 0
    stop = threading.Event()
    server = None
    try:
        fixtures = Fixtures()
        fixtures.tone(440)
        server = Server(args.port, fixtures, args.tls, args.host)
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

        def on_signal(*_):
            stop.set()

        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, on_signal)

        def watch_parent():
            while os.getppid() == parent and not stop.is_set():
                time.sleep(0.25)
            stop.set()

        threading.Thread(target=watch_parent, daemon=True).start()
        info = {"host": args.host, "port": port, "base_url": "%s://%s:%d" % (server.scheme(), args.host, port),
                "pid": os.getpid(),
                "bytes_per_second": BYTES_PER_SECOND, "rate": RATE}
        if args.ready_file:
            with open(args.ready_file + ".tmp", "w") as f:
                json.dump(info, f)
            os.replace(args.ready_file + ".tmp", args.ready_file)
        if args.control_stdin:
            print("ready " + json.dumps(info), flush=True)

            def watch_stdin():
                while sys.stdin.buffer.readline():
                    pass
                stop.set()

            threading.Thread(target=watch_stdin, daemon=True).start()
        while not stop.wait(0.5):
            pass
    except Exception as e:
        _log(e)
        if args.control_stdin:
            print("error " + " ".join(str(e).split()), flush=True)
        return 1
    finally:
        if server is not None:
            server.closing.set()
            server.shutdown()
            server.server_close()
        if args.ready_file:
            try:
                os.unlink(args.ready_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
