#!/usr/bin/env python3
"""What reading the resolver's Monitor interface adds to a scrape: latency and
CPU of the service and of the resolver per scrape, with the bus alone beside
the bus plus DumpStatistics and DumpServerState, against a real systemd 257
(real-resolved-trixie.sh, root only).

The same binary runs twice at once, one exporter kept off the Monitor by a
socket folder that does not exist, the other given the resolver's; their
scrapes are timed in alternating rounds so that load shifts hit both. The
resolver's CPU is counted over each exporter's rounds alone.

Started by bench/run. Prints one Markdown table of figures and checks none:
the machine may be shared and loaded.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import Conn, RealResolved, cpu_seconds, free_port, pct, stop_process, wait_listening  # noqa: E402


class Exporter:
    def __init__(self, binary, rr, resolve_dir):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bench-vl-exp-")
        self.port = free_port()
        cfg = os.path.join(self.dir, "tarvik.yaml")
        with open(cfg, "w") as f:
            f.write(f"log:\n  level: info\n  log_path: {self.dir}/tarvik.log\n"
                    f"address: 127.0.0.1\nport: {self.port}\nstatistics_source: dbus\n")
        env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": rr.vars["DBUS_SYSTEM_BUS_ADDRESS"],
               "TARVIK_RESOLVE_DIR": resolve_dir}
        self.proc = subprocess.Popen([binary, f"--config={cfg}"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def monitor_rows(tarvik, script, scrapes, rounds=8):
    """The figures of both exporters: (label, latencies, own CPU per scrape, resolver CPU per scrape, body bytes)."""
    with RealResolved(script) as rr:
        bus = Exporter(tarvik, rr, os.path.join(rr.work, "no-resolve-dir"))
        both = Exporter(tarvik, rr, rr.vars["RR_RESOLVE_DIR"])
        try:
            resolved = rr.resolved_pid()
            figures = {e: {"lat": [], "cpu": 0.0, "rcpu": 0.0, "n": 0, "body": 0} for e in (bus, both)}
            conns = {e: Conn(e.port) for e in (bus, both)}
            for e in (bus, both):  # warm-up: connections made, first readings taken
                for _ in range(30):
                    conns[e].get("/metrics")
            per_round = max(1, scrapes // rounds)
            for _ in range(rounds):
                for e in (bus, both):
                    f = figures[e]
                    cpu0, rcpu0 = cpu_seconds(e.proc.pid), cpu_seconds(resolved)
                    for _ in range(per_round):
                        t0 = time.perf_counter()
                        status, body = conns[e].get("/metrics")
                        f["lat"].append(time.perf_counter() - t0)
                        if status != 200:
                            raise RuntimeError(f"scrape answered {status}")
                        f["body"] = len(body)
                    f["cpu"] += cpu_seconds(e.proc.pid) - cpu0
                    f["rcpu"] += cpu_seconds(resolved) - rcpu0
                    f["n"] += per_round
            for c in conns.values():
                c.close()
            _, text = Conn(both.port).get("/metrics")
            if b"resolved_transaction_timeouts_total" not in text:
                raise RuntimeError("the Monitor's series are missing from the scrape that should have them")
            return [(label, figures[e]["lat"], figures[e]["cpu"] / figures[e]["n"], figures[e]["rcpu"] / figures[e]["n"],
                     figures[e]["body"]) for label, e in (("bus only", bus), ("bus + Monitor", both))]
        finally:
            bus.stop()
            both.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--resolved-script", required=True, help="real-resolved-trixie.sh")
    ap.add_argument("--scrapes", type=int, default=2000, help="timed scrapes per exporter")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("Monitor cost: skipped (a real systemd-resolved needs root)")
        return 0
    if not os.path.exists(a.resolved_script):
        print(f"Monitor cost: skipped ({a.resolved_script} is not on this machine)")
        return 0
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    rows = monitor_rows(a.tarvik, a.resolved_script, a.scrapes)
    print(f"### Reading the resolver's Monitor interface (systemd 257, as root; load average at start {load})")
    print()
    print("| Scrape | p50 | p90 | p99 | mean | service CPU per scrape | resolver CPU per scrape | body |")
    print("|---|---|---|---|---|---|---|---|")
    for label, lat, cpu, rcpu, body in rows:
        mean = sum(lat) / len(lat)
        print(f"| {label} | {pct(lat, 50) * 1e3:.3f} ms | {pct(lat, 90) * 1e3:.3f} ms | {pct(lat, 99) * 1e3:.3f} ms "
              f"| {mean * 1e3:.3f} ms | {cpu * 1e6:.0f} µs | {rcpu * 1e6:.0f} µs | {body} B |")
    (_, bl, bc, brc, _), (_, ml, mc, mrc, _) = rows
    print()
    print(f"- The Monitor adds {(pct(ml, 50) - pct(bl, 50)) * 1e3:.3f} ms to the median scrape, "
          f"{(mc - bc) * 1e6:.0f} µs of the service's CPU and {(mrc - brc) * 1e6:.0f} µs of the resolver's per scrape "
          f"({len(bl)} scrapes each).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
