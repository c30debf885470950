#!/usr/bin/env python3
"""Load benchmark of the check-in service as deployed (server/production/: nginx and
PHP-FPM), on 127.0.0.1 with wrk. Not a test: it prints figures.

    bench/checkin/run.py [--seconds 60] [--connections 64] [--out FILE]

Two runs of the player's exact request: over kept-alive connections (a load balancer in
front keeps them open), and with a new connection per request (as each start of a
player comes). For each: requests per second, requests per second per core (requests
divided by the CPU seconds nginx and PHP-FPM used, so wrk's own CPU and other work on
a shared machine do not count), the 50th and 99th percentile latency, and errors (socket
errors, statuses other than 200, and replies that are not the check-in's envelope).
Goal: at least 1,000 requests/s per core, p99 at most 20 ms, no errors.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "server", "production"))
from service import CheckinService  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(service):
    """CPU time of the two masters, their live workers and the workers they have reaped."""
    masters = {p.pid for p in service.procs}
    total = 0
    for pid in service.pids():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
        if pid in masters:
            total += int(fields[13]) + int(fields[14])  # cutime, cstime
    return total / TICKS


def one_run(service, args, mode):
    pids = service.pids()
    before = cpu_seconds(service)
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", "%ds" % args.seconds,
           "--timeout", "5s", "--latency", "-s", os.path.join(HERE, "checkin.lua"), service.url, "--", mode]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout
    cpu = cpu_seconds(service) - before
    if sorted(service.pids()) != sorted(pids):
        print("note: a worker was replaced during the run; a worker's CPU time since it was last counted is missed")
    fig = dict((k, int(v)) for k, v in re.findall(r"^kestrune: (.+?) (\d+)$", out, re.M))
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    return {
        "mode": mode, "rps": rps, "requests": fig["requests"], "cpu": cpu,
        "per_core": fig["requests"] / cpu if cpu > 0 else float("nan"),
        "p50": fig["p50 us"] / 1000, "p99": fig["p99 us"] / 1000,
        "errors": fig["socket errors"] + fig["non-2xx"] + fig["bad replies"],
        "detail": "socket %d, non-2xx %d, bad replies %d" % (fig["socket errors"], fig["non-2xx"], fig["bad replies"]),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2, help="wrk's threads")
    ap.add_argument("--fpm-workers", type=int, default=8)
    ap.add_argument("--nginx-workers", type=int, default=2)
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is missing (tools/install-deps.sh installs it)")

    with tempfile.TemporaryDirectory() as tmp:
        settings = os.path.join(tmp, "checkin.ini")
        with open(settings, "w") as f:
            f.write("key = F1E5E2E5F0EDFBE920E2E5F2E5F0EEEA\nerror = 0\nmessage = 0\n")
        with CheckinService(settings, workers=args.fpm_workers, nginx_workers=args.nginx_workers) as service:
            results = [one_run(service, args, mode) for mode in ("keepalive", "close")]
            bad_log = [l for l in service.log("php-fpm.log").splitlines() if "PHP " in l or "WARNING" in l]

    lines = [
        "check-in service: nginx %d workers, PHP-FPM %d workers; wrk %d threads, %d connections, %d s; %d cores online, load %s"
        % (args.nginx_workers, args.fpm_workers, args.threads, args.connections, args.seconds,
           os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])),
        "",
        "| connections | requests/s | CPU s (nginx+FPM) | requests/s per core | p50 ms | p99 ms | errors |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append("| %s | %.0f | %.1f | %.0f | %.2f | %.2f | %d (%s) |" % (
            "kept alive" if r["mode"] == "keepalive" else "new per request", r["rps"], r["cpu"], r["per_core"],
            r["p50"], r["p99"], r["errors"], r["detail"]))
    lines.append("")
    lines.append("PHP warnings or errors logged: %d" % len(bad_log))
    ok = all(r["per_core"] >= 1000 and r["p99"] <= 20 and r["errors"] == 0 for r in results) and not bad_log
    lines.append("goal (>= 1000 requests/s per core, p99 <= 20 ms, no errors): %s" % ("met" if ok else "NOT met"))
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
