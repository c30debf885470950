#!/usr/bin/env python3
"""Writes the seed corpora of the network, stream and title fuzz targets into
fuzz/corpus/<target>/. Run it again after changing a seed here; the readers'
seeds (fuzz_unserialize, fuzz_xml) are kept by hand."""
import os
import shutil
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
KEY = bytes.fromhex("F1E5E2E5F0EDFBE920E2E5F2E5F0EEEA")  # the default reply key


def write(target, seeds):
    folder = os.path.join(ROOT, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i, seed in enumerate(seeds):
        with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
            f.write(seed)


def serialize(fields):
    out = b"a:%d;" % len(fields)
    for name, value in fields:
        out += b"k:%d;%s;s:%d;%s;" % (len(name), name, len(value), value)
    return out


def envelope(text, key=KEY, level=6):
    mask = bytes(key[i % len(key)] for i in range(len(text)))
    payload = zlib.compress(bytes(a ^ b for a, b in zip(text, mask)), level)
    return b"Kestrune:Begin" + payload + b"Kestrune:End"


REPLIES = [
    serialize([(b"ver", b"1.1")]),
    serialize([(b"ver", b"1.1"), (b"error", b"1"), (b"errormsg", b"Your version is too old")]),
    serialize([(b"ver", b"1.1"), (b"message", b"1"), (b"msg", b"Hello; it's \"us\"")]),
    serialize([(b"ver", b""), (b"error", b"99999999999")]),
    b"a:1;k:3;ver;a:1;k:1;x;s:1;y;",
]

# --- the check-in client's replies: byte 0 seeds the read sizes
def http(status, headers, body=b""):
    return status + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body


def chunked(body, size=7):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


reply = envelope(REPLIES[0])
write("fuzz_http_reply", [
    b"\x00" + http(b"HTTP/1.0 200 OK", [b"Content-Length: %d" % len(reply)], reply),
    b"\x07" + http(b"HTTP/1.1 200 OK", [b"Content-Type: application/octet-stream"], reply),
    b"\x11" + http(b"HTTP/1.1 200 OK", [b"Transfer-Encoding: chunked"], chunked(reply)),
    b"\x23" + http(b"HTTP/1.1 200 OK", [b"Transfer-Encoding: gzip, chunked"],
                   b"4;name=value\r\nabcd\r\n0\r\nX-Trailer: 1\r\n\r\n"),
    b"\x05" + http(b"HTTP/1.1 100 Continue", []) + http(b"HTTP/1.1 200 OK", [b"Content-Length: 2"], b"ok"),
    b"\x09" + http(b"HTTP/1.1 204 No Content", []),
    b"\x0b" + http(b"HTTP/1.1 302 Found", [b"Location: http://127.0.0.1/"]),
    b"\x0d" + http(b"HTTP/1.1 200 OK", [b"Location: /elsewhere", b"Content-Length: 0"]),
    b"\x13" + http(b"HTTP/1.0 404 Not Found", [b"Content-Length: 9"], b"not found"),
    b"\x17" + http(b"HTTP/1.0 200 OK", [b"Content-Length: 0"]),
    b"\x19" + http(b"HTTP/1.0 200 OK", [b"Content-Length: 100"], b"cut short"),
    b"\x1b" + http(b"HTTP/1.0 200 OK", [b"Content-Length: 18446744073709551616"], b"x"),
    b"\x1d" + http(b"HTTP/1.1 200 OK", [b"Transfer-Encoding: chunked"], b"ffffffffffffffff\r\nab"),
    b"\x1f" + b"HTTP/1.0 200 OK\nContent-Length: 3\n\nabcEXTRA",
    b"\x21" + b"HTTP/1.0 200 OK\r\nContent-Len",
])

# --- the check-in reply chain: byte 0 even = as received, odd = text to encode
write("fuzz_checkin_reply",
      [b"\x00" + envelope(r) for r in REPLIES] +
      [b"\x0d" + r for r in REPLIES] +          # level 6, whole
      [b"\x31" + REPLIES[2],                   # level 0 (stored), 3 bytes cut
       b"\x00Kestrune:BeginKestrune:End",
       b"\x00Kestrune:Beginthis is not zlib dataKestrune:End",
       b"\x00kestrune:Begin" + envelope(REPLIES[0])[14:],
       b"\x00" + envelope(REPLIES[0]) + b"\r\n",
       b"\x00" + envelope(REPLIES[0])[:-12] + b"\x00\x00Kestrune:End"])

# --- the ICY demuxer: bytes 0-1 the interval (high bit: 15-bit value, else % 33), byte 2 the read seed
def meta(text):
    blocks = (len(text) + 15) // 16
    return bytes([blocks]) + text + b"\0" * (blocks * 16 - len(text))


def icy(metaint, seed, body):
    return struct.pack("<H", metaint) + bytes([seed]) + body


audio16 = bytes(range(16))
write("fuzz_icy", [
    icy(16, 0, audio16 + meta(b"StreamTitle='A - B';") + audio16 + b"\0" + audio16 + meta(b"StreamTitle='A - B';")
        + audio16 + meta(b"StreamTitle='C';StreamUrl='';") + audio16[:5]),
    icy(1, 1, b"a" + meta(b"StreamTitle='x';") + b"b\0c" + meta(b"\0padding only") + b"d"),
    icy(0x8000 | 1000, 2, b"\xff" * 1000 + meta(b"StreamTitle='long interval';") + b"\xfe" * 900),
    icy(0, 3, b"no metadata at all"),
    icy(8, 4, b"12345678" + bytes([255]) + b"'; " * 1360),
    icy(32, 5, b"z" * 32 + meta(b"StreamTitle='cut")[:10]),
])

# --- header blocks as the transfer receives them
ICECAST = [b"HTTP/1.0 200 OK", b"Content-Type: audio/mpeg", b"icy-br:128", b"icy-name:Local Test",
           b"icy-genre:Various", b"icy-pub:0", b"icy-metaint:16000", b"Server: Icecast 2.4.4"]
write("fuzz_icy_headers", [
    b"".join(l + b"\r\n" for l in ICECAST) + b"\r\n",
    b"ICY 200 OK\r\nicy-name: Old Server\r\nicy-br: 64, 64\r\ncontent-type: audio/aacp\r\nicy-metaint: 8192\r\n\r\n",
    b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/b\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/ogg\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: audio/mpeg; charset=x\r\nicy-br: 99999999999\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nicy-metaint:\t 1\r\nICY-NAME:caps\r\n\r\n",
    b"Artist name\tSong title",
])

# --- the engine's texts: flags, status line, header lines, metadata text
def title(flags, status, lines, text):
    return bytes([flags]) + status + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n" + text


write("fuzz_title", [
    title(0, b"HTTP/1.0 200 OK", ICECAST[1:], b"StreamTitle='Artist - Song';StreamUrl='';"),
    title(0, b"ICY 200 OK", [b"icy-name:", b"icy-br:", b"icy-name:Second"], b"StreamTitle='It''s; here';"),
    title(0, b"HTTP/1.0 200 OK", [], b"StreamTitle='no end"),
    title(0, b"HTTP/1.0 200 OK", [b"icy-name:x"], b"StreamUrl='';StreamTitle=''"),
    title(0, b"HTTP/1.0 200 OK", [], b"StreamTitle="),
    title(2 | 8, b"", [], b""),
    title(4, b"HTTP/1.0 200 OK", [b"icy-name:unused"], b"StreamTitle='none';"),
    title(1, b"HTTP/1.0 200 OK", [b"icy-br:128"], b"Artist\tTitle"),
    title(1, b"HTTP/1.0 200 OK", [], b"\tOnly a title"),
    title(1, b"HTTP/1.0 200 OK", [], b"Rockin';\tthe night"),
    title(16, b"HTTP/1.0 200 OK", [b"icy-name:a\0b"], b""),
])
