#!/usr/bin/env python3
"""Measures the exporter beside its references and prints one Markdown table.

Started by bench/run, which builds the binaries and installs the extras. Every
figure is printed and none fails the run, since the machine may be shared and
loaded; after the table, one line per performance target says whether this
run met it.
"""
import argparse
import datetime
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=20.0):
    """Seconds from now until the port accepts a connection."""
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return time.perf_counter() - t0
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} ended with status {proc.returncode}")
            time.sleep(0.0005)
    raise RuntimeError(f"{proc.args[0]} did not listen on {port}")


def stop_process(proc):
    """SIGTERM, then SIGKILL when it has not ended within 5 s."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Conn:
    """A keep-alive HTTP/1.1 client that reads Content-Length and chunked bodies."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by peer")
        self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def get(self, path):
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        status = int(self._line().split()[1])
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            body = self._take(int(headers["content-length"]))
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._take(size)
                self._take(2)
        else:
            raise ValueError("response without length")
        if headers.get("connection", "").lower() == "close":
            self.close()
            self.__init__(self.port)
        return status, body


def run_tool(tool, env):
    """One run of the statistics tool the way the exporter runs it: spawn, read the pipe to its end, reap."""
    r, w = os.pipe()
    pid = os.posix_spawn(tool, [tool, "--statistics"], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_CLOSE, r)])
    os.close(w)
    while os.read(r, 65536):
        pass
    os.close(r)
    os.waitpid(pid, 0)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def rss_kib(pid, field="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def smaps_rollup(pid):
    """The kB fields of /proc/<pid>/smaps_rollup (Rss, Pss, Pss_Anon, ...)."""
    out = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        f = line.split()
        if len(f) >= 2 and f[0].endswith(":") and f[1].isdigit():
            out[f[0][:-1]] = int(f[1])
    return out


def smaps_by_file(pid):
    """Rss, Pss and Anonymous kB of /proc/<pid>/smaps summed per mapped file, largest Pss first."""
    sums = {}
    name = None
    for line in open(f"/proc/{pid}/smaps"):
        f = line.split()
        if not f[0].endswith(":"):
            name = f[5] if len(f) > 5 else "[anonymous]"
            sums.setdefault(name, [0, 0, 0])
        elif f[0] in ("Rss:", "Pss:", "Anonymous:"):
            sums[name][("Rss:", "Pss:", "Anonymous:").index(f[0])] += int(f[1])
    return sorted(((k, *v) for k, v in sums.items() if v[0] > 0), key=lambda r: -r[2])


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Exporter:
    """The exporter in a scratch folder of its own, with tool_dir first on PATH.

    Its source is the tool unless config names another (a later key wins): the
    default, auto, would read a system bus wherever one answers."""

    def __init__(self, binary, tool_dir, args=(), config="", env=None):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bench-")
        self.port = free_port()
        cfg = os.path.join(self.dir, "tarvik.yaml")
        with open(cfg, "w") as f:
            f.write(f"log:\n  level: info\n  log_path: {self.dir}/log/tarvik.log\n"
                    f"address: 127.0.0.1\nport: {self.port}\nstatistics_source: tool\n{config}")
        full_env = {"PATH": f"{tool_dir}:/usr/bin:/bin", **(env or {})}
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([binary, f"--config={cfg}", *args], env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)
        self.startup = time.perf_counter() - t0

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class FloorServer:
    """bench_floor_server on a free port, answering every request with a body of the given size."""

    def __init__(self, binary, body_bytes):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, str(self.port), str(body_bytes)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        stop_process(self.proc)


class NodeExporter:
    def __init__(self, binary):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--collector.disable-defaults", "--collector.time",
                                      f"--web.listen-address=127.0.0.1:{self.port}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        stop_process(self.proc)


def latencies(port, tool, tool_env, n, warmup=30):
    """Scrape latencies and the times of three direct tool runs, interleaved so that load shifts hit both."""
    conn = Conn(port)
    scrape, direct = [], []
    for i in range(warmup + n):
        t0 = time.perf_counter()
        status, _ = conn.get("/metrics")
        t1 = time.perf_counter()
        for _ in range(3):
            run_tool(tool, tool_env)
        t2 = time.perf_counter()
        if status != 200:
            raise RuntimeError(f"scrape answered {status}")
        if i >= warmup:
            scrape.append(t1 - t0)
            direct.append(t2 - t1)
    conn.close()
    return scrape, direct


def round_trips(port, path, n, warmup=30):
    """Times of n requests for path on one kept-alive connection."""
    conn = Conn(port)
    out = []
    for i in range(warmup + n):
        t0 = time.perf_counter()
        conn.get(path)
        if i >= warmup:
            out.append(time.perf_counter() - t0)
    conn.close()
    return out


def scrapes(port, n, path="/metrics"):
    conn = Conn(port)
    for _ in range(n):
        conn.get(path)
    conn.close()


def wrk(wrk_bin, port, path, seconds, pid=None, cpus=""):
    """Requests/s, requests, non-2xx/3xx answers and, given the server's pid, its CPU seconds per request.

    cpus, a taskset list, pins wrk apart from what this process runs on."""
    cpu0 = cpu_seconds(pid) if pid else 0
    cmd = [wrk_bin, "-t2", "-c16", f"-d{seconds}s", f"http://127.0.0.1:{port}{path}"]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    cpu = (cpu_seconds(pid) - cpu0) / total if pid and total else 0.0
    return rps, total, int(m.group(1)) if m else 0, cpu


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, ref="", ratio="", target=""):
        self.rows.append((figure, ours, ref, ratio, target))

    def print(self):
        head = ("Figure", "tarvik", "Reference", "Ratio", "Target")
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---" for _ in head) + "|")
        for r in self.rows:
            print("| " + " | ".join(r) + " |")


def ms(x):
    return f"{x * 1000:.2f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def latency_rows(table, label, scrape, direct, target="≤ 1.05"):
    for p in (50, 99):
        a, b = pct(scrape, p), pct(direct, p)
        table.add(f"Scrape latency p{p}, {label}", ms(a), f"{ms(b)} (3 direct tool runs)", f"{a / b:.2f}", target)
    return {p: pct(scrape, p) / pct(direct, p) for p in (50, 99)}


def us(seconds):
    return f"{seconds * 1e6:.1f} µs"


class Targets:
    """One line per target: the figure against its bound, met or not."""

    def __init__(self):
        self.lines = []

    def at_most(self, name, ratio, bound):
        self.lines.append(f"{'met' if ratio <= bound else 'NOT met'}: {name}: {ratio:.2f} (target ≤ {bound})")

    def at_least(self, name, ratio, bound):
        self.lines.append(f"{'met' if ratio >= bound else 'NOT met'}: {name}: {ratio:.2f} (target ≥ {bound})")

    def print(self):
        print("Targets, in this run:")
        for line in self.lines:
            print(f"- {line}")


class RealResolved:
    """A real systemd-resolved on a private bus, from its script (real-resolved.sh, the host's release, or
    real-resolved-trixie.sh, a 257 in a chroot of its own), always taken down again. `vars` holds what the
    script's `env` exports: its bus address and the folder of its varlink sockets."""

    def __init__(self, script):
        self.script = script
        self.trixie = "trixie" in os.path.basename(script)
        self.vars = {}
        self.work = tempfile.mkdtemp(prefix="tarvik-bench-rr-")
        os.chmod(self.work, 0o755)  # the daemon drops root and must still reach the bus socket in here
        self.socket = os.path.join(self.work, "bus.sock")
        self.env = {**os.environ, "RR_WORK": self.work, "RR_BUS_SOCKET": self.socket}
        self.bus = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.socket}"}
        self.tool_dir = os.path.join(self.work, "bin")

    def run(self, *args):
        return subprocess.run(["bash", self.script, *args], env=self.env, capture_output=True, text=True)

    def __enter__(self):
        r = self.run("up")
        if r.returncode != 0:
            self.__exit__()
            raise RuntimeError(f"{os.path.basename(self.script)} up failed: "
                               + (r.stderr.strip().splitlines() or ["?"])[-1])
        for line in self.run("env").stdout.splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.vars[name] = value.split()[0] if value else ""
        self.run("query", "bench-a.test", "bench-b.test", "bench-a.test")
        return self

    def __exit__(self, *exc):
        # A chroot's mounts go with `purge`; the folder is removed only once
        # nothing of the resolver is left in it.
        if self.run("purge" if self.trixie else "down").returncode == 0:
            shutil.rmtree(self.work, ignore_errors=True)

    def resolved_pid(self):
        with open(os.path.join(self.work, "resolved.pid")) as f:
            return int(f.read().split()[0])

    def lookup_socket(self):
        return os.path.join(self.vars["RR_RESOLVE_DIR"], "io.systemd.Resolve")


def dbus_floor(binary, exporter, bus, n, rounds=3):
    """Runs of bench_dbus_floor against the exporter's D-Bus scrape: each run times a bare client's
    reading (the same bus calls) in turn with one scrape, n of each; per run the figures it printed."""
    runs = []
    for _ in range(rounds):
        out = subprocess.run([binary, str(n), str(exporter.port), str(exporter.proc.pid)], env={**os.environ, **bus},
                             capture_output=True, text=True, check=True).stdout
        found = re.findall(r"^(floor|service|small) p50_us ([\d.]+) p99_us ([\d.]+) cpu_us ([\d.]+)", out, re.M)
        runs.append({k: [float(p50), float(p99), float(cpu)] for k, p50, p99, cpu in found})
    return runs


def dbus_floor_rows(table, targets, runs):
    """The D-Bus scrape against the bare reading, and against that reading plus a small answer's round trip
    on the scrape's own connection: what any scrape over HTTP must cost at least."""
    kinds = ("floor", "service", "small")
    med = {k: [statistics.median(r[k][i] for r in runs) for i in range(3)] for k in kinds}
    ratio = [statistics.median(r["service"][i] / r["floor"][i] for r in runs) for i in range(3)]
    ratio_http = [statistics.median(r["service"][i] / (r["floor"][i] + r["small"][i]) for r in runs) for i in range(3)]
    what = "bare sd-bus client, same calls"
    names = ("D-Bus scrape latency p50", "D-Bus scrape latency p99", "CPU per D-Bus scrape")
    for i, name in enumerate(names):
        show = (lambda x: f"{x:.1f} µs") if i == 2 else (lambda x: f"{x:.0f} µs")
        table.add(f"{name} against a bare client's reading", show(med["service"][i]),
                  f"{show(med['floor'][i])} ({what})", f"{ratio[i]:.2f}", "≤ 1.2")
        table.add("… against that reading plus a small answer's round trip", show(med["service"][i]),
                  f"{show(med['floor'][i] + med['small'][i])} ({show(med['small'][i])} the 404)",
                  f"{ratio_http[i]:.2f}", "")
        targets.at_most(f"{name} against a bare client's reading", ratio[i], 1.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--node-exporter", default="/usr/bin/prometheus-node-exporter")
    ap.add_argument("--wrk", default="/usr/bin/wrk")
    ap.add_argument("--floor-server", default="", help="bench_floor_server: one recv and one send per request")
    ap.add_argument("--resolved-script", default="")
    ap.add_argument("--dbus-source", action="store_true", help="the build has the D-Bus statistics source")
    ap.add_argument("--dbus-floor", default="", help="bench_dbus_floor: the same bus calls from a bare client")
    ap.add_argument("--scrapes", type=int, default=1000, help="timed scrapes for the latency figures")
    ap.add_argument("--wrk-seconds", type=int, default=10)
    a = ap.parse_args()

    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    print(f"Measured {now} on CPUs {cpus} of {os.cpu_count()}, {model}, load average at start {load}")
    print()

    tools = tempfile.mkdtemp(prefix="tarvik-bench-tool-")
    tool = os.path.join(tools, "systemd-resolve")
    shutil.copy(a.fake_tool, tool)
    table = Table()
    targets = Targets()
    try:
        # Start-up: spawn to the first accepted connection, median of five.
        starts = []
        for _ in range(5):
            e = Exporter(a.tarvik, tools)
            starts.append(e.startup)
            e.stop()
        table.add("Start-up to listening (median of 5)", ms(statistics.median(starts)))

        # Latency, CPU and memory on one exporter, 10,000 scrapes in all.
        e = Exporter(a.tarvik, tools)
        ne = NodeExporter(a.node_exporter)
        try:
            time.sleep(1)
            idle, ne_idle = rss_kib(e.proc.pid), rss_kib(ne.proc.pid)
            anon, ne_anon = rss_kib(e.proc.pid, "RssAnon"), rss_kib(ne.proc.pid, "RssAnon")
            roll, ne_roll = smaps_rollup(e.proc.pid), smaps_rollup(ne.proc.pid)
            by_file = smaps_by_file(e.proc.pid)
            cpu0 = cpu_seconds(e.proc.pid)
            scrape, direct = latencies(e.port, tool, {"PATH": "/usr/bin:/bin"}, a.scrapes)
            cpu = (cpu_seconds(e.proc.pid) - cpu0) / (a.scrapes + 30) * 1000
            ratios = latency_rows(table, "static fake tool", scrape, direct)
            for p in (50, 99):
                targets.at_most(f"scrape latency p{p} against 3 direct tool runs", ratios[p], 1.05)
            # What any request costs on the same client and connection: a
            # 404 of 19 bytes, about the size of the scrape's header. The
            # scrape carries this on top of its three tool runs.
            small = round_trips(e.port, "/nothing", a.scrapes)
            for p in (50, 99):
                table.add(f"Round trip of a small answer (404) p{p}, same client", ms(pct(small, p)),
                          f"{ms(pct(direct, p))} (3 direct tool runs)", f"{pct(small, p) / pct(direct, p):.2f}", "")
            table.add("Scrape latency p50 less that round trip", ms(pct(scrape, 50) - pct(small, 50)),
                      f"{ms(pct(direct, 50))} (3 direct tool runs)",
                      f"{(pct(scrape, 50) - pct(small, 50)) / pct(direct, 50):.2f}", "")
            done = a.scrapes + 30
            scrapes(e.port, 5000 - done)
            half = rss_kib(e.proc.pid)
            scrapes(e.port, 5000)
            full = rss_kib(e.proc.pid)
            ne_cpu0 = cpu_seconds(ne.proc.pid)
            scrapes(ne.port, 10000)
            ne_cpu = (cpu_seconds(ne.proc.pid) - ne_cpu0) / 10
            ne_full = rss_kib(ne.proc.pid)
            table.add("Resident memory, idle", mib(idle), f"{mib(ne_idle)} (node_exporter)", f"{idle / ne_idle:.2f}",
                      "")
            table.add("Anonymous resident memory, idle", mib(anon), f"{mib(ne_anon)} (node_exporter)",
                      f"{anon / ne_anon:.2f}", "")
            # Shared pages are divided among the processes mapping them, so
            # PSS moves with what else runs on the machine; RSS beside it.
            table.add("Idle RSS / PSS (smaps_rollup)", f"{roll['Rss']} / {roll['Pss']} kB",
                      f"{ne_roll['Rss']} / {ne_roll['Pss']} kB (node_exporter)",
                      f"{roll['Rss'] / ne_roll['Rss']:.2f} / {roll['Pss'] / ne_roll['Pss']:.2f}", "PSS ≤ 0.25")
            targets.at_most("idle PSS against node_exporter's", roll["Pss"] / ne_roll["Pss"], 0.25)
            table.add("Resident memory after 10,000 scrapes", mib(full), f"{mib(ne_full)} (node_exporter)",
                      f"{full / ne_full:.2f}", "")
            table.add("Resident memory growth, scrapes 5,000 to 10,000", f"{(full - half):+d} KiB",
                      f"{mib(idle)} idle", "", "none")
            table.add("CPU seconds of the exporter per 1,000 scrapes", f"{cpu:.3f} s",
                      f"{ne_cpu:.3f} s (node_exporter, no tool to run)", f"{cpu / ne_cpu:.2f}", "")

            # Throughput with wrk.
            ours_root = wrk(a.wrk, e.port, "/", a.wrk_seconds, e.proc.pid)
            ne_root = wrk(a.wrk, ne.port, "/", a.wrk_seconds, ne.proc.pid)
            floor = None
            if a.floor_server:
                # The same answer size as the landing page, from a loop that
                # does nothing but receive and send.
                _, page = Conn(e.port).get("/")
                floor = FloorServer(a.floor_server, len(page))
                try:
                    floor_root = wrk(a.wrk, floor.port, "/", a.wrk_seconds, floor.proc.pid)
                finally:
                    floor.stop()
        finally:
            e.stop()
        limited = Exporter(a.tarvik, tools, ["--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=1h"])
        try:
            ours_429 = wrk(a.wrk, limited.port, "/metrics", a.wrk_seconds, limited.proc.pid)
        finally:
            limited.stop()
            ne.stop()
        wrk_note = f"(wrk -t2 -c16 -d{a.wrk_seconds}s)"
        table.add(f"Requests/s on \"/\" {wrk_note}", f"{ours_root[0]:.0f}", f"{ne_root[0]:.0f} (node_exporter \"/\")",
                  f"{ours_root[0] / ne_root[0]:.2f}", "≥ 1.5")
        table.add(f"Requests/s on the 429 path {wrk_note}",
                  f"{ours_429[0]:.0f} ({ours_429[2]} of {ours_429[1]} answered 429)",
                  f"{ne_root[0]:.0f} (node_exporter \"/\")", f"{ours_429[0] / ne_root[0]:.2f}", "≥ 1.5")
        # CPU time of the server alone (utime+stime from /proc) over its wrk
        # run, per request: steadier than the rate when wrk shares the cores.
        table.add("Server CPU per request on \"/\"", us(ours_root[3]), f"{us(ne_root[3])} (node_exporter \"/\")",
                  f"{ours_root[3] / ne_root[3]:.2f}", "≤ 0.5")
        table.add("Server CPU per request on the 429 path", us(ours_429[3]),
                  f"{us(ne_root[3])} (node_exporter \"/\")", f"{ours_429[3] / ne_root[3]:.2f}", "≤ 0.5")
        if floor is not None:
            table.add("Server CPU per request, bare epoll loop (one recv, one send)", us(floor_root[3]),
                      f"{us(ne_root[3])} (node_exporter \"/\")", f"{floor_root[3] / ne_root[3]:.2f}", "")
            table.add("Requests/s, bare epoll loop", f"{floor_root[0]:.0f}", f"{ne_root[0]:.0f} (node_exporter \"/\")",
                      f"{floor_root[0] / ne_root[0]:.2f}", "")
        targets.at_most("CPU per request on \"/\" against node_exporter's", ours_root[3] / ne_root[3], 0.5)
        targets.at_most("CPU per request on the 429 path against node_exporter's", ours_429[3] / ne_root[3], 0.5)
        targets.at_least("requests/s on \"/\" against node_exporter's", ours_root[0] / ne_root[0], 1.5)
        targets.at_least("requests/s on the 429 path against node_exporter's", ours_429[0] / ne_root[0], 1.5)

        # The real resolver, through its tool and, when built, over D-Bus.
        if not a.resolved_script:
            table.add("Scrape latency, real systemd-resolved", "n/a (real-resolved.sh not found)")
        elif os.geteuid() != 0:
            table.add("Scrape latency, real systemd-resolved", "n/a (needs root)")
        else:
            try:
                with RealResolved(a.resolved_script) as rr:
                    real_tool = os.path.join(rr.tool_dir, "systemd-resolve")
                    n = max(100, a.scrapes // 3)
                    e = Exporter(a.tarvik, rr.tool_dir, env=rr.bus)
                    try:
                        s, d = latencies(e.port, real_tool, {**rr.bus, "PATH": "/usr/bin:/bin"}, n)
                    finally:
                        e.stop()
                    latency_rows(table, "real resolved, tool", s, d, "")
                    if a.dbus_source:
                        # No tool on PATH: numbers can only have come over the bus.
                        empty = tempfile.mkdtemp(prefix="tarvik-bench-empty-")
                        e = Exporter(a.tarvik, empty, config="statistics_source: dbus\n", env=rr.bus)
                        try:
                            _, body = Conn(e.port).get("/metrics")
                            if b"cache_info" not in body:
                                raise RuntimeError("the D-Bus source gave no statistics")
                            s, d = latencies(e.port, real_tool, {**rr.bus, "PATH": "/usr/bin:/bin"}, n)
                            floor = dbus_floor(a.dbus_floor, e, rr.bus, n) if a.dbus_floor else None
                        finally:
                            e.stop()
                            shutil.rmtree(empty, ignore_errors=True)
                        latency_rows(table, "real resolved, D-Bus source", s, d, "")
                        if floor:
                            dbus_floor_rows(table, targets, floor)
                    else:
                        table.add("Scrape latency, real resolved, D-Bus source", "n/a (not in this build)")
            except RuntimeError as err:
                table.add("Scrape latency, real systemd-resolved", f"n/a ({err})")
    finally:
        shutil.rmtree(tools, ignore_errors=True)

    table.print()
    print()
    targets.print()
    print()
    print("Idle memory of tarvik by mapping (kB; Pss shares each page among the processes mapping it):")
    print()
    print("| Mapping | Rss | Pss | Anonymous |")
    print("|---|---|---|---|")
    for name, rss, pss, anon in by_file:
        print(f"| {os.path.basename(name) if name.startswith('/') else name} | {rss} | {pss} | {anon} |")
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print()
    print(f"Load average at end {load}.")


if __name__ == "__main__":
    sys.exit(main())
