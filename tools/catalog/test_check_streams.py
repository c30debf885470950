#!/usr/bin/python3
"""check_streams against local servers of every kind: a station that plays, one
over https (an authority made for the run), one redirected for good, one whose
icy-br disagrees with the catalog, a 404, a port where no one listens, garbage
with an audio Content-Type, a web page. The real station list is used with the
addresses of those stations pointed at the local servers, so that --update's
proposal is checked by make_catalog.py against the catalog's real counts.

  test_check_streams.py --helper build/ci/tools/catalog/kestrune-check-stream [--keep DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SUPPORT = ROOT / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
from script_base import check, failures, free_port  # noqa: E402

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Server:
    """stream_server.py under our control, stopped at the end of stdin."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([PYTHON, str(SUPPORT / "stream_server.py"), "--control-stdin", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("stream server did not start: %r" % line)
        self.base = json.loads(line[6:])["base_url"]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--keep", help="leave the report and proposal in this folder")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="kestrune-check-test-"))
    ca = json.loads(subprocess.run([PYTHON, str(SUPPORT / "tls_authority.py"), str(work / "ca")], check=True,
                                   stdout=subprocess.PIPE, text=True).stdout)
    plain = Server()
    secure = Server("--tls", ca["good"])
    try:
        dead_port = free_port()
        # id: (address, what check_streams must make of it). The catalog rows keep
        # their names and bit rates; 25956 is listed at 192 and sends 96.
        cases = {
            "25527": (plain.base + "/icy?title=Alive%20Song", "ok"),
            "25509": (secure.base + "/icy?codec=mp3&kbps=256&title=Secure%20Song", "ok"),
            "25525": (plain.base + "/redirect?code=301&to=/icy", "warn"),
            # listed at 96, and a 96 kbit/s stream
            "25976": (plain.base + "/redirect?code=302&to=/icy%3Fcodec%3Dmp3%26kbps%3D96", "warn"),
            "25956": (plain.base + "/icy?codec=mp3&kbps=96&br=160", "warn"),   # listed at 192, says 160, is 96
            "25536": (plain.base + "/icy?br=&codec=aac&kbps=64", "warn"),      # listed at 64, no icy-br, is 64
            "26164": (plain.base + "/status/404", "dead"),
            "25524": ("http://127.0.0.1:%d/stream" % dead_port, "dead"),
            "25705": (plain.base + "/garbage?seed=3", "dead"),
            "26262": (plain.base + "/html", "dead"),
        }
        source = (ROOT / "resources" / "catalog" / "stations.tsv").read_text(encoding="ascii").split("\n")
        rows = []
        for line in source:
            cells = line.split("\t")
            if cells and cells[0] in cases:
                cells[5] = cases[cells[0]][0]
            rows.append("\t".join(cells))
        stations = work / "stations.tsv"
        stations.write_text("\n".join(rows), encoding="ascii")
        out = Path(args.keep) if args.keep else work / "out"
        env = dict(os.environ, KESTRUNE_BASS_CA_FILE=ca["ca"])
        run = subprocess.run([PYTHON, str(HERE / "check_streams"), "--stations", str(stations), "--out", str(out),
                              "--only", ",".join(cases), "--jobs", "4", "--seconds", "3", "--timeout", "20",
                              "--update", "--helper", args.helper], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=240)
        print(run.stdout)
        print(run.stderr, file=sys.stderr)
        check(run.returncode == 1, "exit code 1: some stations are dead (got %d)" % run.returncode)
        progress = [l for l in run.stderr.splitlines() if l.startswith("[")]
        check(len(progress) == len(cases) and progress[-1].startswith("[%3d/%d" % (len(cases), len(cases))),
              "one progress line per station as it finishes")

        report = json.loads((out / "report.json").read_text())
        by_id = {r["id"]: r for r in report["stations"]}
        check(sorted(by_id) == sorted(cases), "every station checked is in the report, and no other")
        for sid, (_, outcome) in cases.items():
            r = by_id.get(sid, {})
            check(r.get("outcome") == outcome, "%s %s: %s (got %s: %s)" % (sid, cases[sid][0], outcome,
                                                                         r.get("outcome"), r.get("reason")))
        alive = by_id["25527"]
        check(alive.get("status") == "HTTP/1.0 200 OK" and alive.get("content_type") == "audio/mpeg"
              and alive.get("icy_name") == "Kestrune Stream Server" and alive.get("icy_br") == "128"
              and alive.get("title") == "Alive Song", "the live station's status line, type, tags and title")
        check(alive["sound"]["sounding"] >= 0.8 * alive["sound"]["seconds"] > 2, "its seconds decode to sound")
        check(by_id["25509"].get("title") == "Secure Song", "https, with the test authority: plays with its title")
        moved = by_id["25525"]
        check(moved.get("redirects") == ["301 " + plain.base + "/icy"] and moved.get("url") == plain.base + "/icy",
              "the redirect and where it ends")
        check("icy-br 160, stream 96, catalog 192" in by_id["25956"].get("reason", ""),
              "icy-br and the stream's own rate against the catalog's")
        check(by_id["25956"].get("stream_br") == "96" and by_id["25536"].get("stream_br") == "64",
              "the stream's own rate, MP3 and AAC")
        check(by_id["25536"].get("reason") == "no icy-br", "no icy-br, the stream's own rate as listed: one note")
        check(by_id["25976"].get("stream_br") == "96" and "stream" not in by_id["25976"].get("reason", ""),
              "rates that agree are no note")
        check("error status (HTTP/1.0 404 Not Found)" == by_id["26164"].get("reason"), "404: its status line")
        check(by_id["25524"].get("reason") == "no connection", "a dead port: no connection")
        check(by_id["25705"].get("reason") == "not audio", "garbage: not audio")

        text = (out / "report.txt").read_text()
        check(text.startswith("Stations checked") and "icy-name" in text and "25956" in text
              and "ends at " + plain.base + "/icy" in text, "the readable table")

        proposed = {l.split("\t")[0]: l.split("\t") for l in (out / "stations.proposed.tsv").read_text().split("\n")
                    if l}
        original = {l.split("\t")[0]: l.split("\t") for l in rows if l}
        check(proposed["25525"][5] == plain.base + "/icy", "proposal: the permanent redirect's target as address")
        check(proposed["25976"] == original["25976"], "proposal: a temporary redirect (302) changes nothing")
        check(proposed["25956"][2:4] == ["96", "measured"], "proposal: the stream's own rate, not its icy-br")
        for sid in ("26164", "25524", "25705", "26262"):
            check("dead: " in proposed[sid][7] and proposed[sid][7].startswith(original[sid][7])
                  and proposed[sid][5] == original[sid][5],
                  "proposal: %s marked dead, its address kept" % sid)
        unchanged = [k for k in original if k not in ("25525", "25956", "26164", "25524", "25705", "26262")]
        check("25976" in unchanged, "the temporary redirect among the unchanged rows")
        check(all(proposed[k] == original[k] for k in unchanged), "proposal: every other row unchanged")
        check("make_catalog.py on the proposal: the catalog holds together" in run.stdout,
              "make_catalog.py checked the proposal and it keeps every count")
    finally:
        plain.stop()
        secure.stop()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
