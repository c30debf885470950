"""The check-in service of kestrune-checkin.nginx.conf and kestrune-checkin.fpm.conf,
run by an ordinary user (or root) on 127.0.0.1, everything in a folder of its own.

    with CheckinService(settings="/path/checkin.ini") as service:
        ... http://127.0.0.1:<service.port>/kestrune/e/init.php ...

The committed example configuration is used as it is, with only its machine-wide paths
replaced (the listen address, the web root, the settings file, the FastCGI socket, the
workers' user): so what the tests and the benchmark run is what is deployed. nginx and
PHP-FPM run in the foreground as children of this process and are stopped on leaving
the block, whatever happens.
"""

import glob
import grp
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.dirname(HERE)
PRODUCTION_HOST = "kestrune.example.net"
SCRIPT = "/kestrune/e/init.php"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def php_fpm():
    found = sorted(glob.glob("/usr/sbin/php-fpm*"))
    if not found:
        raise RuntimeError("php-fpm is missing (tools/install-deps.sh installs it)")
    return found[-1]


def _replace(text, old, new, what):
    if old not in text:
        raise RuntimeError("the example configuration no longer holds %r (%s)" % (old, what))
    return text.replace(old, new)


def quoted(text):
    """A word of nginx's configuration that holds `text` as it is, blanks and all."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def render_site(port, webroot, settings, sock):
    with open(os.path.join(HERE, "kestrune-checkin.nginx.conf")) as f:
        text = f.read()
    text = _replace(text, "    listen [::]:80;\n", "", "the IPv6 listener")
    text = _replace(text, "listen 80;", "listen 127.0.0.1:%d;" % port, "the listener")
    text = _replace(text, "root /srv/kestrune/www;", "root %s;" % quoted(webroot), "the web root")
    text = _replace(text, "KESTRUNE_CHECKIN_SETTINGS /etc/kestrune/checkin.ini;",
                    "KESTRUNE_CHECKIN_SETTINGS %s;" % quoted(settings), "the settings file")
    text = _replace(text, "fastcgi_pass unix:/run/php/kestrune-checkin.sock;",
                    "fastcgi_pass %s;" % quoted("unix:" + sock), "the FastCGI socket")
    return text


def render_pool(sock, workers):
    with open(os.path.join(HERE, "kestrune-checkin.fpm.conf")) as f:
        text = f.read()
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    text = _replace(text, "listen.owner = www-data", "listen.owner = " + user, "the socket's owner")
    text = _replace(text, "listen.group = www-data", "listen.group = " + group, "the socket's group")
    text = _replace(text, "\nuser = www-data", "\nuser = " + user, "the workers' user")
    text = _replace(text, "\ngroup = www-data", "\ngroup = " + group, "the workers' group")
    text = _replace(text, "listen = /run/php/kestrune-checkin.sock", "listen = " + sock, "the socket")
    text = _replace(text, "pm.max_children = 8", "pm.max_children = %d" % workers, "the workers")
    return text


class CheckinService:
    def __init__(self, settings, webroot=None, port=None, workers=4, nginx_workers=1):
        self.settings = os.path.abspath(settings)
        # The folder named after the production host, as committed: whatever else it
        # holds must stay unreachable.
        self.webroot = os.path.abspath(webroot or os.path.join(SERVER_DIR, PRODUCTION_HOST))
        self.port = port or free_port()
        self.workers = workers
        self.nginx_workers = nginx_workers
        self.procs = []
        self.dir = None

    @property
    def url(self):
        return "http://127.0.0.1:%d%s" % (self.port, SCRIPT)

    def pids(self):
        """The running nginx and PHP-FPM processes: the two masters and their workers."""
        out = []
        for master in self.procs:
            out.append(master.pid)
            try:
                with open("/proc/%d/task/%d/children" % (master.pid, master.pid)) as f:
                    out.extend(int(p) for p in f.read().split())
            except OSError:
                pass
        return out

    def log(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-checkin-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        d = self.dir
        sock = os.path.join(d, "fpm.sock")
        root = os.getuid() == 0
        with open(os.path.join(d, "php-fpm.conf"), "w") as f:
            f.write("[global]\npid = %s/php-fpm.pid\nerror_log = %s/php-fpm.log\ndaemonize = no\n"
                    "log_level = notice\n\n" % (d, d))
            f.write(render_pool(sock, self.workers))
        with open(os.path.join(d, "site.conf"), "w") as f:
            f.write(render_site(self.port, self.webroot, self.settings, sock))
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.mkdir(os.path.join(d, sub))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            q = lambda name: quoted(os.path.join(d, name))  # noqa: E731
            f.write(("user root root;\n" if root else "") +
                    "daemon off;\nworker_processes %d;\npid %s;\nerror_log %s notice;\n"
                    "events { worker_connections 4096; }\n"
                    "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                    "  client_body_temp_path %s;\n  proxy_temp_path %s;\n"
                    "  fastcgi_temp_path %s;\n  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
                    "  include %s;\n}\n" % (self.nginx_workers, q("nginx.pid"), q("nginx-error.log"), q("body"),
                                              q("proxy"), q("fastcgi"), q("uwsgi"), q("scgi"), q("site.conf")))

        fpm = [php_fpm(), "--nodaemonize", "--fpm-config", os.path.join(d, "php-fpm.conf"), "--prefix", d]
        if root:
            fpm.append("--allow-to-run-as-root")
        self.procs.append(subprocess.Popen(fpm, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.procs.append(subprocess.Popen([nginx, "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 30
        while True:
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError("%s ended at start (exit %d):\n%s%s" % (
                        p.args[0], p.returncode, self.log("php-fpm.log"), self.log("nginx-error.log")))
            if os.path.exists(sock) and self._listening():
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the check-in service did not come up within 30 s")
            time.sleep(0.05)

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        if self.dir and not os.environ.get("KESTRUNE_KEEP_SERVICE_DIR"):
            shutil.rmtree(self.dir, ignore_errors=True)
        return False
