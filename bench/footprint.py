#!/usr/bin/env python3
"""Idle memory of one exporter binary, per mapped file, and optionally its CPU per request.

Starts the binary several times as bench/measure.py does (scratch folder, the
fake statistics tool first on PATH), reads /proc/<pid>/smaps one second after
each start and prints the median Rss and Pss of every mapping, their totals,
the binary's size and the shared libraries mapped. With --web-config the
instance is given that web configuration file, to see what TLS or basic auth
maps. With --wrk-seconds, one more instance serves wrk on "/" and the
server's utime+stime per request is printed. Figures only: PSS moves with
whatever else maps the same files on the machine, so each mapping's count of
other processes mapping it is printed, and a total that counts every file
but the C runtime's and zlib's whole, as on a host running nothing else
that maps them.

    footprint.py --tarvik build/tarvik --fake-tool build/bench/bench_fake_tool
    footprint.py ... --server-cpus 4 --wrk-cpus 5,6 --wrk-seconds 10
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import Exporter, smaps_by_file, wrk  # noqa: E402


def mapped_libraries(pid):
    """Base names of the shared objects in /proc/<pid>/maps, in load order."""
    seen = []
    for line in open(f"/proc/{pid}/maps"):
        f = line.split()
        if len(f) > 5 and ".so" in os.path.basename(f[5]):
            name = os.path.basename(f[5])
            if name not in seen:
                seen.append(name)
    return seen


# Mapped by nearly every process on a host, so their Pss is a fair share
# wherever the exporter runs; any other library's Pss depends on what else
# happens to run beside it (other builds and tests, on a shared machine).
SYSTEM_WIDE = ("libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libz.so.1")


def other_mappers(pid):
    """For each file pid maps, how many other processes map it too."""
    own = {line.split()[5] for line in open(f"/proc/{pid}/maps")
           if len(line.split()) > 5 and line.split()[5].startswith("/")}
    counts = dict.fromkeys(own, 0)
    for other in os.listdir("/proc"):
        if not other.isdigit() or int(other) == pid:
            continue
        try:
            theirs = {line.split()[5] for line in open(f"/proc/{other}/maps") if len(line.split()) > 5}
        except OSError:
            continue
        for name in own & theirs:
            counts[name] += 1
    return counts


def pinned(binary, cpus):
    """A wrapper script that starts binary under taskset, so Exporter's Popen pins it."""
    if not cpus:
        return binary, None
    d = tempfile.mkdtemp(prefix="tarvik-footprint-")
    path = os.path.join(d, "tarvik")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec taskset -c {cpus} "{os.path.abspath(binary)}" "$@"\n')
    os.chmod(path, 0o755)
    return path, d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--starts", type=int, default=3)
    ap.add_argument("--web-config", default="", help="web configuration file to give each instance")
    ap.add_argument("--server-cpus", default="", help="taskset list for the exporter")
    ap.add_argument("--wrk-cpus", default="", help="taskset list for wrk")
    ap.add_argument("--wrk-seconds", type=int, default=0, help="also measure CPU per request on / with wrk")
    ap.add_argument("--wrk", default="/usr/bin/wrk")
    a = ap.parse_args()

    tools = tempfile.mkdtemp(prefix="tarvik-footprint-tool-")
    shutil.copy(a.fake_tool, os.path.join(tools, "systemd-resolve"))
    binary, wrapper = pinned(a.tarvik, a.server_cpus)
    config = f"web_config_file: {a.web_config}\n" if a.web_config else ""
    per_file, totals, libs = {}, [], None
    try:
        for _ in range(a.starts):
            e = Exporter(binary, tools, config=config)
            try:
                time.sleep(1)
                # Exporter's pid is the wrapper's until exec: it execs in place.
                rows = smaps_by_file(e.proc.pid)
                libs = mapped_libraries(e.proc.pid)
                sharers = other_mappers(e.proc.pid)
            finally:
                e.stop()
            alone = 0
            for name, rss, pss, _ in rows:
                others = sharers.get(name, 0)
                if name == a.tarvik or os.path.realpath(name) == os.path.realpath(a.tarvik):
                    name = "[binary]"
                elif name.startswith("/"):
                    name = os.path.basename(name)
                system = name.startswith(SYSTEM_WIDE)
                alone += pss if system else rss
                per_file.setdefault(name, []).append((rss, pss, others))
            totals.append((sum(r[1] for r in rows), sum(r[2] for r in rows), alone))

        text, data, bss = subprocess.run(["size", a.tarvik], capture_output=True, text=True,
                                         check=True).stdout.splitlines()[1].split()[:3]
        print(f"binary {a.tarvik}: {os.path.getsize(a.tarvik)} bytes on disk; text {text}, data {data}, bss {bss}")
        print(f"median of {a.starts} starts, one second after start (kB); 'others': processes besides this one "
              "mapping the same file (most)")
        print("| Mapping | Rss | Pss | others |")
        print("|---|---|---|---|")
        rows = sorted(((n, statistics.median(r for r, _, _ in v), statistics.median(p for _, p, _ in v),
                        max(o for _, _, o in v)) for n, v in per_file.items()), key=lambda r: -r[1])
        for name, rss, pss, others in rows:
            print(f"| {name} | {rss:g} | {pss:g} | {others} |")
        print(f"| total | {statistics.median(t[0] for t in totals):g} | {statistics.median(t[1] for t in totals):g} | |")
        print(f"Pss with only {', '.join(SYSTEM_WIDE)} shared, every other file counted whole: "
              f"{statistics.median(t[2] for t in totals):g}")
        print(f"totals per start (Rss/Pss/Pss so counted): {', '.join(f'{r}/{p}/{x}' for r, p, x in totals)}")
        print("shared objects mapped:", " ".join(libs or []))

        if a.wrk_seconds:
            e = Exporter(binary, tools, config=config)
            try:
                time.sleep(0.5)
                _, requests, _, per_request = wrk(a.wrk, e.port, "/", a.wrk_seconds, e.proc.pid, a.wrk_cpus)
            finally:
                e.stop()
            print(f"wrk on /: {requests} requests, server CPU {per_request * requests:.2f} s, "
                  f"{per_request * 1e6:.2f} µs per request")
    finally:
        shutil.rmtree(tools, ignore_errors=True)
        if wrapper:
            shutil.rmtree(wrapper, ignore_errors=True)


if __name__ == "__main__":
    main()
