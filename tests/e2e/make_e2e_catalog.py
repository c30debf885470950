#!/usr/bin/env python3
"""Writes the small station catalog the end-to-end build embeds.

Same three resources and the same formats as the shipped catalog (the genre tree
unchanged, the stations as CR LF XML with tabs, the index as serialized text),
but its stations stream from the local Icecast that the end-to-end run starts on
127.0.0.1:<port>, so a user's click on one of them reaches a server of ours.

  make_e2e_catalog.py --icecast-port 28000 --out <dir>
"""

import argparse
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "tools", "catalog", "make_catalog.py")

# id, name as listed, bit rate, genre words, mount (or None: an address where
# nothing listens), index labels. The names differ from what the stream announces,
# so the list and the status lines can be told apart.
STATIONS = [
    ("31001", "Local Tone MP3", "128", "Test Tone", "/tone.mp3", ["Jazz", "Swing", "Big Band"]),
    ("31002", "Local Tone AAC", "128", "Test Tone", "/tone.aac", ["Jazz"]),
    ("31003", "Local Tone Vorbis", "128", "Test Tone", "/tone.ogg", ["Jazz"]),
    ("31004", "Local Silence", "128", "Test Tone", None, ["Jazz"]),
]


def load_generator():
    found = importlib.util.spec_from_file_location("make_catalog", GENERATOR)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def station_url(port, mount):
    if mount is None:
        # The port right after Icecast's: nothing of ours listens there.
        return "http://127.0.0.1:%d/silence.mp3" % (port + 1)
    return "http://127.0.0.1:%d%s" % (port, mount)


def build(port):
    gen = load_generator()
    lines = ['<?xml version="1.0"?>', "<root>"]
    for sid, name, bitrate, genres, mount, _ in STATIONS:
        values = {"station": name, "bitrate": bitrate, "stationid": sid, "genres": "[%s]" % genres,
                  "url": station_url(port, mount)}
        lines.append("\t<id_%s>" % sid)
        for field in gen.FIELDS:
            lines += ["\t\t<%s>" % field, "\t\t\t" + gen.escape(values[field]), "\t\t</%s>" % field]
        lines.append("\t</id_%s>" % sid)
    lines.append("</root>")

    labels = []
    for row in STATIONS:
        for label in row[5]:
            if label not in labels:
                labels.append(label)
    index = [(label, gen.as_list([row[0] for row in STATIONS if label in row[5]])) for label in labels]
    return {
        "GETGENRES": gen.build_genres(),
        "GETALLSTATIONS": "\r\n".join(lines),
        "GETALLSTATIONSIDS": gen.serialize(index),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--icecast-port", type=int, required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for name, text in build(args.icecast_port).items():
        path = os.path.join(args.out, name)
        data = text.encode("ascii")
        # Rewritten only when it changes, so a build is not redone for nothing.
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
