#!/usr/bin/env python3
"""Prints, as a taskset list, the N CPUs this process may run on that were least busy over one second."""
import os
import sys
import time


def busy_and_idle():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            ticks = [int(x) for x in f[1:]]
            out[int(f[0][3:])] = (sum(ticks), ticks[3] + ticks[4])  # all, idle + iowait
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    allowed = sorted(os.sched_getaffinity(0))
    before = busy_and_idle()
    time.sleep(1)
    after = busy_and_idle()
    load = {c: 1 - (after[c][1] - before[c][1]) / max(1, after[c][0] - before[c][0]) for c in allowed}
    print(",".join(str(c) for c in sorted(sorted(allowed, key=lambda c: load[c])[:n])))


if __name__ == "__main__":
    main()
