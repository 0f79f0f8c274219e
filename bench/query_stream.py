#!/usr/bin/env python3
"""What counting the resolver's query stream costs (query_monitor: true): the
service's CPU per lookup it counted, the resolver's own CPU per lookup with
and without the service subscribed, and the service's resident memory across
100,000 lookups, at a few thousand lookups per second against a real
systemd-resolved (real-resolved.sh, or real-resolved-trixie.sh; root only).

The lookups go over the resolver's varlink socket, as programs' lookups
through nss-resolve do, from 16 connections paced to the rate asked for:
names of its cache, with one in ten of .invalid (answered NXDOMAIN by the
resolver itself). Rounds without a subscriber and with the service
subscribed alternate, so that load shifts on the machine hit both.

Started by bench/run. Prints one Markdown table of figures and checks none:
the machine may be shared and loaded.
"""
import argparse
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import RealResolved, cpu_seconds, free_port, mib, rss_kib, stop_process, wait_listening  # noqa: E402

CONNECTIONS = 16


class Exporter:
    """The service subscribed to the resolver's query stream."""

    def __init__(self, binary, rr):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bench-qs-exp-")
        self.port = free_port()
        cfg = os.path.join(self.dir, "tarvik.yaml")
        with open(cfg, "w") as f:
            f.write(f"log:\n  level: info\n  log_path: {self.dir}/tarvik.log\n"
                    f"address: 127.0.0.1\nport: {self.port}\nquery_monitor: true\n")
        env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": rr.vars["DBUS_SYSTEM_BUS_ADDRESS"],
               "TARVIK_RESOLVE_DIR": rr.vars["RR_RESOLVE_DIR"]}
        self.proc = subprocess.Popen([binary, f"--config={cfg}"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)
        for _ in range(200):
            if self.series().get("resolved_query_monitor_up") == 1:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the service did not subscribe to the query stream")

    def series(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as r:
            text = r.read().decode()
        return {m[0]: float(m[1]) for m in re.findall(r"^(resolved_query\S*) (\S+)$", text, re.M)}

    def counted(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as r:
            text = r.read().decode()
        return sum(float(v) for v in re.findall(r"^resolved_queries_total\{[^}]*\} (\S+)$", text, re.M))

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def names(n=200):
    out = []
    for i in range(n):
        out.append(f"n{i}.qs.test" if i % 10 else f"x{i}.invalid")
    return [f'{{"method":"io.systemd.Resolve.ResolveHostname","parameters":{{"name":"{n}"}}}}\0'.encode() for n in out]


def drive(path, rate, seconds=None, count=None, calls=names()):
    """Lookups at `rate` per second for `seconds`, or `count` of them: (sent, answered, seconds taken)."""
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(CONNECTIONS):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
    free, buf = list(conns), {s: b"" for s in conns}
    sent = answered = 0
    t0 = time.perf_counter()
    try:
        while True:
            now = time.perf_counter() - t0
            if (seconds is not None and now >= seconds) or (count is not None and sent >= count):
                break
            due = int(now * rate) + 1
            if count is not None:
                due = min(due, count)
            while sent < due and free:
                s = free.pop()
                s.send(calls[sent % len(calls)])
                sent += 1
            wait = max(0.0, sent / rate - now) if free else 0.05
            for key, _ in sel.select(wait):
                s = key.fileobj
                buf[s] += s.recv(65536)
                while b"\0" in buf[s]:
                    _, buf[s] = buf[s].split(b"\0", 1)
                    answered += 1
                    free.append(s)
        # What is still out is waited for, briefly.
        end = time.perf_counter() + 5
        while answered < sent and time.perf_counter() < end:
            for key, _ in sel.select(0.1):
                s = key.fileobj
                buf[s] += s.recv(65536)
                answered += buf[s].count(b"\0")
                buf[s] = buf[s][buf[s].rfind(b"\0") + 1:]
        return sent, answered, time.perf_counter() - t0
    finally:
        for s in conns:
            s.close()


def settle_counted(e, want, limit=10):
    """The service's count once it reached want, or what it has after limit seconds."""
    end = time.time() + limit
    n = e.counted()
    while n < want and time.time() < end:
        time.sleep(0.05)
        n = e.counted()
    return n


def measure(binary, script, rate, seconds, rounds):
    with RealResolved(script) as rr:
        path, resolved = rr.lookup_socket(), rr.resolved_pid()
        drive(path, rate, seconds=2)  # the names into the cache
        alone = {"sent": 0, "answered": 0, "rcpu": 0.0, "time": 0.0}
        subscribed = {"sent": 0, "answered": 0, "rcpu": 0.0, "time": 0.0, "cpu": 0.0, "counted": 0.0}
        for _ in range(rounds):
            r0 = cpu_seconds(resolved)
            sent, answered, took = drive(path, rate, seconds=seconds)
            alone["rcpu"] += cpu_seconds(resolved) - r0
            alone["sent"] += sent
            alone["answered"] += answered
            alone["time"] += took

            e = Exporter(binary, rr)
            try:
                n0 = e.counted()
                c0, r0 = cpu_seconds(e.proc.pid), cpu_seconds(resolved)
                sent, answered, took = drive(path, rate, seconds=seconds)
                n = settle_counted(e, n0 + answered)
                subscribed["cpu"] += cpu_seconds(e.proc.pid) - c0
                subscribed["rcpu"] += cpu_seconds(resolved) - r0
                subscribed["counted"] += n - n0
                subscribed["sent"] += sent
                subscribed["answered"] += answered
                subscribed["time"] += took
            finally:
                e.stop()

        # Memory across 100,000 lookups, read every 20,000.
        e = Exporter(binary, rr)
        try:
            memory = [(0, rss_kib(e.proc.pid))]
            base = e.counted()
            for step in range(5):
                _, answered, _ = drive(path, rate, count=20000)
                settle_counted(e, base + 20000 * (step + 1))
                memory.append((int(e.counted() - base), rss_kib(e.proc.pid)))
            final = e.series()
        finally:
            e.stop()
        return alone, subscribed, memory, final


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--resolved-script", required=True, help="real-resolved.sh or real-resolved-trixie.sh")
    ap.add_argument("--rate", type=float, default=3000, help="lookups per second asked for")
    ap.add_argument("--seconds", type=float, default=10, help="per round")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("Query stream cost: skipped (a real systemd-resolved needs root)")
        return 0
    if not os.path.exists(a.resolved_script):
        print(f"Query stream cost: skipped ({a.resolved_script} is not on this machine)")
        return 0
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    alone, sub, memory, final = measure(a.tarvik, a.resolved_script, a.rate, a.seconds, a.rounds)
    print(f"### Counting the resolver's query stream ({os.path.basename(a.resolved_script)}, as root; "
          f"{a.rate:g} lookups/s asked for; load average at start {load})")
    print()
    print("| Rounds | Lookups answered | Lookups/s | Resolver CPU per lookup | Counted by the service "
          "| Service CPU per counted lookup |")
    print("|---|---|---|---|---|---|")
    ra = alone["rcpu"] / alone["answered"]
    rs = sub["rcpu"] / sub["answered"]
    per = sub["cpu"] / sub["counted"] if sub["counted"] else float("nan")
    print(f"| no subscriber | {alone['answered']} | {alone['answered'] / alone['time']:.0f} | {ra * 1e6:.1f} µs | – | – |")
    print(f"| the service subscribed | {sub['answered']} | {sub['answered'] / sub['time']:.0f} | {rs * 1e6:.1f} µs "
          f"| {int(sub['counted'])} | {per * 1e6:.2f} µs |")
    print()
    print(f"- The subscription adds {(rs - ra) * 1e6:.1f} µs of the resolver's CPU per lookup "
          f"({(rs / ra - 1) * 100:+.0f}%); {a.rounds} rounds of {a.seconds:g} s each way.")
    print("- The service's resident memory across 100,000 lookups: " +
          ", ".join(f"{mib(kib)} after {n}" for n, kib in memory) + ".")
    print(f"- Dropped messages {final.get('resolved_query_monitor_dropped_messages_total', 0):.0f}, "
          f"reconnects {final.get('resolved_query_monitor_reconnects_total', 0):.0f}.")
    print(f"- Target, in this run: {'met' if per < 10e-6 else 'NOT met'}: the service's CPU per counted lookup "
          f"{per * 1e6:.2f} µs (target < 10 µs).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
