#!/usr/bin/env python3
"""Scrape latency against three direct tool runs, for two builds in turn.

Each round starts every given binary once (in the order given, the order
reversed every other round so neither build always runs first), takes
bench/measure.py's latencies() on it with the static fake tool and prints the
p50 and p99 ratios with the exporter's CPU per scrape. Load changes on a
shared machine then hit both builds alike. Pin it, exporter and tool runs
included, with taskset:

    taskset -c 2,3 python3 bench/scrape_ab.py --fake-tool build-bench/bench/bench_fake_tool \
        before=/path/to/old/tarvik after=build-bench/tarvik
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--scrapes", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("builds", nargs="+", help="label=path of a tarvik binary")
    a = ap.parse_args()
    builds = [b.split("=", 1) for b in a.builds]

    tools = tempfile.mkdtemp(prefix="tarvik-ab-tool-")
    tool = os.path.join(tools, "systemd-resolve")
    shutil.copy(a.fake_tool, tool)
    ratios = {label: {50: [], 99: []} for label, _ in builds}
    print(f"{a.scrapes} timed scrapes per run; CPU pinned to {sorted(os.sched_getaffinity(0))}")
    print("| round | build | scrape p50 | direct p50 | ratio p50 | scrape p99 | direct p99 | ratio p99 | CPU/scrape |")
    print("|---|---|---|---|---|---|---|---|---|")
    try:
        for r in range(a.rounds):
            for label, binary in builds if r % 2 == 0 else reversed(builds):
                e = measure.Exporter(binary, tools)
                try:
                    cpu0 = measure.cpu_seconds(e.proc.pid)
                    scrape, direct = measure.latencies(e.port, tool, {"PATH": "/usr/bin:/bin"}, a.scrapes)
                    cpu = (measure.cpu_seconds(e.proc.pid) - cpu0) / (a.scrapes + 30)
                finally:
                    e.stop()
                row = [str(r + 1), label]
                for p in (50, 99):
                    s, d = measure.pct(scrape, p), measure.pct(direct, p)
                    ratios[label][p].append(s / d)
                    row += [f"{s * 1e6:.0f} µs", f"{d * 1e6:.0f} µs", f"{s / d:.3f}"]
                row.append(f"{cpu * 1e6:.0f} µs")
                print("| " + " | ".join(row) + " |", flush=True)
    finally:
        shutil.rmtree(tools, ignore_errors=True)
    for label, by_p in ratios.items():
        print(f"{label}: median ratio p50 {statistics.median(by_p[50]):.3f}, p99 {statistics.median(by_p[99]):.3f}")


if __name__ == "__main__":
    main()
