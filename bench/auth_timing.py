#!/usr/bin/env python3
"""What a refused basic-auth check takes, by user name.

Started by bench/run after the main table. Two users at bcrypt costs 10 and 12;
over one kept-alive connection, a wrong password for each and a password for
each of several names that are not configured, in interleaved rounds so that a
change of load hits all alike. Prints the median time to the 401 of each name,
and for each unknown name the user whose median it is nearest: an unknown name
should take what some configured user takes, never a time of its own.
"""
import argparse
import base64
import os
import shutil
import statistics
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import Conn, Exporter  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt through the system's libxcrypt

USERS = {"alice": 10, "bob": 12}
UNKNOWN = ["mallory", "eve", "trent", "oscar", "peggy", "victor"]


class AuthConn(Conn):
    """Conn that sends an Authorization field with each request."""

    def get_as(self, user, password):
        auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
        status = int(self._line().split()[1])
        length = 0
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        self._take(length)
        return status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", required=True)
    ap.add_argument("--fake-tool", required=True)
    ap.add_argument("--rounds", type=int, default=15)
    a = ap.parse_args()

    d = tempfile.mkdtemp(prefix="tarvik-auth-bench-")
    tool_dir = os.path.join(d, "bin")
    os.makedirs(tool_dir)
    shutil.copy(a.fake_tool, os.path.join(tool_dir, "systemd-resolve"))
    web = os.path.join(d, "web.yml")
    with open(web, "w") as f:
        f.write("basic_auth_users:\n")
        for user, cost in USERS.items():
            hashed = crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))
            f.write(f"  {user}: '{hashed}'\n")
    ours = Exporter(a.tarvik, tool_dir, config=f"web_config_file: {web}\n")
    try:
        conn = AuthConn(ours.port)
        names = list(USERS) + UNKNOWN
        took = {name: [] for name in names}
        for _ in range(a.rounds + 1):  # the first round warms up
            for name in names:
                t0 = time.perf_counter()
                status = conn.get_as(name, "wrong")
                if status != 401:
                    raise RuntimeError(f"{name}: answered {status}")
                took[name].append(time.perf_counter() - t0)
        conn.close()
    finally:
        ours.stop()
        shutil.rmtree(d, ignore_errors=True)

    median = {name: statistics.median(t[1:]) * 1000 for name, t in took.items()}
    print(f"\nA refused basic-auth check, median of {a.rounds} over one kept-alive connection:\n")
    print("| Name | Median ms | Nearest configured user |")
    print("|---|---|---|")
    for user, cost in USERS.items():
        print(f"| {user} (cost {cost}), wrong password | {median[user]:.1f} | |")
    for name in UNKNOWN:
        nearest = min(USERS, key=lambda u: abs(median[u] - median[name]))
        print(f"| {name} (unknown) | {median[name]:.1f} | {nearest} ({median[name] / median[nearest]:.2f}) |")


if __name__ == "__main__":
    main()
