#!/usr/bin/env python3
"""A certificate authority for one test run, made with the openssl command.

    tls_authority.py DIR

writes into DIR (created if missing):

    ca.pem           the test authority's certificate: what a client trusts
    good.pem         key + certificate for IP 127.0.0.1 and "localhost", from the authority
    wrong-name.pem   key + certificate for "other.example" only, from the authority
    expired.pem      key + certificate for 127.0.0.1, from the authority, expired a day ago
    unknown-ca.pem   key + certificate for 127.0.0.1 from another authority nobody trusts

Each server file is what Icecast's <ssl-certificate> and stream_server.py's --tls
take: the private key, then the certificate. Prints the folder's JSON description
({"dir", "ca", "good", ...}) on stdout. Keys are P-256 (fast to make).
"""

import json
import os
import subprocess
import sys

OPENSSL = "/usr/bin/openssl"
SERVERS = {
    # name: (authority, subjectAltName, days)
    "good": ("ca", "IP:127.0.0.1,DNS:localhost", 2),
    "wrong-name": ("ca", "DNS:other.example", 2),
    "expired": ("ca", "IP:127.0.0.1,DNS:localhost", -1),
    "unknown-ca": ("other-ca", "IP:127.0.0.1,DNS:localhost", 2),
}


def _run(args, cwd):
    done = subprocess.run([OPENSSL] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace").strip()))


def _key(name, cwd):
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"], cwd)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    for ca in ("ca", "other-ca"):
        _key(ca, folder)
        _run(["req", "-x509", "-new", "-key", ca + ".key", "-out", ca + ".pem", "-days", "2",
              "-subj", "/CN=Kestrune Test Authority " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    for name, (ca, alt, days) in SERVERS.items():
        _key(name, folder)
        _run(["req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=kestrune-test-" + name],
             folder)
        ext = os.path.join(folder, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % alt)
        _run(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
              "-CAcreateserial", "-days", str(days), "-extfile", name + ".ext", "-out", name + ".crt"], folder)
        with open(os.path.join(folder, name + ".pem"), "w") as out:
            for part in (name + ".key", name + ".crt"):
                with open(os.path.join(folder, part)) as f:
                    out.write(f.read())
        os.chmod(os.path.join(folder, name + ".pem"), 0o644)   # Icecast may read it as its own user
    info = {"dir": os.path.abspath(folder), "ca": os.path.abspath(os.path.join(folder, "ca.pem"))}
    for name in SERVERS:
        info[name] = os.path.abspath(os.path.join(folder, name + ".pem"))
    return info


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        print(json.dumps(make(argv[1])), flush=True)
    except (OSError, RuntimeError) as e:
        print("tls_authority: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
