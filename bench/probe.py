#!/usr/bin/env python3
"""What the lookup probe costs: CPU per lookup and memory with 32 names at a 1 s
interval, beside the same service idle without a probe, against a real
systemd-resolved on a private bus (real-resolved.sh, root only).

Started by bench/run after bench/measure.py. Prints one Markdown table of
figures and checks none: the machine may be shared and loaded.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import RealResolved, cpu_seconds, free_port, mib, rss_kib, smaps_rollup  # noqa: E402


class Exporter:
    """The service in a scratch folder, with the resolver's bus and tool."""

    def __init__(self, binary, rr, config=""):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bench-probe-")
        self.port = free_port()
        cfg = os.path.join(self.dir, "tarvik.yaml")
        with open(cfg, "w") as f:
            f.write(f"log:\n  level: info\n  log_path: {self.dir}/tarvik.log\n"
                    f"address: 127.0.0.1\nport: {self.port}\n{config}")
        env = {"PATH": f"{rr.work}/bin:/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={rr.socket}"}
        self.proc = subprocess.Popen([binary, f"--config={cfg}"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{binary} did not listen on {self.port}")

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as r:
            return r.read().decode()

    def lookups(self):
        """Lookups finished so far, whatever their result."""
        return sum(float(m) for m in re.findall(r'^resolved_probe_results_total\{[^}]*\} (\S+)$', self.metrics(), re.M))

    def results(self):
        out = {}
        for result, value in re.findall(r'^resolved_probe_results_total\{[^}]*result="([a-z_]+)"\} (\S+)$',
                                        self.metrics(), re.M):
            out[result] = out.get(result, 0) + float(value)
        return {k: int(v) for k, v in out.items() if v}

    def memory(self):
        pid = self.proc.pid
        return rss_kib(pid), smaps_rollup(pid).get("Pss", 0), rss_kib(pid, "Threads")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(binary, rr, config, seconds, probing):
    """One service for `seconds` after a settling second: its row of figures."""
    e = Exporter(binary, rr, config)
    try:
        time.sleep(1)
        e.metrics()  # one scrape, so that both runs have answered one
        cpu0, n0 = cpu_seconds(e.proc.pid), e.lookups()
        time.sleep(seconds)
        cpu, n = cpu_seconds(e.proc.pid) - cpu0, e.lookups() - n0
        rss, pss, threads = e.memory()
        results = e.results() if probing else {}
    finally:
        e.stop()
    per = f"{cpu / n * 1000:.3f} ms" if n else "–"
    outcome = ", ".join(f"{k} {v}" for k, v in sorted(results.items())) or "–"
    return [f"{int(n)}", f"{cpu:.2f} s", per, mib(rss), mib(pss), str(threads), outcome]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--resolved-script", default="")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--names", type=int, default=32)
    a = ap.parse_args()

    print(f"\nLookup probe, {a.names} names at a 1 s interval, {a.seconds:g} s each, against a real systemd-resolved:\n")
    if not a.resolved_script or not os.path.exists(a.resolved_script):
        print("skipped: real-resolved.sh not found (../shared/tools/real-resolved.sh)")
        return 0
    if os.geteuid() != 0:
        print("skipped: a real systemd-resolved needs root")
        return 0

    names = ", ".join(f"n{i:02d}.bench.test" for i in range(a.names))
    probe = f"probe:\n  names: [{names}]\n  interval: 1s\n  timeout: 1s\n"
    runs = [
        ("no probe (idle)", "", False),
        ("probe", probe, True),
        ("probe, bypass_cache", probe + "  bypass_cache: true\n", True),
    ]
    head = ("Service", "Lookups", "CPU", "CPU per lookup", "Resident (RSS)", "Proportional (PSS)", "Threads",
            "Results since start")
    rows = []
    try:
        with RealResolved(a.resolved_script) as rr:
            for label, config, probing in runs:
                rows.append([label] + measure(a.tarvik, rr, config, a.seconds, probing))
    except RuntimeError as err:
        print(f"skipped: {err}")
        return 0
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
