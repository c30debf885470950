#!/usr/bin/env python3
"""The check-in service as deployed (server/production/: nginx and PHP-FPM), started on
127.0.0.1 by an ordinary user and stopped at the end:

- the player's exact request gets the reply the player decodes, built from the settings
  file outside the web root (its own key, its own notice);
- nothing else in the web root, the committed development settings included, is
  reachable by any path or method;
- malformed and oversized requests get a 4xx status, an empty or server-made body, and
  PHP logs no warning or notice for any of them.
"""

import argparse
import http.client
import os
import socket
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "production"))
from service import CheckinService, PRODUCTION_HOST, SCRIPT  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import script_base as base  # noqa: E402
from script_base import check  # noqa: E402

FORM = "application/x-www-form-urlencoded"
# Not the build's key: the reply must come from the settings file given to the service.
KEY = bytes(range(0x31, 0x41))


def request(service, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        h = {"Host": PRODUCTION_HOST}
        if body is not None:
            h["Content-Type"] = FORM
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def raw(service, data):
    """Sends bytes as they are; returns the status line's code (0 when the server just
    closes) and the whole answer."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    parts = answer.split(b" ", 2)
    code = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return code, answer


def serialized(fields):
    out = "a:%d;" % len(fields)
    for k, v in fields:
        out += "k:%d;%s;s:%d;%s;" % (len(k), k, len(v.encode()), v)
    return out.encode()


def decode(body):
    begin, end = b"Kestrune:Begin", b"Kestrune:End"
    if not (body.startswith(begin) and body.endswith(end)):
        return None
    plain = zlib.decompress(body[len(begin):-len(end)])
    return bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(plain))


def exact_request(service):
    status, body = request(service, "POST", SCRIPT, "ver=1%2E1")
    check(status == 200, "the player's request is answered 200 (%d)" % status)
    check(body.startswith(b"Kestrune:Begin") and body.endswith(b"Kestrune:End"),
          "the reply is exactly the envelope, nothing before or after (%r...%r)" % (body[:16], body[-16:]))
    want = serialized([("ver", "1.1"), ("error", "0"), ("message", "1"), ("msg", "Served by nginx")])
    got = decode(body)
    check(got == want, "it decodes with the settings' key to the settings' reply (%r)" % got)


def nothing_else(service):
    web_files = []
    for folder, _, files in os.walk(service.webroot):
        for name in files:
            rel = "/" + os.path.relpath(os.path.join(folder, name), service.webroot)
            if rel != SCRIPT:
                web_files.append(rel)
    check(web_files, "the web root holds more than init.php to hide (%s)" % web_files)
    paths = web_files + [
        "/", "/kestrune/", "/kestrune/e/", "/kestrune/e/init.php/", "/kestrune/e/init.php/x.php",
        "/kestrune/e/init.phps", "/kestrune/e/INIT.PHP", "/kestrune/e/init.php.bak", "/kestrune/e/init.php~",
        "/kestrune/e/settings.ini.php%00.php", "/kestrune/e/../e/settings.ini.php",
        "/%2e%2e/README.md", "/" + PRODUCTION_HOST + SCRIPT, "/index.php", "/kestrune/e/index.php",
    ]
    secrets = (b"<?php", b"key =", b"__halt_compiler")
    for path in paths:
        for method, body in (("GET", None), ("POST", "ver=1%2E1")):
            status, answer = request(service, method, path, body)
            check(status in (400, 404) and not any(s in answer for s in secrets),
                  "%s %s is not found or refused (%d)" % (method, path, status))
    for method in ("GET", "HEAD", "PUT", "DELETE", "OPTIONS"):
        status, answer = request(service, method, SCRIPT)
        check(400 <= status < 500 and b"Kestrune:" not in answer and not any(s in answer for s in secrets),
              "%s on the script is refused (%d)" % (method, status))


def malformed(service):
    cases = [
        # (what, method, body, headers, allowed statuses)
        ("no body", "POST", "", {}, {400}),
        ("another field", "POST", "version=1.1", {}, {400}),
        ("a second field", "POST", "ver=1.1&x=1", {}, {400}),
        ("an array for the version", "POST", "ver[]=1", {}, {400}),
        ("an array with a key", "POST", "ver[a][b]=1", {}, {400}),
        ("a version of 33 bytes", "POST", "ver=" + "1" * 33, {}, {400}),
        ("a body just over 1 KiB", "POST", "ver=" + "1" * 1021, {}, {413}),
        ("a body of 1 MiB", "POST", "ver=" + "1" * (1 << 20), {}, {413}),
        ("a multipart body without boundary", "POST", "ver=1.1", {"Content-Type": "multipart/form-data"}, {415}),
        ("a multipart upload", "POST",
         "--b\r\nContent-Disposition: form-data; name=\"ver\"; filename=\"a\"\r\n\r\nx\r\n--b--\r\n",
         {"Content-Type": "multipart/form-data; boundary=b"}, {415}),
        ("JSON", "POST", '{"ver":"1.1"}', {"Content-Type": "application/json"}, {415}),
        ("a header of 8 KiB", "POST", "ver=1%2E1", {"X-Long": "x" * 8192}, {400, 431, 494}),
        ("a bad percent escape", "POST", "ver=%ZZ%", {}, {400}),
        ("a version with a NUL byte", "POST", "ver=1%001", {}, {400}),
        ("a version with a line break", "POST", "ver=1.1%0A", {}, {400}),
    ]
    for what, method, body, headers, allowed in cases:
        status, answer = request(service, method, SCRIPT, body, headers)
        check(status in allowed and b"Warning" not in answer and b"Notice" not in answer
              and b"Fatal" not in answer and b"<b>" not in answer,
              "%s: %d (%s)" % (what, status, "/".join(map(str, sorted(allowed)))))
    for what, data in (
        ("a request line that is not HTTP", b"HELLO\r\n\r\n"),
        ("a length that is not a number", b"POST " + SCRIPT.encode() + b" HTTP/1.1\r\nHost: a\r\n"
         b"Content-Type: " + FORM.encode() + b"\r\nContent-Length: x\r\n\r\nver=1"),
        ("a chunked body over 1 KiB", b"POST " + SCRIPT.encode() + b" HTTP/1.1\r\nHost: a\r\n"
         b"Content-Type: " + FORM.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
         (b"400\r\n" + b"1" * 1024 + b"\r\n") * 2 + b"0\r\n\r\n"),
        ("a body shorter than its length", b"POST " + SCRIPT.encode() + b" HTTP/1.1\r\nHost: a\r\n"
         b"Content-Type: " + FORM.encode() + b"\r\nContent-Length: 100\r\n\r\nver=1"),
    ):
        code, answer = raw(service, data)
        check(b"Kestrune:" not in answer and (code == 0 or 400 <= code < 500),
              "%s: %s" % (what, code or "closed"))
    log = service.log("php-fpm.log")
    bad = [line for line in log.splitlines() if "PHP " in line or "WARNING" in line or "ERROR" in line]
    check(not bad, "PHP logged no warning, notice or error: %s" % bad)


def main():
    argparse.ArgumentParser(description=__doc__).parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        settings = os.path.join(tmp, "checkin.ini")
        with open(settings, "w") as f:
            f.write("key = %s\nerror = 0\nmessage = 1\nmsg = \"Served by nginx\"\n" % KEY.hex())
        with CheckinService(settings) as service:
            exact_request(service)
            nothing_else(service)
            malformed(service)
    return base.failed()


if __name__ == "__main__":
    sys.exit(main())
