#!/usr/bin/env python3
"""TLS serving beside node exporter, both given the same web configuration file.

Started by bench/run after the main table. Prints one Markdown table: new
TLS connections per second and the server's CPU per connection (one
sequential client, a full handshake and one GET / per connection), beside
node exporter and beside a bare OpenSSL server doing the same handshake and
answer (the floor); scrape latency over one kept-alive TLS connection with
basic auth; and resident memory (RSS and PSS) once both have served the same
load. Figures only; the machine may be shared.

The new connections are measured twice: with the client offering X25519
first, as Go's TLS does (so Prometheus, the scraper these serve), and with
the client taking this machine's OpenSSL defaults, whose configuration may
put another group first; the group each run negotiated is printed. The
servers' groups are their defaults in both: the client's first choice is
what a TLS 1.3 server takes.
"""
import argparse
import base64
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import (Conn, Exporter, Table, Targets, cpu_seconds, free_port, ms, pct, rss_kib,  # noqa: E402
                     smaps_rollup, stop_process, us, wait_listening)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt through the system's libxcrypt

USER, PASSWORD = "prometheus", "bench-secret"
# The key exchange groups Go's TLS offers, in its order (the first gets the key share).
GO_GROUPS = "X25519:P-256:P-384:P-521"
# Session tickets after a TLS 1.3 handshake, as the exporter's context sends them.
TICKETS = 1


def make_pki(d):
    """A CA and a server certificate for 127.0.0.1 (ECDSA P-256, as fleets commonly use)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=bench CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "san.ext")


def web_config(d, auth=True):
    """The web configuration file: the certificate and key, and with auth one bcrypt user."""
    path = os.path.join(d, "web.yml" if auth else "web-tls.yml")
    with open(path, "w") as f:
        f.write(f"tls_server_config:\n  cert_file: {d}/server.crt\n  key_file: {d}/server.key\n")
        if auth:
            hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
            f.write(f"basic_auth_users:\n  {USER}: '{hashed}'\n")
    return path


class _AuthSocket:
    """A TLS socket that adds the basic auth header to each request it sends."""

    def __init__(self, sock, header):
        self.sock, self.header = sock, header

    def sendall(self, data):
        self.sock.sendall(data.replace(b"\r\n\r\n", self.header + b"\r\n\r\n", 1))

    def recv(self, n):
        return self.sock.recv(n)

    def close(self):
        self.sock.close()


class TlsConn(Conn):
    """Conn over TLS, with basic auth on every request."""

    def __init__(self, port, ca=None):
        ca = ca or self.ca
        ctx = ssl.create_default_context(cafile=ca)
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode())
        self.port, self.ca, self.buf = port, ca, b""
        self.sock = _AuthSocket(ctx.wrap_socket(raw, server_hostname="127.0.0.1"), b"\r\nAuthorization: Basic " + auth)


def new_connections(client, port, pid, ca, seconds, groups=None):
    """Connections per second, the server's CPU seconds per connection and what was negotiated.

    One run of bench_tls_client: a full handshake and one GET / per connection, one after another."""
    cpu0 = cpu_seconds(pid)
    out = subprocess.run([client, str(port), ca, str(seconds), "/", *([groups] if groups else [])],
                         capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu0
    m = re.search(r"connections (\d+) seconds ([\d.]+) .* version (\S+) cipher (\S+) group (\S+)", out)
    if not m:
        raise RuntimeError("bench_tls_client: " + out[-300:])
    n = int(m.group(1))
    return n / float(m.group(2)), cpu / n, f"{m.group(3)}, {m.group(4)}, {m.group(5)}"


class FloorTlsServer:
    """bench_tls_floor_server on a free port, with the exporter's certificate, key and ticket count."""

    def __init__(self, binary, d, body_bytes):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, str(self.port), f"{d}/server.crt", f"{d}/server.key", str(body_bytes),
                                      str(TICKETS)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        stop_process(self.proc)


def new_connection_rows(table, targets, a, d, ca, body_bytes):
    """New TLS connections beside node exporter and the bare OpenSSL server, all on the TLS-only configuration."""
    web = web_config(d, auth=False)
    ours = Exporter(a.tarvik, os.path.join(d, "bin"), config=f"web_config_file: {web}\n")
    node_port = free_port()
    node = subprocess.Popen([a.node_exporter, "--collector.disable-defaults", "--collector.time",
                             f"--web.listen-address=127.0.0.1:{node_port}", f"--web.config.file={web}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor = None
    try:
        wait_listening(node_port, node)
        floor = FloorTlsServer(a.tls_floor_server, d, body_bytes)
        servers = {"ours": (ours.port, ours.proc.pid), "node": (node_port, node.pid),
                   "floor": (floor.port, floor.proc.pid)}
        for groups, what in ((GO_GROUPS, "client offers X25519 first, as Go's TLS"),
                             (None, "client takes this machine's OpenSSL defaults")):
            # Rounds interleaved, so that a change of load hits all three;
            # the median of each figure, and of each round's ratios.
            runs = {k: [] for k in servers}
            for _ in range(a.connection_rounds):
                for k, (port, pid) in servers.items():
                    runs[k].append(new_connections(a.tls_client, port, pid, ca, a.connection_seconds, groups))
            med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in runs.items()}
            ratio = {(k, i): statistics.median(x[i] / y[i] for x, y in zip(runs["ours"], runs[k]))
                     for k in ("node", "floor") for i in (0, 1)}
            negotiated = runs["ours"][-1][2]
            label = f"{what}: {negotiated}"
            table.add(f"New TLS connections/s, GET / each ({label})", f"{med['ours'][0]:,.0f}",
                      f"{med['node'][0]:,.0f} (node)", f"{ratio[('node', 0)]:.2f}", "≥ 1.00")
            table.add("… against the bare OpenSSL server, same handshake and answer", f"{med['ours'][0]:,.0f}",
                      f"{med['floor'][0]:,.0f} (bare OpenSSL)", f"{ratio[('floor', 0)]:.2f}", "≥ 0.91")
            table.add(f"Server CPU per new TLS connection ({negotiated.rsplit(', ', 1)[1]})", us(med["ours"][1]),
                      f"{us(med['node'][1])} (node)", f"{ratio[('node', 1)]:.2f}", "")
            table.add("… against the bare OpenSSL server", us(med["ours"][1]), f"{us(med['floor'][1])} (bare OpenSSL)",
                      f"{ratio[('floor', 1)]:.2f}", "≤ 1.10")
            if groups:
                targets.at_least("new TLS connections/s against node's", ratio[("node", 0)], 1.0)
                targets.at_least("new TLS connections/s against the bare OpenSSL server's", ratio[("floor", 0)], 0.91)
                targets.at_most("CPU per new TLS connection against the bare OpenSSL server's", ratio[("floor", 1)],
                                1.1)
    finally:
        if floor:
            floor.stop()
        ours.stop()
        stop_process(node)


def scrape_latencies(port, ca, n, path="/metrics", warmup=20):
    conn = TlsConn(port, ca)
    out = []
    for i in range(warmup + n):
        t0 = time.perf_counter()
        status, _ = conn.get(path)
        if status != 200:
            raise RuntimeError(f"scrape over TLS answered {status}")
        if i >= warmup:
            out.append(time.perf_counter() - t0)
    conn.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--node-exporter", default="/usr/bin/prometheus-node-exporter")
    ap.add_argument("--scrapes", type=int, default=500)
    ap.add_argument("--tls-client", required=True, help="bench_tls_client")
    ap.add_argument("--tls-floor-server", required=True, help="bench_tls_floor_server")
    ap.add_argument("--connection-seconds", type=float, default=2)
    ap.add_argument("--connection-rounds", type=int, default=3)
    a = ap.parse_args()

    d = tempfile.mkdtemp(prefix="tarvik-tls-bench-")
    tool_dir = os.path.join(d, "bin")
    os.makedirs(tool_dir)
    shutil.copy(a.fake_tool, os.path.join(tool_dir, "systemd-resolve"))
    make_pki(d)
    web = web_config(d)
    ca = os.path.join(d, "ca.crt")
    ours = Exporter(a.tarvik, tool_dir, config=f"web_config_file: {web}\n")
    node_port = free_port()
    node = subprocess.Popen([a.node_exporter, "--collector.disable-defaults", "--collector.time",
                             f"--web.listen-address=127.0.0.1:{node_port}", f"--web.config.file={web}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(node_port, node)
        table = Table()
        targets = Targets()
        conn = TlsConn(ours.port, ca)
        _, page = conn.get("/")
        conn.close()
        new_connection_rows(table, targets, a, d, ca, len(page))
        # "/" is the serving path alone (TLS, auth, HTTP); a scrape adds the
        # exporters' own work, three tool runs here and a collector there.
        lat = {}
        for path in ("/", "/metrics"):
            lat[path] = (scrape_latencies(ours.port, ca, a.scrapes, path), scrape_latencies(node_port, ca, a.scrapes, path))
            what = '"/"' if path == "/" else "/metrics (ours: three tool runs)"
            for p in (50, 99):
                x, y = pct(lat[path][0], p), pct(lat[path][1], p)
                table.add(f"{what} p{p} over kept-alive TLS with basic auth", ms(x), f"{ms(y)} (node)",
                          f"{x / y:.2f}", "< 1.00" if path == "/" else "")
        for name, field in (("RSS", None), ("PSS", "pss")):
            x = smaps_rollup(ours.proc.pid)["Pss"] if field else rss_kib(ours.proc.pid)
            y = smaps_rollup(node.pid)["Pss"] if field else rss_kib(node.pid)
            table.add(f"{name} after the TLS load", f"{x:,} KiB", f"{y:,} KiB (node)", f"{x / y:.2f}", "< 1.00")
        print("\nTLS serving, same web configuration file (ECDSA P-256 certificate; the new connections without,"
              " the rest with bcrypt cost 10 basic auth):\n")
        table.print()
        print()
        targets.at_most("\"/\" p50 over TLS against node's", pct(lat["/"][0], 50) / pct(lat["/"][1], 50), 1.0)
        targets.at_most("RSS after the TLS load against node's", rss_kib(ours.proc.pid) / rss_kib(node.pid), 1.0)
        targets.print()
    finally:
        ours.stop()
        stop_process(node)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
