#!/usr/bin/env python3
"""Runs the exporter for a long stretch under steady scrapes and a crowd of
slow clients, and prints its resident memory and open descriptors once a
minute. Started by bench/run when BENCH_SOAK_MINUTES is set; a figure, not a
check: the verdict line says whether both stayed flat.

Scrapes: one kept-alive connection asking for /metrics at a steady rate.
Slow clients: a fixed number of connections, each sending part of a request
header (some then a byte every second), staying a random while, and leaving;
a new one takes the place of each that leaves or that the exporter closes.
"""
import argparse
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import Conn, Exporter, rss_kib  # noqa: E402


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Scraper(threading.Thread):
    def __init__(self, port, rate, stop):
        super().__init__(daemon=True)
        self.port, self.period, self.stop = port, 1.0 / rate, stop
        self.ok = self.other = self.errors = 0

    def run(self):
        conn = None
        due = time.monotonic()
        while not self.stop.is_set():
            try:
                if conn is None:
                    conn = Conn(self.port)
                status, _ = conn.get("/metrics")
                if status == 200:
                    self.ok += 1
                else:
                    self.other += 1
            except OSError:
                self.errors += 1
                if conn is not None:
                    conn.close()
                conn = None
            due += self.period
            self.stop.wait(max(0.0, due - time.monotonic()))
        if conn is not None:
            conn.close()


class SlowCrowd(threading.Thread):
    """Keeps `size` slow connections open, each for 1 to 60 s of its own."""

    PARTIAL = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow"

    def __init__(self, port, size, stop, rng):
        super().__init__(daemon=True)
        self.port, self.size, self.stop, self.rng = port, size, stop, rng
        self.opened = self.closed_by_server = 0

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.setblocking(False)
        s.send(self.PARTIAL[: self.rng.randrange(1, len(self.PARTIAL))])
        self.opened += 1
        return [s, time.monotonic() + self.rng.uniform(1, 60), self.rng.random() < 0.5]

    def run(self):
        crowd = []
        while not self.stop.is_set():
            while len(crowd) < self.size and not self.stop.is_set():
                try:
                    crowd.append(self._open())
                except OSError:
                    break
            now = time.monotonic()
            kept = []
            for entry in crowd:
                s, leave, trickle = entry
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        self.closed_by_server += 1
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed_by_server += 1
                    s.close()
                    continue
                if now >= leave:
                    s.close()
                    continue
                if trickle:
                    try:
                        s.send(b"x")
                    except OSError:
                        s.close()
                        continue
                kept.append(entry)
            crowd = kept
            self.stop.wait(1.0)
        for s, _, _ in crowd:
            s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--rate", type=float, default=10, help="scrapes per second")
    ap.add_argument("--slow-clients", type=int, default=200)
    a = ap.parse_args()

    tools = os.path.join(os.path.dirname(os.path.abspath(a.tarvik)), "soak-tool")
    os.makedirs(tools, exist_ok=True)
    tool = os.path.join(tools, "systemd-resolve")
    with open(a.fake_tool, "rb") as src, open(tool, "wb") as dst:
        dst.write(src.read())
    os.chmod(tool, 0o755)

    exporter = Exporter(a.tarvik, tools)
    pid = exporter.proc.pid
    stop = threading.Event()
    scraper = Scraper(exporter.port, a.rate, stop)
    crowd = SlowCrowd(exporter.port, a.slow_clients, stop, random.Random(17))
    print(f"Soak: {a.minutes:g} min, {a.rate:g} scrapes/s on one kept-alive connection, "
          f"{a.slow_clients} slow clients coming and going")
    print()
    print("| Minute | Resident KiB | Open descriptors | Scrapes 200 | Other answers | Scrape errors "
          "| Slow clients opened | Closed by the exporter |")
    print("|---|---|---|---|---|---|---|---|")
    samples = []
    try:
        scraper.start()
        crowd.start()
        start = time.monotonic()
        minute = 0
        while minute < a.minutes:
            minute += 1
            stop.wait(max(0.0, start + 60 * minute - time.monotonic()))
            if exporter.proc.poll() is not None:
                print(f"exporter ended with status {exporter.proc.returncode}")
                return 1
            sample = (minute, rss_kib(pid), open_fds(pid))
            samples.append(sample)
            print(f"| {minute} | {sample[1]} | {sample[2]} | {scraper.ok} | {scraper.other} | {scraper.errors} "
                  f"| {crowd.opened} | {crowd.closed_by_server} |", flush=True)
    finally:
        stop.set()
        scraper.join(5)
        crowd.join(5)
        exporter.stop()
    # Flat: after the first five minutes (buffers and caches warming up),
    # resident memory grows by no more than 5% and descriptors come back to
    # where they were, within the slow crowd's own churn.
    settled = [s for s in samples if s[0] > 5] or samples
    rss_growth = settled[-1][1] - settled[0][1]
    fd_range = max(s[2] for s in settled) - min(s[2] for s in settled)
    flat = rss_growth <= 0.05 * settled[0][1] and fd_range <= a.slow_clients + 20 and scraper.errors == 0
    print()
    print(f"Resident memory from minute {settled[0][0]} to {settled[-1][0]}: {rss_growth:+d} KiB; "
          f"open descriptors ranged over {fd_range} (the slow clients alone hold up to {a.slow_clients}); "
          f"scrape errors {scraper.errors}: {'flat' if flat else 'NOT flat'}")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
