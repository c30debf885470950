"""The players' processes as /proc shows them: their trees, CPU time, threads and memory."""

import os
import signal
import subprocess


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def _children():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = _children()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pids):
    """User + system time of the processes, with that of their children already reaped."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICK


def _comm(stat):
    return stat[stat.index("(") + 1:stat.rindex(")")]


def thread_ticks(pids):
    """Clock ticks so far per thread, keyed by (thread id, group). A thread's group is
    its name; a thread that has none of its own (it still bears the name of its
    process, and is not the process's first thread) is a group of its own, by its
    thread id."""
    out = {}
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
            with open("/proc/%d/stat" % p) as f:
                process_name = _comm(f.read())
        except OSError:
            continue
        for t in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (p, t)) as f:
                    text = f.read()
                comm = _comm(text)
                if comm == process_name and int(t) != p:
                    comm = "unnamed tid %s" % t
                fields = text.rsplit(")", 1)[1].split()
                switches = 0
                with open("/proc/%d/task/%s/status" % (p, t)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                out[(int(t), comm)] = (int(fields[11]) + int(fields[12]), switches)
            except (OSError, ValueError, IndexError):
                continue
    return out


def cpu_by_thread(before, after, seconds):
    """Per thread group (thread_ticks) between two readings: CPU in per cent of one core and wake-ups
    (context switches) per second, the busiest first."""
    names = {}
    for key, (ticks, switches) in after.items():
        t0, s0 = before.get(key, (0, 0))
        cpu, woken = names.get(key[1], (0, 0))
        names[key[1]] = (cpu + ticks - t0, woken + switches - s0)
    return sorted(((k, c / CLOCK_TICK / seconds * 100.0, w / seconds) for k, (c, w) in names.items()),
                  key=lambda kv: (-kv[1], -kv[2]))


def peak_mib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def memory_breakdown(pid):
    """Resident memory at this moment by what it maps, in MiB, largest first."""
    groups = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    path = head[5] if len(head) >= 6 else ""
                    base = os.path.basename(path)
                    if not path:
                        name = "anonymous"
                    elif path.startswith("["):
                        name = path
                    elif base.startswith("libQt6"):
                        name = "Qt 6 libraries"
                    elif base.startswith(("libav", "libsw", "libpostproc")):
                        name = "FFmpeg libraries"
                    elif base.startswith(("libgst", "libgstreamer")) or "/gstreamer-1.0/" in path:
                        name = "GStreamer"
                    elif base.startswith(("libgtk", "libgdk", "libglib", "libgio", "libgobject", "libcairo",
                                          "libpango", "libharfbuzz")):
                        name = "GTK, GLib, Cairo, Pango"
                    elif base.startswith(("libicu",)):
                        name = "ICU"
                    elif "/fonts/" in path or base.endswith((".ttf", ".otf", ".pcf.gz")):
                        name = "fonts"
                    elif ".so" in base:
                        name = base.split(".so")[0]
                    else:
                        name = "other files (%s)" % base
                elif head[0] == "Rss:" and name is not None:
                    groups[name] = groups.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(((k, v / 1024.0) for k, v in groups.items()), key=lambda kv: -kv[1])


def stop_proc(proc, sig=signal.SIGTERM):
    """Ends a player started in its own process group, with what it started."""
    if proc.poll() is None:
        for s, wait in ((sig, 5.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(proc.pid, s)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
