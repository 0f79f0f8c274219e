#!/usr/bin/env python3
"""TLS serving beside node exporter, both given the same web configuration file.

Started by bench/run after the main table. Prints one Markdown table: full
handshakes per second (openssl s_time, a new session each time), scrape
latency over one kept-alive TLS connection with basic auth, and resident
memory (RSS and PSS) once both have served the same load. Figures only; the
machine may be shared.
"""
import argparse
import base64
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import (Conn, Exporter, Table, free_port, ms, pct, rss_kib, smaps_rollup,  # noqa: E402
                     stop_process, wait_listening)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt through the system's libxcrypt

USER, PASSWORD = "prometheus", "bench-secret"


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


def web_config(d):
    hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    path = os.path.join(d, "web.yml")
    with open(path, "w") as f:
        f.write(f"tls_server_config:\n  cert_file: {d}/server.crt\n  key_file: {d}/server.key\n"
                f"basic_auth_users:\n  {USER}: '{hashed}'\n")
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


def handshakes_per_second(port, ca, seconds):
    out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", str(seconds),
                          "-CAfile", ca], capture_output=True, text=True, check=True).stdout
    m = re.search(r"(\d+) connections in (\d+) real seconds", out)
    if not m:
        raise RuntimeError("s_time: " + out[-300:])
    return int(m.group(1)) / int(m.group(2))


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
    ap.add_argument("--handshake-seconds", type=int, default=5)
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
        # Interleaved halves, so that a change of load hits both.
        hs = {"ours": [], "node": []}
        for _ in range(2):
            hs["ours"].append(handshakes_per_second(ours.port, ca, a.handshake_seconds))
            hs["node"].append(handshakes_per_second(node_port, ca, a.handshake_seconds))
        h_ours, h_node = sum(hs["ours"]) / 2, sum(hs["node"]) / 2
        table.add("TLS handshakes/s (openssl s_time -new)", f"{h_ours:,.0f}", f"{h_node:,.0f} (node)",
                  f"{h_ours / h_node:.2f}", "> 1.00")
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
        print("\nTLS serving, same web configuration file (ECDSA P-256 certificate, bcrypt cost 10 basic auth):\n")
        table.print()
        print("\nTLS targets: " + ", ".join([
            f"handshakes {'met' if h_ours > h_node else 'NOT met'}",
            f"\"/\" p50 over TLS {'met' if pct(lat['/'][0], 50) < pct(lat['/'][1], 50) else 'NOT met'}",
            f"memory {'met' if rss_kib(ours.proc.pid) < rss_kib(node.pid) else 'NOT met'}"]))
    finally:
        ours.stop()
        stop_process(node)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
