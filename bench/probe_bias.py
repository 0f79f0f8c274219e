#!/usr/bin/env python3
"""How far the probe's lookup times are from what programs on the host see,
on cached names, against a real systemd-resolved (root only): the probe's
mean (its histogram's sum over count) and, where the binary logs each
lookup at debug, its median, beside the times `resolvectl query` prints
(a lookup over the bus) and, with --nss, those of getaddrinfo through
nss-resolve (over varlink, as programs resolve), timed in a process of the
resolver's own namespaces.

  probe_bias.py --tarvik BIN [--tarvik BIN2 ...] --release 252|257 [--nss]

Each binary is run twice, its probe once over the bus (no resolver socket
folder) and once over varlink (the resolver's). A measurement for a report,
not run by bench/run: --nss downloads libnss-resolve (apt-get download for
252, into the chroot for 257).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import free_port, stop_process, wait_listening  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "tools")
NAMES = [f"bias{i}.test" for i in range(8)]

GAI = r"""
import socket, sys, time
names, rounds = sys.argv[1].split(","), int(sys.argv[2])
for _ in range(rounds):
    for n in names:
        t0 = time.perf_counter()
        socket.getaddrinfo(n, None, type=socket.SOCK_STREAM)
        print("%.6f" % ((time.perf_counter() - t0) * 1000))
        time.sleep(0.05)
"""


class Resolver:
    def __init__(self, release):
        self.release = release
        self.script = os.path.join(TOOLS, "real-resolved-trixie.sh" if release == "257" else "real-resolved.sh")
        self.work = tempfile.mkdtemp(prefix=f"tarvik-bias-{release}-")
        os.chmod(self.work, 0o755)
        self.env = {**os.environ, "RR_WORK": self.work, "RR_BUS_SOCKET": os.path.join(self.work, "bus.sock")}
        self.vars = {}
        self.nss = None

    def run(self, *args, check=True):
        r = subprocess.run(["bash", self.script, *args], env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"{self.script} {' '.join(args)}: {r.stderr.strip()[-500:]}")
        return r

    def up(self, nss):
        if nss and self.release == "257":
            self.run("install", "libnss-resolve")
        self.run("up")
        for line in self.run("env").stdout.splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.vars[name] = value.split()[0]
        if nss:
            self.nss = self.prepare_nss()
        # Every name in the cache before anything is timed.
        self.resolvectl(["query", *NAMES])

    def down(self):
        r = self.run("purge" if self.release == "257" else "down", check=False)
        if r.returncode == 0:
            shutil.rmtree(self.work, ignore_errors=True)

    def pid(self, name):
        return open(os.path.join(self.work, f"{name}.pid")).read().split()[0]

    def resolvectl(self, args):
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.vars["DBUS_SYSTEM_BUS_ADDRESS"]}
        return subprocess.run([os.path.join(self.work, "bin", "resolvectl"), *args], env=env, capture_output=True,
                              text=True, timeout=30).stdout

    def prepare_nss(self):
        if self.release == "257":
            with open(os.path.join(self.work, "root", "etc", "nsswitch.conf"), "w") as f:
                f.write("hosts: resolve [!UNAVAIL=return]\n")
            return True
        # 252 on this host: the module of the host's own systemd version, and
        # a name service configuration of its own in a mount namespace of its own.
        ver = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libsystemd-shared"], capture_output=True,
                             text=True).stdout
        d = os.path.join(self.work, "nss")
        os.makedirs(d)
        subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", f"libnss-resolve={ver}"],
                       cwd=d, check=True, capture_output=True)
        deb = next(f for f in os.listdir(d) if f.endswith(".deb"))
        subprocess.run(["dpkg", "-x", deb, "root"], cwd=d, check=True)
        with open(os.path.join(d, "nsswitch.conf"), "w") as f:
            f.write("hosts: resolve [!UNAVAIL=return]\n")
        os.chmod(d, 0o755)
        return d

    def gai(self, rounds):
        with open(os.path.join(self.work, "gai.py"), "w") as f:
            f.write(GAI)
        if self.release == "257":
            shutil.copy(os.path.join(self.work, "gai.py"), os.path.join(self.work, "root", "run", "gai.py"))
            cmd = ["bash", self.script, "chroot", "python3", "/run/gai.py", ",".join(NAMES), str(rounds)]
            out = subprocess.run(cmd, env=self.env, capture_output=True, text=True, check=True).stdout
        else:
            lib = os.path.join(self.nss, "root", "usr", "lib", "x86_64-linux-gnu")
            inner = (f"mount --bind {self.nss}/nsswitch.conf /etc/nsswitch.conf && "
                     f"LD_LIBRARY_PATH={lib} exec /usr/bin/python3 {self.work}/gai.py {','.join(NAMES)} {rounds}")
            cmd = ["nsenter", "-t", self.pid("resolved"), "-m", "-n", "unshare", "-m", "--propagation", "private",
                   "sh", "-c", inner]
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        return [float(x) for x in out.split()]


def resolvectl_times(rr, rounds):
    out = []
    for _ in range(rounds):
        for n in NAMES:
            text = rr.resolvectl(["query", "--legend=yes", n])
            m = re.search(r" in ([0-9.]+)(us|ms|s)\.", text)
            if m:
                out.append(float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)])
            time.sleep(0.05)
    return out


def probe_times(binary, rr, varlink, seconds):
    """The probe's mean from its histogram, and each lookup's time where the log gives it (ms)."""
    d = tempfile.mkdtemp(prefix="tarvik-bias-exp-")
    port = free_port()
    cfg = os.path.join(d, "tarvik.yaml")
    with open(cfg, "w") as f:
        f.write(f"log:\n  level: debug\n  log_path: {d}/tarvik.log\naddress: 127.0.0.1\nport: {port}\n"
                f"probe:\n  names: [{', '.join(NAMES)}]\n  interval: 1s\n  timeout: 1s\n")
    env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": rr.vars["DBUS_SYSTEM_BUS_ADDRESS"],
           "TARVIK_RESOLVE_DIR": rr.vars["RR_RESOLVE_DIR"] if varlink else os.path.join(d, "none")}
    proc = subprocess.Popen([binary, f"--config={cfg}"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc)
        time.sleep(seconds)
        body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    finally:
        stop_process(proc)
    total = sum(float(v) for v in re.findall(r"^resolved_probe_duration_seconds_sum\{[^}]*\} (\S+)$", body, re.M))
    count = sum(float(v) for v in re.findall(r"^resolved_probe_duration_seconds_count\{[^}]*\} (\S+)$", body, re.M))
    log = open(os.path.join(d, "tarvik.log")).read()
    each = [float(x) for x in re.findall(r"Probe lookup of \S+: success in ([0-9.]+) ms", log)]
    path = "varlink" if "over varlink at" in log else "bus"
    shutil.rmtree(d, ignore_errors=True)
    return (total / count * 1e3 if count else float("nan")), each, int(count), path


def summary(values):
    if not values:
        return "–"
    return f"mean {statistics.fmean(values):.3f} ms, median {statistics.median(values):.3f} ms (n={len(values)})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", action="append", required=True, help="a binary to measure (more than one: each)")
    ap.add_argument("--release", choices=["252", "257"], required=True)
    ap.add_argument("--seconds", type=int, default=40, help="probe run per binary and path")
    ap.add_argument("--rounds", type=int, default=40, help="lookups of each name by resolvectl and getaddrinfo")
    ap.add_argument("--nss", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("probe bias: skipped (a real systemd-resolved needs root)")
        return 0
    rr = Resolver(a.release)
    try:
        rr.up(a.nss)
        print(f"systemd {a.release}, {len(NAMES)} cached names, load average "
              f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
        print(f"- resolvectl query (bus): {summary(resolvectl_times(rr, a.rounds))}")
        if a.nss:
            print(f"- getaddrinfo, nss-resolve (varlink): {summary(rr.gai(a.rounds))}")
        for binary in a.tarvik:
            for varlink in (False, True):
                mean, each, count, path = probe_times(binary, rr, varlink, a.seconds)
                med = f", median {statistics.median(each):.3f} ms" if each else ""
                print(f"- probe {binary} over {path}: mean {mean:.3f} ms{med} (n={count})")
    finally:
        rr.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
